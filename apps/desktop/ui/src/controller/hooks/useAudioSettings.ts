// The desktop's audio settings: each command answers the new audio status, which is stored.
import { useCallback } from "react";
import { inShell, invoke } from "../../api/bridge";
import type { AudioStatus } from "../../api/types";
import { errorText } from "../statusRules";
import type { Feedback } from "./support";

export interface AudioSettings {
  onSetLocalPlaybackEnabled: (enabled: boolean) => Promise<boolean>;
  onSetInputGainPercent: (percent: number) => Promise<boolean>;
  onSetLowLatencyMode: (enabled: boolean) => Promise<boolean>;
}

export function useAudioSettings({ text, setError }: Feedback, setAudio: (s: AudioStatus | null | undefined) => void): AudioSettings {
  // True when the setting was applied; a failure is the screen's error under `failureKey`.
  const apply = useCallback(
    async (call: () => Promise<AudioStatus>, failureKey: string) => {
      if (!inShell()) {
        setError(text("desktop.error.backendUnavailable"));
        return false;
      }
      try {
        setAudio(await call());
        setError(null);
        return true;
      } catch (err) {
        setError(errorText(err, text(failureKey)));
        return false;
      }
    },
    [setAudio],
  );
  const onSetLocalPlaybackEnabled = useCallback(
    (enabled: boolean) => apply(() => invoke("set_local_playback_enabled", { enabled }), "desktop.error.localPlaybackUpdate"),
    [apply],
  );
  const onSetInputGainPercent = useCallback(
    (percent: number) => apply(() => invoke("set_input_gain_percent", { percent }), "desktop.error.inputGainUpdate"),
    [apply],
  );
  const onSetLowLatencyMode = useCallback(
    (enabled: boolean) => apply(() => invoke("set_low_latency_mode", { enabled }), "desktop.error.lowLatencyUpdate"),
    [apply],
  );
  return { onSetLocalPlaybackEnabled, onSetInputGainPercent, onSetLowLatencyMode };
}
