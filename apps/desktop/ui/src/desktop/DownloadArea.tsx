// Where to get the apps (not connected only).
import { invoke } from "../api/bridge";
import { Icon } from "../components/Icon";
import { DOWNLOAD_URL } from "../config";
import { errorText } from "../controller/rules";
import { useI18n } from "../i18n/I18nProvider";

const PLATFORMS = [
  { key: "platform.windows", icon: "windows" },
  { key: "platform.android", icon: "android" },
  { key: "platform.iPhone", icon: "phone" },
  { key: "platform.macOS", icon: "apple" },
];

export function DownloadArea({ onError }: { onError: (text: string) => void }) {
  const { t } = useI18n();
  const open = () =>
    invoke("open_external_url", { url: DOWNLOAD_URL }).catch((err) => onError(errorText(err, t("desktop.error.openExternalUrl"))));
  return (
    <section className="download">
      <h3>{t("desktop.download.title")}</h3>
      <div className="download-buttons">
        {PLATFORMS.map((p) => (
          <button key={p.key} className="download-btn" aria-label={`${t(p.key)} ${t("desktop.download.open")}`} onClick={() => void open()}>
            <Icon name={p.icon} size={16} />
            <span>{t(p.key)}</span>
          </button>
        ))}
      </div>
    </section>
  );
}
