// The phone screen's dialogs: consent, policy, language, desktop help and feedback.
import { browserPhone, invoke } from "../api/bridge";
import { Modal, ModalClose } from "../components/Modal";
import { FEEDBACK_MAILTO, SUPPORT_EMAIL, TELEGRAM_HANDLE, TELEGRAM_URL } from "../config";
import { useI18n } from "../i18n/I18nProvider";

const openUrl = (url: string) => void invoke("open_external_url", { url }).catch(() => {});

// The phone's browser has its own notice: what this page captures and where it goes. The phone
// app's texts (its QR scanner and the sensors it uses, its usage events) do not apply to it.
export function privacyKeys(onBrowserPhone: boolean): { consentBody: string; policyContent: string; sensorDisclosure: string | null } {
  return onBrowserPhone
    ? { consentBody: "phone.privacy.consentBody", policyContent: "phone.privacy.policyContent", sensorDisclosure: null }
    : { consentBody: "mobile.privacy.consentBody", policyContent: "mobile.privacy.policyContent", sensorDisclosure: "mobile.privacy.sensorDisclosure" };
}

export function ConsentDialog(props: { onAccept: () => void; onViewPolicy: () => void }) {
  const { t } = useI18n();
  const keys = privacyKeys(browserPhone() !== null);
  return (
    <Modal label={t("mobile.privacy.consentTitle")}>
      <h3>{t("mobile.privacy.consentTitle")}</h3>
      <p className="body-text" data-testid="privacy-consent-body">
        {t(keys.consentBody)}
      </p>
      <button className="link accent" onClick={props.onViewPolicy} data-testid="privacy-view-policy">
        {t("mobile.privacy.viewPolicy")}
      </button>
      <div className="dialog-buttons">
        {/* Declining keeps the dialog: the gated actions stay blocked until the user agrees. */}
        <button className="ghost">{t("mobile.privacy.decline")}</button>
        <button className="primary" onClick={props.onAccept} data-testid="privacy-accept">
          {t("mobile.privacy.accept")}
        </button>
      </div>
    </Modal>
  );
}

export function PolicyDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const keys = privacyKeys(browserPhone() !== null);
  return (
    <Modal label={t("mobile.privacy.policyTitle")}>
      <h3>{t("mobile.privacy.policyTitle")}</h3>
      <div className="policy-body" data-testid="privacy-policy-body">
        {t(keys.policyContent)
          .split("\n\n")
          .map((para, i) => (
            <p key={i}>{para}</p>
          ))}
        {keys.sensorDisclosure && <p>{t(keys.sensorDisclosure)}</p>}
      </div>
      <button className="primary" onClick={onClose} data-testid="policy-close">
        {t("common.gotIt")}
      </button>
    </Modal>
  );
}

export function LanguagePicker({ onClose }: { onClose: () => void }) {
  const { t, preference, setLocale, languages } = useI18n();
  const choose = (value: string) => {
    setLocale(value);
    onClose();
  };
  return (
    <Modal label={t("common.languageSettings")} onBackdrop={onClose}>
      <h3>{t("common.languageSettings")}</h3>
      <p className="muted">{t("language.followSystem")}</p>
      <ul className="language-list">
        <li>
          <button className={preference === "auto" ? "current" : ""} onClick={() => choose("auto")}>
            <span>{t("language.auto")}</span>
            <span className="muted">{t("language.auto")}</span>
          </button>
        </li>
        {languages.map((l) => (
          <li key={l.code}>
            <button className={preference === l.code ? "current" : ""} onClick={() => choose(l.code)}>
              <span>{l.label}</span>
              <span className="muted">{l.code}</span>
            </button>
          </li>
        ))}
      </ul>
      <button className="ghost" onClick={onClose}>
        {t("common.close")}
      </button>
    </Modal>
  );
}

export function DesktopHelpDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  return (
    <Modal label={t("mobile.desktopHelp.title")} onBackdrop={onClose}>
      <h3>{t("mobile.desktopHelp.title")}</h3>
      <p className="body-text pre">{t("mobile.desktopHelp.body")}</p>
      <button className="primary" onClick={onClose}>
        {t("common.gotIt")}
      </button>
    </Modal>
  );
}

export function FeedbackSheet({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  return (
    <Modal label={t("mobile.feedback.title")} onBackdrop={onClose} sheet>
      <ModalClose label={t("common.close")} onClose={onClose} />
      <span className="kicker">{t("mobile.feedback.kicker")}</span>
      <h3>{t("mobile.feedback.title")}</h3>
      <p className="muted">{t("mobile.feedback.subtitle")}</p>
      <button className="email-row" onClick={() => openUrl(FEEDBACK_MAILTO)}>
        <span className="kicker">{t("mobile.feedback.emailLabel")}</span>
        <span>{SUPPORT_EMAIL}</span>
        <span className="chip ok">{t("mobile.feedback.emailAction")}</span>
      </button>
      <div className="feedback-card">
        <img src="/feedback/wechat-qr.png" alt={t("mobile.feedback.wechatAlt")} />
        <div>
          <strong>{t("mobile.feedback.wechat")}</strong>
          <p className="muted">{t("mobile.feedback.wechatHint")}</p>
          <a className="link accent" href="/feedback/wechat-qr.png" download="voxtrel-wechat-qr.png">
            {t("mobile.feedback.saveQr")}
          </a>
        </div>
      </div>
      <div className="feedback-card">
        <div>
          <strong>{t("mobile.feedback.telegram")}</strong>
          <p className="muted">{`@${TELEGRAM_HANDLE}`}</p>
        </div>
        <button className="ghost small" onClick={() => openUrl(TELEGRAM_URL)}>
          {t("mobile.feedback.openTelegram")}
        </button>
      </div>
      <p className="muted small">{t("mobile.feedback.note")}</p>
    </Modal>
  );
}
