// The phone screen: consent, environment, finding or pairing a desktop, and the live session.
import { useEffect, useState } from "react";
import { browserPhone, inShell, invoke } from "../api/bridge";
import { mayAwaitDesktopApproval } from "../api/pairing";
import { shell } from "../api/shell";
import { Icon } from "../components/Icon";
import { LevelMeter } from "../components/LevelMeter";
import { DOWNLOAD_URL } from "../config";
import { acceptPrivacy, privacyAccepted } from "../controller/privacy";
import { isBusyConnecting, isConnected, levelOf, TIMING } from "../controller/statusRules";
import type { Controller } from "../controller/useController";
import { micDeviceKeys } from "../desktop/MicPick";
import { useI18n } from "../i18n/I18nProvider";
import { renderMessage } from "../i18n/message";
import { CameraSwitch } from "./CameraSwitch";
import { CandidateIcon, CandidateText } from "./CandidateText";
import { DesktopPick } from "./DesktopPick";
import { ConsentDialog, DesktopHelpDialog, FeedbackSheet, LanguagePicker, PolicyDialog } from "./Dialogs";
import { QrScannerSheet } from "./QrScannerSheet";
import { SetupBanner } from "./SetupBanner";
import { useEnvironment } from "./useEnvironment";
import {
  audioHeldBack,
  connectedDesktop,
  footerParts,
  isTabletLayout,
  pairingDigits,
  stateMessage,
  stateView,
} from "./phoneScreenRules";

type Dialog = "policy" | "language" | "feedback" | "scanner" | "help" | null;

function useViewport() {
  const read = () => ({ w: window.innerWidth, h: window.innerHeight });
  const [size, setSize] = useState(read);
  useEffect(() => {
    const on = () => setSize(read());
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return size;
}

export default function MobileScreen({ c }: { c: Controller }) {
  const { t } = useI18n();
  const [accepted, setAccepted] = useState(privacyAccepted);
  const [consentOpen, setConsentOpen] = useState(!privacyAccepted());
  const [dialog, setDialog] = useState<Dialog>(null);
  const [codeOpen, setCodeOpen] = useState(false);
  const [code, setCode] = useState("");
  const [version, setVersion] = useState("");
  const [retryVisible, setRetryVisible] = useState(false);
  const env = useEnvironment(accepted);
  const { w, h } = useViewport();
  // The phone's browser pairs by the code its address carries or the user types: the app's own
  // QR scanner (Scan) is not offered there.
  const scanner = browserPhone() === null;

  useEffect(() => {
    if (inShell()) shell.appVersion().then(setVersion).catch(() => {});
  }, []);

  // Gated actions run only after the privacy consent; otherwise the consent shows again.
  const gate = (action: () => void) => {
    if (!privacyAccepted()) {
      setConsentOpen(true);
      return;
    }
    action();
  };
  const accept = () => {
    acceptPrivacy();
    setAccepted(true);
    setConsentOpen(false);
    c.startUsage();
  };

  const state = c.snapshot?.session.state;
  const connected = isConnected(state);
  const desktop = connectedDesktop(c.snapshot);
  // A desktop that needs no approval answers within milliseconds: a request without the code
  // still held after a moment waits for the person at the desktop.
  const mayAwait = mayAwaitDesktopApproval(c.snapshot);
  const [awaiting, setAwaiting] = useState(false);
  useEffect(() => {
    setAwaiting(false);
    if (!mayAwait) return;
    const id = setTimeout(() => setAwaiting(true), TIMING.approvalNoticeMs);
    return () => clearTimeout(id);
  }, [mayAwait]);
  const view = stateView(state, desktop.name, awaiting && mayAwait);
  const message = stateMessage(c.snapshot, c.audio, c.error, view);
  const streaming = !!c.audio?.streaming;
  const candidates = c.snapshot?.discovery.candidates ?? [];
  // A typed code that met several desktops waits here for the user to pick one of them.
  const pickingFor = !connected ? c.codeAwaitingDesktop : null;
  const codeTargets = candidates.filter((cand) => cand.availableMethods.includes("pairing_code"));
  // Desktops that take nothing but the code: the code form stays open beside them.
  const codeOnly = candidates.length > 0 && candidates.every((cand) => cand.availableMethods.length === 1 && cand.availableMethods[0] === "pairing_code");

  // Connected but no audio for 5 s: offer to retry the microphone.
  const noAudio = connected && !c.audio?.transportConnected && !streaming;
  useEffect(() => {
    if (!noAudio || c.actionPending) {
      setRetryVisible(false);
      return;
    }
    const id = setTimeout(() => setRetryVisible(true), TIMING.audioRetryHintMs);
    return () => clearTimeout(id);
  }, [noAudio, c.actionPending]);
  // The browser holds the microphone's audio back: say so at once, with the retry.
  const held = connected && audioHeldBack(c.audio);

  const tablet = isTabletLayout(navigator.userAgent, navigator.maxTouchPoints ?? 0, navigator.platform ?? "", w, h);
  const landscape = w > h;
  const footer = footerParts(state, desktop.name, streaming, message)
    .map((m) => renderMessage(t, m))
    .join(" · ");
  const micKeys = desktop.platform ? micDeviceKeys(desktop.platform) : null;

  return (
    <div className={`mobile ${tablet ? "tablet" : ""} ${tablet && landscape ? "landscape" : ""}`}>
      <header className="mobile-top">
        <div>
          <h1>{t("mobile.home.title")}</h1>
          <p className="muted">{t("mobile.home.subtitle")}</p>
        </div>
        <div className="top-buttons">
          <button className="icon-round" aria-label={t("common.languageSettings")} title={t("common.languageSettings")} onClick={() => setDialog("language")}>
            <Icon name="globe" size={18} />
          </button>
          {scanner && (
            <button className="scan-btn" aria-label={t("mobile.home.scanEntry")} onClick={() => gate(() => setDialog("scanner"))} data-testid="scan">
              <Icon name="scan" size={16} />
              <span>{t("mobile.home.scanEntryShort")}</span>
            </button>
          )}
        </div>
      </header>

      {view.badge && (
        <div className={`badge state-${state}`} data-testid="state-badge">
          {renderMessage(t, view.badge)}
        </div>
      )}

      {env.report && !connected && (
        <SetupBanner report={env.report} checking={env.checking} check={env.check} gate={gate} onRequestPermissions={c.onRequestPermissions} />
      )}

      <section
        className="session-area"
        data-testid="session-area"
        data-state={state ?? "none"}
        data-awaiting-approval={awaiting && mayAwait ? "true" : undefined}
      >
        <h2>{renderMessage(t, view.title)}</h2>
        <p className="muted">{t(view.subtitle)}</p>
        {connected ? (
          <div className="live">
            <LevelMeter bars={8} level={levelOf(c.audio)} bands={c.audio?.spectrumBands} active={streaming && state !== "muted"} className="mobile-meter" />
            {desktop.name && <p>{t("mobile.connectedDesktop", { name: desktop.name })}</p>}
            {micKeys && (
              <div className="pick" title={t(micKeys.body)}>
                <Icon name="mic" size={14} />
                <span className="pick-label">{t("desktop.micPick.nameLabel")}</span>
                <strong>{t(micKeys.device)}</strong>
              </div>
            )}
            <div className="session-buttons">
              <button className="ghost" aria-pressed={state === "muted"} disabled={c.actionPending} onClick={() => void c.onToggleMute()} data-testid="mute">
                {t(state === "muted" ? "common.unmute" : "common.mute")}
              </button>
              <button className="danger" disabled={c.actionPending} onClick={() => void c.onDisconnect()} data-testid="disconnect">
                {t("common.disconnect")}
              </button>
            </div>
            <CameraSwitch />
            {(retryVisible || held) && (
              <div className="retry" role={held ? "alert" : undefined} data-testid="audio-retry">
                <p>{t(held ? "phone.error.audioHeld" : "mobile.home.audioRetryBody")}</p>
                <button className="primary small" onClick={() => void c.onRetryAudio()} data-testid="audio-retry-action">
                  {t("mobile.home.audioRetryAction")}
                </button>
              </div>
            )}
          </div>
        ) : (
          <button
            className="primary big"
            disabled={c.actionPending}
            data-testid="search"
            onClick={() =>
              gate(() => {
                void c.onAutoConnect().then(() => env.check());
              })
            }
          >
            {t(c.actionPending ? "mobile.primary.searching" : "mobile.home.searchDevices")}
          </button>
        )}
        {!connected && <p className="state-message">{renderMessage(t, message)}</p>}
      </section>

      {pickingFor !== null && (
        <DesktopPick
          candidates={codeTargets}
          disabled={c.actionPending}
          onPick={(deviceId) => gate(() => void c.onConnectCandidate(deviceId, pickingFor))}
          onCancel={c.onCancelDesktopPick}
        />
      )}

      {!connected && pickingFor === null && candidates.length > 0 && (
        <section className="candidates">
          <h3>{t("mobile.discovery.nearbyDesktops")}</h3>
          <ul>
            {candidates.map((cand) => (
              <li key={cand.device.deviceId} data-testid="candidate">
                <CandidateIcon cand={cand} />
                <CandidateText cand={cand} />
                <button className="ghost small" disabled={c.actionPending} onClick={() => gate(() => void c.onConnectCandidate(cand.device.deviceId))}>
                  {t("common.connect")}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}

      {!connected && (candidates.length === 0 || codeOnly) && (
        <section className="pairing-code">
          <button className="toggle" onClick={() => setCodeOpen((v) => !v)} data-testid="pairing-toggle">
            <strong>{t("mobile.home.pairingCode.entry")}</strong>
            <span className="muted">{t("mobile.home.pairingCode.toggleHint")}</span>
          </button>
          {(codeOpen || codeOnly) && (
            <form
              className="code-form"
              onSubmit={(e) => {
                e.preventDefault();
                if (code.length >= 4 && !c.actionPending) gate(() => void c.onPairingCodeSubmit(code));
              }}
            >
              <label>{t("mobile.home.pairingCode.title")}</label>
              <input
                inputMode="numeric"
                autoComplete="one-time-code"
                placeholder={t("mobile.home.pairingCode.hint")}
                value={code}
                onChange={(e) => setCode(pairingDigits(e.target.value))}
                data-testid="pairing-input"
              />
              <div className="strip-buttons">
                <button type="submit" className="primary small" disabled={code.length < 4 || c.actionPending} data-testid="pairing-submit">
                  {t("mobile.home.pairingCode.submit")}
                </button>
                <button type="button" className="ghost small" onClick={() => setCodeOpen(false)}>
                  {t("mobile.home.pairingCode.hide")}
                </button>
              </div>
            </form>
          )}
        </section>
      )}

      {!connected && candidates.length === 0 && !isBusyConnecting(state) && (
        <section className="card desktop-setup">
          <strong>{t("mobile.desktopSetup.title")}</strong>
          <p className="muted">{t("mobile.desktopSetup.body")}</p>
          <div className="strip-buttons">
            <button className="ghost small" onClick={() => void invoke("open_external_url", { url: DOWNLOAD_URL }).catch(() => {})}>
              {t("mobile.desktopSetup.download")}
            </button>
            <button className="link accent" onClick={() => setDialog("help")}>
              {t("mobile.desktopSetup.help")}
            </button>
          </div>
        </section>
      )}

      <footer className="mobile-footer">
        <span className={`dot state-${state ?? "idle"}`} />
        <span className="footer-status" data-testid="footer-status">
          {footer}
        </span>
        <button className="link" onClick={() => setDialog("feedback")}>
          {t("mobile.feedback.trigger")}
        </button>
        {version && <span className="muted">{`v${version}`}</span>}
        <button className="link" onClick={() => setDialog("policy")} data-testid="privacy-link">
          {t("mobile.privacy.shortLink")}
        </button>
      </footer>

      {consentOpen && dialog !== "policy" && <ConsentDialog onAccept={accept} onViewPolicy={() => setDialog("policy")} />}
      {dialog === "policy" && <PolicyDialog onClose={() => setDialog(null)} />}
      {dialog === "language" && <LanguagePicker onClose={() => setDialog(null)} />}
      {dialog === "feedback" && <FeedbackSheet onClose={() => setDialog(null)} />}
      {dialog === "help" && <DesktopHelpDialog onClose={() => setDialog(null)} />}
      {scanner && dialog === "scanner" && <QrScannerSheet onClose={() => setDialog(null)} onScanned={(text) => gate(() => void c.onQrScanned(text))} />}
    </div>
  );
}
