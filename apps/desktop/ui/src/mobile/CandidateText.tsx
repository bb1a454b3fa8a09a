// A desktop in the phone's lists: its glyph, its name, "<platform> · <address>", and for a Linux
// desktop the hint that its microphone is "Voxtrel Microphone" (not the sink's monitor), which the
// phone's user passes on to the meeting app on that computer.
import type { DiscoveryCandidate } from "../api/types";
import { Icon } from "../components/Icon";
import { micDeviceKeys } from "../desktop/MicPick";
import { useI18n } from "../i18n/I18nProvider";
import { renderMessage } from "../i18n/message";
import { candidateAddress, candidateIcon, candidatePlatformName, desktopPlatform } from "./phoneScreenRules";

export function CandidateIcon({ cand }: { cand: DiscoveryCandidate }) {
  return <Icon name={candidateIcon(cand.device.platform)} size={20} />;
}

export function CandidateText({ cand }: { cand: DiscoveryCandidate }) {
  const { t } = useI18n();
  const linux = desktopPlatform(cand.device) === "linux";
  return (
    <div className="cand-text">
      <strong>{cand.device.deviceName}</strong>
      <span className="muted" data-testid="candidate-line">
        {`${renderMessage(t, candidatePlatformName(cand.device.platform))} · ${renderMessage(t, candidateAddress(cand))}`}
      </span>
      {linux && (
        <span className="muted small" data-testid="candidate-mic-hint">
          {t(micDeviceKeys("linux").body)}
        </span>
      )}
    </div>
  );
}
