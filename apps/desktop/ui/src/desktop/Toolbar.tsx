// Local playback switch, input gain, the low-latency switch, asking before a phone pairs without the code, and language.
import { GAIN_OPTIONS, gainLevelKey } from "../controller/statusRules";
import type { AudioStatus } from "../api/types";
import { useI18n } from "../i18n/I18nProvider";

export function Toolbar(props: {
  audio: AudioStatus | null;
  playbackBusy: boolean;
  gainBusy: boolean;
  onTogglePlayback: () => void;
  onChooseGain: (percent: number) => void;
  lowLatencyBusy: boolean;
  onToggleLowLatency: () => void;
  approvalRequired: boolean | null; // null: not known (yet), no switch
  approvalBusy: boolean;
  onToggleApproval: () => void;
}) {
  const { t, preference, setLocale, languages } = useI18n();
  const enabled = !!props.audio?.localPlaybackEnabled;
  const switchText = enabled && props.audio?.localPlaybackActive ? t("common.playing") : enabled ? t("common.enabled") : t("common.disabled");
  const gain = props.audio?.inputGainPercent ?? 100;
  const lowLatency = !!props.audio?.lowLatencyMode;
  return (
    <div className="toolbar">
      <label className="tool">
        <span className="tool-label">{t("desktop.localPlayback.label")}</span>
        <button
          role="switch"
          aria-checked={enabled}
          className={`switch ${enabled ? "on" : ""}`}
          title={t(enabled ? "desktop.localPlayback.disable" : "desktop.localPlayback.enable")}
          disabled={props.playbackBusy}
          onClick={props.onTogglePlayback}
        >
          <span className="knob" />
          <span className="switch-text">{switchText}</span>
        </button>
      </label>
      <label className="tool" title={t("desktop.inputGain.desc", { percent: gain })}>
        <span className="tool-label">{t("desktop.inputGain.label")}</span>
        <select value={gain} disabled={props.gainBusy} onChange={(e) => props.onChooseGain(Number(e.target.value))}>
          {GAIN_OPTIONS.map((p) => (
            <option key={p} value={p}>
              {`${t(gainLevelKey(p))} · ${p}%`}
            </option>
          ))}
        </select>
      </label>
      <label className="tool" title={t("desktop.lowLatency.desc")}>
        <span className="tool-label">{t("desktop.lowLatency.label")}</span>
        <button
          role="switch"
          aria-checked={lowLatency}
          className={`switch ${lowLatency ? "on" : ""}`}
          disabled={props.lowLatencyBusy}
          onClick={props.onToggleLowLatency}
          data-testid="low-latency-switch"
        >
          <span className="knob" />
          <span className="switch-text">{t(lowLatency ? "common.enabled" : "common.disabled")}</span>
        </button>
      </label>
      {props.approvalRequired !== null && (
        <label className="tool" title={t("desktop.pairingApproval.desc")}>
          <span className="tool-label">{t("desktop.pairingApproval.label")}</span>
          <button
            role="switch"
            aria-checked={props.approvalRequired}
            className={`switch ${props.approvalRequired ? "on" : ""}`}
            disabled={props.approvalBusy}
            onClick={props.onToggleApproval}
            data-testid="approval-switch"
          >
            <span className="knob" />
            <span className="switch-text">{t(props.approvalRequired ? "common.enabled" : "common.disabled")}</span>
          </button>
        </label>
      )}
      <label className="tool">
        <span className="tool-label">{t("common.languageSettings")}</span>
        <select value={preference} onChange={(e) => setLocale(e.target.value)} data-testid="language-select">
          <option value="auto">{t("language.auto")}</option>
          {languages.map((l) => (
            <option key={l.code} value={l.code}>
              {l.label}
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}
