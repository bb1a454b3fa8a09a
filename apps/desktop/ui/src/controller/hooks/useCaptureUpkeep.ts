// Keeps the phone's capture going while a session is connected (on the iOS platform): a retry
// when none runs, a health check that resumes a capture the system stopped, a resume when the
// page is shown again; and stops it when the session ends or the controller goes.
import { useEffect } from "react";
import { invoke } from "../../api/bridge";
import type { Platform } from "../statusRules";
import { TIMING } from "../statusRules";
import { logOnly } from "./support";
import type { PhoneCapture } from "./usePhoneCapture";

export interface CaptureUpkeepInputs {
  shellPresent: boolean;
  platform: Platform;
  connected: boolean;
  // True while a command of the screens runs: no capture is started beside it.
  actionPendingRef: React.RefObject<boolean>;
  transportConnected: React.RefObject<boolean>;
}

export function useCaptureUpkeep(phone: PhoneCapture, inputs: CaptureUpkeepInputs): void {
  const { shellPresent, platform, connected, actionPendingRef, transportConnected } = inputs;
  const { capture, prepareMicrophone, startCapture, stopCapture, softResume } = phone;

  useEffect(() => {
    if (!shellPresent || platform !== "ios" || !connected) return;
    const keepAlive = setInterval(async () => {
      const c = capture.current;
      if (c.handle !== null || c.starting || actionPendingRef.current || Date.now() < c.cooldownUntil) return;
      if (await prepareMicrophone()) await startCapture();
    }, TIMING.captureKeepAliveMs);
    const health = setInterval(async () => {
      const c = capture.current;
      if (c.handle !== "native" || c.starting) return;
      try {
        const desired = await invoke("ios_native_capture_desired");
        const active = await invoke("ios_native_capture_active");
        c.healthMisses = desired && !active ? c.healthMisses + 1 : 0;
        if (c.healthMisses >= 2) {
          c.healthMisses = 0;
          await softResume();
        }
      } catch (err) {
        console.warn("capture health check failed", err);
      }
    }, TIMING.captureHealthMs);
    return () => {
      clearInterval(keepAlive);
      clearInterval(health);
    };
  }, [shellPresent, platform, connected, prepareMicrophone, startCapture, softResume]);

  // Leaving the session stops capture.
  useEffect(() => {
    if (platform !== "ios" || connected) return;
    if (capture.current.handle !== null || transportConnected.current) void stopCapture("session_inactive");
  }, [platform, connected, stopCapture]);

  // Visibility: resume when shown, keep the audio session when hidden.
  useEffect(() => {
    if (!shellPresent || platform !== "ios") return;
    const onVisible = () => {
      if (document.visibilityState === "hidden") {
        void invoke("activate_ios_audio_session").catch(logOnly("activate_ios_audio_session"));
      } else void softResume();
    };
    const onShow = () => void softResume();
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener("pageshow", onShow);
    window.addEventListener("focus", onShow);
    return () => {
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("pageshow", onShow);
      window.removeEventListener("focus", onShow);
    };
  }, [shellPresent, platform, softResume]);

  useEffect(() => () => void stopCapture("component_unmount"), [stopCapture]);
}
