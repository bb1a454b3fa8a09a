// Before a phone connects: the state line (and how the last session ended), the QR code, the
// pairing code and the address.
import { QRCodeSVG } from "qrcode.react";
import type { ConnectionInfo, SessionState } from "../api/types";
import { isBusyConnecting, qrUri, sessionStatusKey } from "../controller/statusRules";
import type { BackEndText } from "../i18n/backEndText";
import { renderBackEndText } from "../i18n/backEndText";
import { useI18n } from "../i18n/I18nProvider";
import { BrowserPhoneQr } from "./BrowserPhoneQr";

export function PairingStage({
  state,
  info,
  notice,
}: {
  state: SessionState | undefined;
  info: ConnectionInfo | null;
  notice?: BackEndText | null;
}) {
  const { t, language } = useI18n();
  const uri = info ? qrUri(info) : null;
  return (
    <section className="stage pairing">
      <div className="stage-status">
        <span className={`dot state-${state ?? "idle"}`} />
        <h2>{isBusyConnecting(state) ? t(sessionStatusKey(state)) : t("desktop.status.waiting")}</h2>
      </div>
      {notice && (
        <p className="muted" role="status" data-testid="session-notice">
          {renderBackEndText(language, notice)}
        </p>
      )}
      {info && (
        <div className="pairing-row">
          {uri && (
            <div className="qr-tile" data-testid="pairing-qr" data-uri={uri}>
              <QRCodeSVG value={uri} size={160} fgColor="#111827" bgColor="#ffffff" marginSize={0} />
            </div>
          )}
          <div className="code-box">
            <span className="code-label">{t("common.enterPairingCode")}</span>
            <span className="code selectable" data-testid="pairing-code">
              {info.pairingCode}
            </span>
            <span className="address selectable">
              {info.ipv4 ? `${info.ipv4}:${info.controlPort}` : t("desktop.qr.lanIpUnavailable")}
            </span>
          </div>
          <BrowserPhoneQr info={info} />
        </div>
      )}
    </section>
  );
}
