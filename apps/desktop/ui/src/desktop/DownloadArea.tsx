// Where to get Voxtrel (not connected only). No phone app is built here: the phones' entries open
// the phone page's QR code (a phone's browser is the phone app).
import { useState } from "react";
import { invoke } from "../api/bridge";
import type { ConnectionInfo } from "../api/types";
import { Icon } from "../components/Icon";
import { Modal, ModalClose } from "../components/Modal";
import { DOWNLOAD_URL } from "../config";
import { browserPhoneUrl, errorText } from "../controller/statusRules";
import { useI18n } from "../i18n/I18nProvider";
import { BrowserPhoneQr } from "./BrowserPhoneQr";

const PLATFORMS = [
  { key: "platform.windows", icon: "windows", phone: false },
  { key: "platform.android", icon: "android", phone: true },
  { key: "platform.iPhone", icon: "phone", phone: true },
  { key: "platform.macOS", icon: "apple", phone: false },
];

export function DownloadArea({ onError, info = null }: { onError: (text: string) => void; info?: ConnectionInfo | null }) {
  const { t } = useI18n();
  const [phoneDialog, setPhoneDialog] = useState(false);
  const open = () =>
    invoke("open_external_url", { url: DOWNLOAD_URL }).catch((err) => onError(errorText(err, t("desktop.error.openExternalUrl"))));
  return (
    <section className="download">
      <h3>{t("desktop.download.title")}</h3>
      <div className="download-buttons">
        {PLATFORMS.map((p) => (
          <button
            key={p.key}
            className="download-btn"
            aria-label={`${t(p.key)} ${t("desktop.download.open")}`}
            onClick={() => (p.phone ? setPhoneDialog(true) : void open())}
          >
            <Icon name={p.icon} size={16} />
            <span>{t(p.key)}</span>
          </button>
        ))}
      </div>
      {phoneDialog && (
        <Modal label={t("desktop.browserPhone.title")} onBackdrop={() => setPhoneDialog(false)}>
          <ModalClose label={t("common.close")} onClose={() => setPhoneDialog(false)} />
          <h3>{t("desktop.browserPhone.title")}</h3>
          {info && browserPhoneUrl(info) ? <BrowserPhoneQr info={info} size={200} /> : <p className="muted">{t("desktop.browserPhone.unavailable")}</p>}
        </Modal>
      )}
    </section>
  );
}
