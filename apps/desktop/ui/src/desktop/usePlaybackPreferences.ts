// Local playback, input gain and the low-latency mode: the stored preferences applied once when
// the first audio status arrives, and the user's changes stored when the back end took them.
import { useEffect, useRef, useState } from "react";
import { inShell } from "../api/bridge";
import { GAIN_OPTIONS, parseStoredGain } from "../controller/statusRules";
import type { Controller } from "../controller/useController";

export const PLAYBACK_KEY = "voxtrel.desktop.localPlaybackEnabled";
export const PLAYBACK_GUARD_KEY = "voxtrel.desktop.localPlaybackEnabled.feedbackGuard.v1";
export const GAIN_KEY = "voxtrel.desktop.inputGainPercent";
export const LOW_LATENCY_KEY = "voxtrel.desktop.lowLatencyMode";

const read = (key: string) => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};
const write = (key: string, value: string) => {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* storage off */
  }
};

export function usePlaybackPreferences(c: Controller) {
  const [playbackBusy, setPlaybackBusy] = useState(false);
  const [gainBusy, setGainBusy] = useState(false);
  const [lowLatencyBusy, setLowLatencyBusy] = useState(false);
  const applied = useRef(false);

  useEffect(() => {
    if (!c.audio || applied.current || !inShell()) return;
    applied.current = true;
    // The first start after installation begins with local playback off (feedback guard).
    if (read(PLAYBACK_GUARD_KEY) !== "1") {
      write(PLAYBACK_KEY, "false");
      write(PLAYBACK_GUARD_KEY, "1");
    }
    const wanted = read(PLAYBACK_KEY) === "true";
    if (wanted !== c.audio.localPlaybackEnabled) {
      setPlaybackBusy(true);
      void c.onSetLocalPlaybackEnabled(wanted).then((ok) => {
        if (ok) write(PLAYBACK_KEY, String(wanted));
        setPlaybackBusy(false);
      });
    }
    const gain = parseStoredGain(read(GAIN_KEY));
    if (gain !== null && gain !== c.audio.inputGainPercent) {
      setGainBusy(true);
      void c.onSetInputGainPercent(gain).finally(() => setGainBusy(false));
    }
    // Only a stored choice is applied (the mode is off unless the user turned it on), and only to
    // a back end whose status reports the mode.
    const stored = read(LOW_LATENCY_KEY);
    const lowLatency = stored === "true" ? true : stored === "false" ? false : null;
    if (lowLatency !== null && typeof c.audio.lowLatencyMode === "boolean" && lowLatency !== c.audio.lowLatencyMode) {
      setLowLatencyBusy(true);
      void c.onSetLowLatencyMode(lowLatency).finally(() => setLowLatencyBusy(false));
    }
  }, [c.audio, c]);

  const togglePlayback = () => {
    if (playbackBusy) return;
    const next = !c.audio?.localPlaybackEnabled;
    setPlaybackBusy(true);
    void c.onSetLocalPlaybackEnabled(next).then((ok) => {
      if (ok) write(PLAYBACK_KEY, String(next));
      setPlaybackBusy(false);
    });
  };

  const chooseGain = (percent: number) => {
    if (gainBusy || percent === (c.audio?.inputGainPercent ?? 100)) return;
    if (!(GAIN_OPTIONS as readonly number[]).includes(percent)) return;
    setGainBusy(true);
    void c.onSetInputGainPercent(percent).then((ok) => {
      if (ok) write(GAIN_KEY, String(percent));
      setGainBusy(false);
    });
  };

  const toggleLowLatency = () => {
    if (lowLatencyBusy) return;
    const next = !c.audio?.lowLatencyMode;
    setLowLatencyBusy(true);
    void c.onSetLowLatencyMode(next).then((ok) => {
      if (ok) write(LOW_LATENCY_KEY, String(next));
      setLowLatencyBusy(false);
    });
  };

  return { playbackBusy, gainBusy, lowLatencyBusy, togglePlayback, chooseGain, toggleLowLatency };
}
