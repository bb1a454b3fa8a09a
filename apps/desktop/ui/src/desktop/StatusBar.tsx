// The bottom line: session state and phone, website and feedback, latency, updates, version.
import { useState } from "react";
import { invoke } from "../api/bridge";
import { Icon } from "../components/Icon";
import { Modal, ModalClose } from "../components/Modal";
import { FEEDBACK_MAILTO, SUPPORT_EMAIL, WEBSITE_URL } from "../config";
import { isConnected, latencyShown, selectedCandidate, sessionStatusKey } from "../controller/statusRules";
import type { Controller } from "../controller/useController";
import { useI18n } from "../i18n/I18nProvider";

const openUrl = (url: string) => void invoke("open_external_url", { url }).catch((e) => console.warn("open_external_url failed", e));

function FeedbackPopover({ onEnlarge }: { onEnlarge: (channel: "wechat" | "telegram") => void }) {
  const { t } = useI18n();
  return (
    <div className="popover" role="dialog">
      <div className="popover-head">
        <span className="mark">V</span>
        <div>
          <strong>{t("desktop.feedback.title")}</strong>
          <p className="muted">{t("desktop.feedback.subtitle")}</p>
        </div>
      </div>
      <button className="email-row" onClick={() => openUrl(FEEDBACK_MAILTO)}>
        <span className="kicker">{t("desktop.feedback.emailLabel")}</span>
        <span>{SUPPORT_EMAIL}</span>
        <span className="chip ok">{t("desktop.feedback.emailAction")}</span>
      </button>
      <div className="qr-cards">
        {(["wechat", "telegram"] as const).map((ch) => (
          <button key={ch} className="qr-card" onClick={() => onEnlarge(ch)}>
            <img src={`/feedback/${ch}-qr.png`} alt={t(`desktop.feedback.${ch}Alt`)} />
            <span>{t(`desktop.feedback.${ch}`)}</span>
            <span className="qr-overlay">{t("desktop.feedback.qrAction")}</span>
          </button>
        ))}
      </div>
      <p className="muted small">{t("desktop.feedback.qrHint")}</p>
    </div>
  );
}

export function StatusBar(props: {
  c: Controller;
  version: string;
  checking: boolean;
  checkMessage: string | null;
  onCheck: () => void;
}) {
  const { t } = useI18n();
  const { c } = props;
  const state = c.snapshot?.session.state;
  const connected = isConnected(state);
  const phone = selectedCandidate(c.snapshot);
  const [popover, setPopover] = useState(false);
  const [enlarged, setEnlarged] = useState<"wechat" | "telegram" | null>(null);
  return (
    <footer className="statusbar">
      <div className="status-left" data-testid="session-status">
        <Icon name={connected ? "check" : "circle"} size={13} />
        {/* A session that ended (a phone that left or said goodbye) is no error: the desktop waits. */}
        <span>{t(state === "disconnected" ? "common.notConnected" : sessionStatusKey(state))}</span>
        {phone && <span className="muted ellipsis">{`· ${phone.device.deviceName}`}</span>}
      </div>
      <div className="status-center" onMouseLeave={() => setPopover(false)}>
        <button className="icon-btn" title={t("desktop.website.officialWithUrl", { url: WEBSITE_URL })} onClick={() => openUrl(WEBSITE_URL)}>
          <Icon name="globe" size={14} />
        </button>
        <button className="link" onMouseEnter={() => setPopover(true)} onClick={() => setPopover((v) => !v)}>
          <Icon name="chat" size={13} /> {t("desktop.feedback.trigger")}
        </button>
        {popover && <FeedbackPopover onEnlarge={setEnlarged} />}
      </div>
      <div className="status-right">
        {connected && <span title={t("desktop.metric.estimatedLatency")}>{`${latencyShown(c.audio)} ms`}</span>}
        {props.checkMessage && <span className="muted ellipsis">{props.checkMessage}</span>}
        <button className="link" disabled={props.checking} onClick={props.onCheck}>
          {t(props.checking ? "desktop.update.checking" : "desktop.update.checkForUpdates")}
        </button>
        <span className="muted" title={t("desktop.update.currentVersion", { version: props.version })}>{`v${props.version}`}</span>
      </div>
      {enlarged && (
        <Modal label={t("desktop.feedback.qrDialogTitle")} className="qr-modal" onBackdrop={() => setEnlarged(null)}>
          <ModalClose label={t("common.close")} onClose={() => setEnlarged(null)} />
          <h3>{t(`desktop.feedback.${enlarged}`)}</h3>
          <img src={`/feedback/${enlarged}-qr.png`} alt={t(`desktop.feedback.${enlarged}Alt`)} />
          <p className="muted">{t("desktop.feedback.qrHint")}</p>
        </Modal>
      )}
    </footer>
  );
}
