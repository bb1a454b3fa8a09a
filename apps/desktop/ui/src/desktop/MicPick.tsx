// Which device to pick in other applications: the virtual microphone, and on Windows the camera.
import { Icon } from "../components/Icon";
import { useI18n } from "../i18n/I18nProvider";
import type { Platform } from "../controller/statusRules";

export function micDeviceKeys(platform: Platform): { device: string; body: string } {
  if (platform === "macos") return { device: "desktop.micPick.macosDevice", body: "desktop.micPick.bodyMacos" };
  if (platform === "linux") return { device: "desktop.micPick.linuxDevice", body: "desktop.micPick.bodyLinux" };
  return { device: "desktop.micPick.windowsDevice", body: "desktop.micPick.bodyWindows" };
}

export function MicPick({ platform, cameraReady }: { platform: Platform; cameraReady: boolean }) {
  const { t } = useI18n();
  const keys = micDeviceKeys(platform);
  const device = t(keys.device);
  return (
    <div className="mic-pick">
      <div className="pick" title={t(keys.body)} aria-label={t("desktop.micPick.a11y", { device })}>
        <Icon name="mic" size={14} />
        <span className="pick-label">{t("desktop.micPick.nameLabel")}</span>
        <strong>{device}</strong>
      </div>
      {platform === "windows" && cameraReady && (
        <div className="pick" aria-label={t("desktop.cameraPick.a11y", { device: t("desktop.video.phoneCamera") })}>
          <Icon name="camera" size={14} />
          <span className="pick-label">{t("desktop.cameraPick.nameLabel")}</span>
          <strong>{t("desktop.video.phoneCamera")}</strong>
        </div>
      )}
    </div>
  );
}
