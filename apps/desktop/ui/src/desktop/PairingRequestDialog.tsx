// A phone asks to pair without the code: the desktop user allows or denies it. The back end
// refuses it by itself when the hold runs out; the countdown shows how long is left.
import { DESKTOP_HOLDS_REQUEST_MS } from "../api/pairing";
import type { PendingPairing } from "../api/types";
import { Modal } from "../components/Modal";
import { useI18n } from "../i18n/I18nProvider";

export function secondsLeft(request: PendingPairing): number {
  return Math.max(0, Math.ceil((DESKTOP_HOLDS_REQUEST_MS - request.waitedMs) / 1000));
}

export function PairingRequestDialog(props: {
  request: PendingPairing;
  busy: boolean;
  error: string | null;
  onAnswer: (allow: boolean) => void;
}) {
  const { t } = useI18n();
  const { request } = props;
  const title = t("desktop.pairingRequest.title", {
    name: request.deviceName.trim() || request.deviceId,
    address: request.address,
  });
  return (
    <Modal label={title} className="pairing-request">
      <h3 data-testid="pairing-request-title">{title}</h3>
      <p>{t("desktop.pairingRequest.body")}</p>
      <p className="muted" data-testid="pairing-request-countdown">
        {t("desktop.pairingRequest.countdown", { seconds: secondsLeft(request) })}
      </p>
      {props.error && (
        <p className="error-text" role="alert">
          {props.error}
        </p>
      )}
      <div className="banner-buttons">
        <button className="ghost" disabled={props.busy} onClick={() => props.onAnswer(false)} data-testid="pairing-deny">
          {t("desktop.pairingRequest.deny")}
        </button>
        <button className="primary" disabled={props.busy} onClick={() => props.onAnswer(true)} data-testid="pairing-allow">
          {t("desktop.pairingRequest.allow")}
        </button>
      </div>
    </Modal>
  );
}
