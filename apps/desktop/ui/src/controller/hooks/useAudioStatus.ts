// The audio status: polled once the pollers start, faster while audio streams; every command
// that answers a status stores it through `setAudio`.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../api/bridge";
import type { AudioStatus } from "../../api/types";
import { audioPollPeriod, errorText } from "../statusRules";
import type { Feedback } from "./support";

export interface AudioStatusState {
  audio: AudioStatus | null;
  // Stores a status record; anything else is ignored (some capture commands answer null).
  setAudio: (status: AudioStatus | null | undefined) => void;
  // The newest status's `transportConnected` between renders, for the phone capture.
  transportConnected: React.RefObject<boolean>;
}

export function useAudioStatus({ shellPresent, text, setError }: Feedback, pollingStarted: boolean): AudioStatusState {
  const [audio, setAudioState] = useState<AudioStatus | null>(null);
  const transportConnected = useRef(false);

  const setAudio = useCallback((s: AudioStatus | null | undefined) => {
    if (!s || typeof s !== "object") return;
    transportConnected.current = !!s.transportConnected;
    setAudioState(s);
  }, []);

  const pollAudio = useCallback(
    () =>
      invoke("get_audio_status")
        .then(setAudio)
        .catch((err) => setError(errorText(err, text("desktop.error.audioStatusPolling")))),
    [setAudio],
  );
  useEffect(() => {
    if (shellPresent && pollingStarted) void pollAudio();
  }, [shellPresent, pollingStarted, pollAudio]);
  // A new period only re-arms the timer: the answer that changed it has just arrived.
  const audioPeriod = audioPollPeriod(audio);
  useEffect(() => {
    if (!shellPresent || !pollingStarted) return;
    const id = setInterval(pollAudio, audioPeriod);
    return () => clearInterval(id);
  }, [shellPresent, pollingStarted, audioPeriod, pollAudio]);

  return { audio, setAudio, transportConnected };
}
