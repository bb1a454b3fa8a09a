// The phone's choice between desktops when a typed pairing code met more than one: the phone
// never guesses, the user picks the desktop that shows the code, and the code goes to it alone.
import type { DiscoveryCandidate } from "../api/types";
import { useI18n } from "../i18n/I18nProvider";
import { CandidateIcon, CandidateText } from "./CandidateText";

export function DesktopPick(props: {
  candidates: DiscoveryCandidate[];
  disabled: boolean;
  onPick: (deviceId: string) => void;
  onCancel: () => void;
}) {
  const { t } = useI18n();
  return (
    <section className="candidates desktop-pick" data-testid="desktop-pick">
      <h3>{t("mobile.pick.title")}</h3>
      <p className="muted">{t("mobile.pick.body")}</p>
      <ul>
        {props.candidates.map((cand) => (
          <li key={cand.device.deviceId} data-testid="pick-candidate">
            <CandidateIcon cand={cand} />
            <CandidateText cand={cand} />
            <button className="primary small" disabled={props.disabled} onClick={() => props.onPick(cand.device.deviceId)}>
              {t("mobile.pick.sendCode")}
            </button>
          </li>
        ))}
      </ul>
      <button className="ghost small" onClick={props.onCancel} data-testid="pick-cancel">
        {t("mobile.pick.cancel")}
      </button>
    </section>
  );
}
