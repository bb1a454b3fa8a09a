// The system's virtual camera where the desktop registers one (Windows desktops): its status once
// the pollers start and then while video streams, and the screen's set-up and refresh actions.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../api/bridge";
import type { VirtualCameraStatus } from "../../api/types";
import { backEndText } from "../../i18n/backEndText";
import { TIMING, cameraReady, errorText } from "../statusRules";
import type { Platform } from "../statusRules";
import type { Feedback } from "./support";

export interface VirtualCamera {
  camera: VirtualCameraStatus | null;
  onAkvcamSetup: (progress: (text: string) => void) => Promise<{ ready: boolean; message: string }>;
  onRefreshAkvcamStatus: () => Promise<VirtualCameraStatus>;
}

export function useVirtualCamera(
  { shellPresent, text, setError }: Feedback,
  pollingStarted: boolean,
  platform: Platform,
  videoStreaming: boolean,
): VirtualCamera {
  const [camera, setCamera] = useState<VirtualCameraStatus | null>(null);
  const inFlight = useRef(false);

  const pollCamera = useCallback(async (): Promise<VirtualCameraStatus | null> => {
    if (inFlight.current) return null;
    inFlight.current = true;
    try {
      const status = await invoke("get_virtual_camera_status");
      setCamera(status);
      return status;
    } catch (err) {
      setError(errorText(err, text("desktop.error.akvcamStatusFailed")));
      return null;
    } finally {
      inFlight.current = false;
    }
  }, []);
  useEffect(() => {
    if (!shellPresent || !pollingStarted || platform !== "windows") return;
    void pollCamera();
  }, [shellPresent, pollingStarted, platform, pollCamera]);
  const cameraSupported = camera?.supported !== false;
  useEffect(() => {
    if (!shellPresent || !pollingStarted || platform !== "windows" || !videoStreaming || !cameraSupported) return;
    const id = setInterval(pollCamera, TIMING.cameraPollMs);
    return () => clearInterval(id);
  }, [shellPresent, pollingStarted, platform, videoStreaming, cameraSupported, pollCamera]);

  const onAkvcamSetup = useCallback(async (progress: (text: string) => void) => {
    progress(text("desktop.video.installing"));
    try {
      setCamera(await invoke("ensure_virtual_camera", { name: text("desktop.video.phoneCamera") }));
      const status = await invoke("get_virtual_camera_status");
      setCamera(status);
      const ready = cameraReady(status);
      return {
        ready,
        message: ready
          ? text("desktop.video.setupSuccess")
          : status.issue
            ? backEndText({ message: status.issue, code: status.issueCode, params: status.issueParams })
            : text("desktop.video.setupFailed"),
      };
    } catch (err) {
      return { ready: false, message: errorText(err, text("desktop.video.setupFailed")) };
    }
  }, []);
  const onRefreshAkvcamStatus = useCallback(async () => {
    const status = await invoke("get_virtual_camera_status");
    setCamera(status);
    return status;
  }, []);

  return { camera, onAkvcamSetup, onRefreshAkvcamStatus };
}
