// The warning shown while the virtual microphone is not ready, with one-click installation.
import { useState } from "react";
import type { AudioStatus } from "../api/types";
import { Icon } from "../components/Icon";
import { translateDriverText } from "../controller/statusRules";
import type { Platform } from "../controller/statusRules";
import { useI18n } from "../i18n/I18nProvider";
import { renderMessage } from "../i18n/message";
import { driverKey } from "./useDriverFlow";
import type { useDriverFlow } from "./useDriverFlow";

export function DriverBanner({ audio, platform, flow }: { audio: AudioStatus | null; platform: Platform; flow: ReturnType<typeof useDriverFlow> }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  // A microphone made for this log-in only is ready, and still worth a warning.
  const notPersisted = flow.state === "not_persisted";
  if (!audio || (audio.virtualDriverReady && !notPersisted) || flow.dismissed) return null;
  // Texts with a code are shown in the page's language as they are; only texts without one
  // (another platform's installers, the status's English issue) go through the old mapping.
  const translate = (m: ReturnType<typeof useDriverFlow>["message"]) =>
    m === null ? null : "text" in m ? translateDriverText(m.text, platform) : m;
  const flowMessage = translate(flow.message);
  const summary =
    flowMessage ??
    translateDriverText(audio.virtualDriverIssue, platform) ?? {
      key: platform === "macos" ? "desktop.driver.missingMacos" : platform === "linux" ? "common.notMountedLinux" : "common.notMounted",
    };
  const detail =
    flowMessage ??
    (flow.state === "waiting_ready"
      ? { key: platform === "macos" ? "desktop.driver.macosWaitingReady" : driverKey("desktop.driver.waitingReady", platform) }
      : {
          key: platform === "macos" ? "desktop.driver.macosDesc" : platform === "linux" ? "desktop.driver.linuxDesc" : "desktop.settings.audioOutputDesc",
        });
  const installLabel = flow.installing
    ? t("desktop.driver.installing")
    : flow.state === "waiting_ready"
      ? t(driverKey("desktop.driver.waitingReadyShort", platform))
      : t(platform === "macos" ? "desktop.driver.installBlackHole" : platform === "linux" ? "desktop.driver.installLinux" : "desktop.driver.install");
  return (
    <section
      className={`banner warn ${open ? "open" : ""}`}
      data-testid="driver-banner"
      tabIndex={0}
      onMouseEnter={() => setOpen(true)}
      onMouseLeave={() => setOpen(false)}
      onFocus={() => setOpen(true)}
      onBlur={(e) => !e.currentTarget.contains(e.relatedTarget as Node) && setOpen(false)}
    >
      <div className="banner-summary">
        <Icon name="warning" size={15} />
        <span>{renderMessage(t, summary)}</span>
      </div>
      <div className="banner-panel">
        <p>{renderMessage(t, detail)}</p>
        <div className="banner-buttons">
          <button className="ghost" disabled={flow.installing} onClick={flow.dismiss}>
            {t("common.close")}
          </button>
          <button className="ghost" disabled={flow.rechecking || flow.installing} onClick={() => void flow.onRecheck()}>
            {t(flow.rechecking ? "desktop.driver.rechecking" : "desktop.driver.recheck")}
          </button>
          <button className="primary" disabled={flow.installing || flow.state === "waiting_ready"} onClick={flow.onInstall}>
            {installLabel}
          </button>
        </div>
      </div>
    </section>
  );
}
