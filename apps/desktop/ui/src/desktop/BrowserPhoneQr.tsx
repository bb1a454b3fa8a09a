// The phone page's QR code: the address a phone's browser opens (pairing code in the fragment),
// written out for typing, and the certificate's fingerprint to compare with the browser's.
import { QRCodeSVG } from "qrcode.react";
import type { ConnectionInfo } from "../api/types";
import { browserPhoneUrl, shortFingerprint } from "../controller/statusRules";
import { useI18n } from "../i18n/I18nProvider";

export function BrowserPhoneQr({ info, size = 160 }: { info: ConnectionInfo | null; size?: number }) {
  const { t } = useI18n();
  const url = info ? browserPhoneUrl(info) : null;
  if (!url) return null;
  const fingerprint = shortFingerprint(info?.certificateSha256);
  return (
    <div className="browser-phone" data-testid="browser-phone">
      <div className="qr-tile" data-testid="browser-phone-qr" data-uri={url}>
        <QRCodeSVG value={url} size={size} fgColor="#111827" bgColor="#ffffff" marginSize={0} />
      </div>
      <div className="browser-phone-text">
        <strong className="code-label">{t("desktop.browserPhone.title")}</strong>
        <span className="muted">{t("desktop.browserPhone.hint")}</span>
        <span className="address selectable" data-testid="browser-phone-address">
          {url}
        </span>
        {fingerprint && (
          <span className="muted selectable" data-testid="browser-phone-fingerprint">
            {t("desktop.browserPhone.fingerprint", { fingerprint })}
          </span>
        )}
      </div>
    </div>
  );
}
