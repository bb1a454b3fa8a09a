// The phone page's first steps on a phone's browser: why the browser warned about the desktop's
// own certificate (with the certificate to download and how to trust it), the consent gate, and
// the microphone asked from a tap (iOS starts audio only from a user gesture). Then the phone
// screen, with a notice when a lost connection came back by itself.
import { useEffect, useState } from "react";
import type { ReactNode } from "react";
import { browserPhone, invoke } from "../api/bridge";
import { acceptPrivacy, privacyAccepted } from "../controller/privacy";
import type { Controller } from "../controller/useController";
import { useI18n } from "../i18n/I18nProvider";
import { ConsentDialog, LanguagePicker, PolicyDialog } from "./Dialogs";
import { Icon } from "../components/Icon";

const CERT_SEEN_KEY = "voxtrel.browserPhone.certificateNotesSeen";
const NOTICE_MS = 4000;

type Step = "certificate" | "consent" | "microphone" | "ready";

function certificateSeen(): boolean {
  try {
    return sessionStorage.getItem(CERT_SEEN_KEY) === "1";
  } catch {
    return false;
  }
}

export function BrowserPhoneIntro({ c, children }: { c: Controller; children: ReactNode }) {
  const { t } = useI18n();
  const phone = browserPhone();
  const firstStep = (): Step => (!certificateSeen() ? "certificate" : !privacyAccepted() ? "consent" : "microphone");
  const [step, setStep] = useState<Step>(phone ? firstStep : "ready");
  const [policy, setPolicy] = useState(false);
  const [language, setLanguage] = useState(false);
  const [micError, setMicError] = useState(false);
  const [notice, setNotice] = useState(false);

  useEffect(() => {
    if (!phone) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = phone.subscribe((e) => {
      if (e.kind !== "resumed") return;
      setNotice(true);
      clearTimeout(timer);
      timer = setTimeout(() => setNotice(false), NOTICE_MS);
    });
    return () => {
      off();
      clearTimeout(timer);
    };
  }, [phone]);

  if (!phone || step === "ready")
    return (
      <>
        {notice && (
          <div className="notice" role="status" data-testid="phone-notice">
            {t("phone.resumed")}
          </div>
        )}
        {children}
      </>
    );

  const allowMicrophone = async () => {
    try {
      await invoke("request_ios_microphone_permission");
      setMicError(false);
      setStep("ready");
      // The code from the address pairs at once; without one the code form waits for it.
      if (phone.hasCode()) void c.onAutoConnect();
    } catch {
      setMicError(true);
    }
  };

  return (
    <div className="mobile browser-phone-intro">
      <header className="mobile-top">
        <div>
          <h1>{t("mobile.home.title")}</h1>
        </div>
        <div className="top-buttons">
          <button className="icon-round" aria-label={t("common.languageSettings")} title={t("common.languageSettings")} onClick={() => setLanguage(true)}>
            <Icon name="globe" size={18} />
          </button>
        </div>
      </header>
      {step === "certificate" && (
        <section className="card" data-testid="certificate-notes">
          <h2>{t("phone.cert.title")}</h2>
          <p className="body-text">{t("phone.cert.why")}</p>
          <p className="body-text">{t("phone.cert.proceed")}</p>
          <a className="ghost small" href="/voxtrel-desktop.crt" download data-testid="certificate-download">
            {t("phone.cert.download")}
          </a>
          <ul className="body-text">
            <li>{t("phone.cert.ios")}</li>
            <li>{t("phone.cert.android")}</li>
          </ul>
          <button
            className="primary big"
            data-testid="certificate-continue"
            onClick={() => {
              try {
                sessionStorage.setItem(CERT_SEEN_KEY, "1");
              } catch {
                /* shown again next time */
              }
              setStep(privacyAccepted() ? "microphone" : "consent");
            }}
          >
            {t("phone.cert.continue")}
          </button>
        </section>
      )}
      {step === "consent" && !policy && (
        <ConsentDialog
          onAccept={() => {
            acceptPrivacy();
            c.startUsage();
            setStep("microphone");
          }}
          onViewPolicy={() => setPolicy(true)}
        />
      )}
      {step === "microphone" && (
        <section className="card" data-testid="microphone-step">
          <h2>{t("phone.mic.title")}</h2>
          <p className="body-text">{t("phone.mic.body")}</p>
          {micError && (
            <p className="state-message error" role="alert" data-testid="microphone-refused">
              {t("phone.error.micRefused")}
            </p>
          )}
          <button className="primary big" data-testid="microphone-allow" onClick={() => void allowMicrophone()}>
            {t("phone.mic.allow")}
          </button>
        </section>
      )}
      {policy && <PolicyDialog onClose={() => setPolicy(false)} />}
      {language && <LanguagePicker onClose={() => setLanguage(false)} />}
    </div>
  );
}
