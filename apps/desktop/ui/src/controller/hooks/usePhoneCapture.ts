// The phone's microphone capture (the iOS platform, a Linux phone in browser mode and the phone's
// browser): the permission, starting the audio stream and the capture with retries and a
// cool-down, stopping them, and resuming a capture the system paused.
import { useCallback, useRef } from "react";
import { inShell, invoke } from "../../api/bridge";
import type { AudioStatus, CoreSnapshot } from "../../api/types";
import { privacyAccepted } from "../privacy";
import { TIMING, errorText, isConnected } from "../statusRules";
import type { Platform } from "../statusRules";
import { logOnly, sleep } from "./support";
import type { Feedback } from "./support";

export interface CaptureState {
  handle: "native" | null;
  starting: boolean;
  cooldownUntil: number; // Date.now() before which no start is tried
  healthMisses: number; // health checks in a row that found the capture wanted but not running
}

export interface PhoneCaptureInputs {
  platformRef: React.RefObject<Platform>;
  snapshotRef: React.RefObject<CoreSnapshot | null>;
  setAudio: (status: AudioStatus | null | undefined) => void;
  transportConnected: React.RefObject<boolean>;
}

export interface PhoneCapture {
  capture: React.RefObject<CaptureState>;
  // True when the microphone may be used (asks for the permission on the iOS platform).
  prepareMicrophone: () => Promise<boolean>;
  startCapture: () => Promise<boolean>;
  stopCapture: (reason?: string) => Promise<void>;
  softResume: () => Promise<void>;
}

const RATE = 48000;
const activateSession = () => invoke("activate_ios_audio_session").catch(logOnly("activate_ios_audio_session"));
const stopNative = () => invoke("stop_ios_native_capture").catch(logOnly("stop_ios_native_capture"));

export function usePhoneCapture({ text, setError }: Feedback, inputs: PhoneCaptureInputs): PhoneCapture {
  const { platformRef, snapshotRef, setAudio, transportConnected } = inputs;
  const capture = useRef<CaptureState>({ handle: null, starting: false, cooldownUntil: 0, healthMisses: 0 });

  const prepareMicrophone = useCallback(async (): Promise<boolean> => {
    if (!privacyAccepted()) return false;
    if (platformRef.current !== "ios") return true;
    await activateSession();
    try {
      if (await invoke("request_ios_microphone_permission")) {
        setError(null);
        return true;
      }
      setError(text("mobile.error.captureFailed"));
    } catch (err) {
      setError(errorText(err, text("mobile.error.captureFailed")));
    }
    return false;
  }, []);

  const startCapture = useCallback(async (): Promise<boolean> => {
    const c = capture.current;
    const s = snapshotRef.current;
    if (
      !privacyAccepted() ||
      !inShell() ||
      c.handle !== null ||
      c.starting ||
      Date.now() < c.cooldownUntil ||
      !s ||
      !isConnected(s.session.state) ||
      !s.session.sessionId
    )
      return false;
    c.starting = true;
    let lastFailure: unknown = null;
    try {
      for (let attempt = 1; attempt <= TIMING.captureAttempts; attempt++) {
        if (attempt > 1) {
          await sleep(TIMING.captureAttemptBackoffMs * attempt);
          await activateSession();
        }
        try {
          if (!transportConnected.current) {
            const status = await invoke("start_audio_stream", { payload: { sampleRate: RATE, channels: 1, frameSize: 480 } });
            setAudio(status);
            if (!status.transportConnected) throw new Error("audio transport not connected");
          }
          try {
            setAudio(await invoke("start_ios_native_capture", { sampleRate: RATE }));
          } catch {
            await stopNative();
            await activateSession();
            setAudio(await invoke("start_ios_native_capture", { sampleRate: RATE }));
          }
          c.handle = "native";
          c.cooldownUntil = 0;
          c.healthMisses = 0;
          setError(null);
          return true;
        } catch (err) {
          lastFailure = err;
        }
      }
      c.cooldownUntil = Date.now() + TIMING.captureCooldownMs;
      await stopNative();
      setError(errorText(lastFailure, text("mobile.error.captureFailed")));
      return false;
    } finally {
      c.starting = false;
    }
  }, [setAudio]);

  const stopCapture = useCallback(
    async (reason?: string) => {
      const c = capture.current;
      const hadCapture = c.handle !== null || transportConnected.current;
      c.handle = null;
      if (!inShell()) return;
      const ios = platformRef.current === "ios";
      if (ios) await stopNative();
      if (hadCapture) {
        try {
          setAudio(await invoke("stop_audio_stream", reason ? { payload: { reason } } : {}));
        } catch (err) {
          setError(errorText(err, text("mobile.error.stopAudioFailed")));
        }
      }
      if (ios && reason !== "foreground_recover" && reason !== "native_health_recover")
        await invoke("deactivate_ios_audio_session").catch(logOnly("deactivate_ios_audio_session"));
    },
    [setAudio],
  );

  const softResume = useCallback(async () => {
    if (platformRef.current !== "ios" || capture.current.handle === null) return;
    await activateSession();
    try {
      if (await invoke("resume_ios_native_capture")) return;
      if (!(await invoke("ios_native_capture_desired"))) return;
      await invoke("stop_ios_native_capture");
      setAudio(await invoke("start_ios_native_capture", { sampleRate: RATE }));
    } catch (err) {
      console.warn("soft resume failed", err);
    }
  }, [setAudio]);

  return { capture, prepareMicrophone, startCapture, stopCapture, softResume };
}
