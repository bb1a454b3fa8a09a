// The application controller: every back-end value the screens show and every action they take,
// composed from the hooks in ./hooks, each owning one thing (the session, the audio status,
// the video status and its preview, the virtual camera, the phone's capture, the command runner,
// the automatic connection, the audio settings, the usage events). Pollers run only when a back
// end answers.
import { useCallback, useRef, useState } from "react";
import { inShell } from "../api/bridge";
import type { AppOverview, AudioStatus, CoreSnapshot, VideoStatus, VirtualCameraStatus } from "../api/types";
import type { Translate } from "../i18n/I18nProvider";
import { useAudioSettings } from "./hooks/useAudioSettings";
import { useAudioStatus } from "./hooks/useAudioStatus";
import { useAutoConnect } from "./hooks/useAutoConnect";
import { useCaptureUpkeep } from "./hooks/useCaptureUpkeep";
import { useCommandRunner } from "./hooks/useCommandRunner";
import { useConnectionActions } from "./hooks/useConnectionActions";
import type { ConnectionActions } from "./hooks/useConnectionActions";
import { usePhoneCapture } from "./hooks/usePhoneCapture";
import { usePhoneSessionStart } from "./hooks/usePhoneSessionStart";
import { useSessionPolling } from "./hooks/useSessionPolling";
import { useUsageEvents } from "./hooks/useUsageEvents";
import { useVideoStatus } from "./hooks/useVideoStatus";
import { useVirtualCamera } from "./hooks/useVirtualCamera";
import type { Feedback } from "./hooks/support";
import { isConnected, platformOf, startupSteps } from "./statusRules";
import type { StartupStep } from "./statusRules";

export interface Controller extends ConnectionActions {
  overview: AppOverview | null;
  snapshot: CoreSnapshot | null;
  audio: AudioStatus | null;
  video: VideoStatus | null;
  camera: VirtualCameraStatus | null;
  error: string | null;
  actionPending: boolean;
  previewEnabled: boolean;
  previewReady: boolean;
  previewCanvasRef: React.RefObject<HTMLCanvasElement | null>;
  startupSteps: StartupStep[];
  onRequestPermissions: () => Promise<boolean>;
  onRetryAudio: () => Promise<void>;
  onSetLocalPlaybackEnabled: (enabled: boolean) => Promise<boolean>;
  onSetInputGainPercent: (percent: number) => Promise<boolean>;
  onSetLowLatencyMode: (enabled: boolean) => Promise<boolean>;
  onToggleVideoPreview: () => Promise<void>;
  onSetError: (text: string | null) => void;
  onAkvcamSetup: (progress: (text: string) => void) => Promise<{ ready: boolean; message: string }>;
  onRefreshAkvcamStatus: () => Promise<VirtualCameraStatus>;
  setAudio: (status: AudioStatus | null | undefined) => void;
  startUsage: () => void;
}

export function useController(t: Translate): Controller {
  const shellPresent = inShell();
  const tRef = useRef(t);
  tRef.current = t;
  const text = useCallback((key: string) => tRef.current(key), []);
  const [error, setError] = useState<string | null>(null);
  const feedback: Feedback = { shellPresent, text, setError };

  const session = useSessionPolling(feedback);
  const { overview, snapshot, snapshotRef, setSnapshot, pollingStarted } = session;
  const platform = platformOf(overview?.targetPlatform);
  const platformRef = useRef(platform);
  platformRef.current = platform;

  const { audio, setAudio, transportConnected } = useAudioStatus(feedback, pollingStarted);
  const videoState = useVideoStatus(feedback, pollingStarted);
  const { video } = videoState;
  const videoStreaming = !!video?.streaming;
  const camera = useVirtualCamera(feedback, pollingStarted, platform, videoStreaming);

  const phone = usePhoneCapture(feedback, { platformRef, snapshotRef, setAudio, transportConnected });
  const afterConnectOnPhone = usePhoneSessionStart(snapshotRef, setSnapshot, phone);
  const { runCore, actionPending, actionPendingRef } = useCommandRunner(feedback, { setSnapshot, platformRef, afterConnectOnPhone });
  useAutoConnect({ shellPresent, overview, platform, snapshot, actionPending, runCore });
  const connected = isConnected(snapshot?.session.state);
  useCaptureUpkeep(phone, { shellPresent, platform, connected, actionPendingRef, transportConnected });
  const startUsage = useUsageEvents(overview);

  const audioSettings = useAudioSettings(feedback, setAudio);
  const actions = useConnectionActions(runCore, phone.stopCapture);

  return {
    overview,
    snapshot,
    audio,
    video,
    camera: camera.camera,
    error,
    actionPending,
    previewEnabled: videoState.previewEnabled,
    previewReady: videoState.previewReady,
    previewCanvasRef: videoState.previewCanvasRef,
    startupSteps: startupSteps({
      platform,
      hasOverview: !!overview,
      hasSnapshot: !!snapshot,
      hasAudio: !!audio,
      hasCamera: !!camera.camera,
    }),
    ...actions,
    onRequestPermissions: phone.prepareMicrophone,
    onRetryAudio: async () => {
      if (await phone.prepareMicrophone()) await phone.startCapture();
    },
    ...audioSettings,
    onToggleVideoPreview: videoState.onToggleVideoPreview,
    onSetError: setError,
    onAkvcamSetup: camera.onAkvcamSetup,
    onRefreshAkvcamStatus: camera.onRefreshAkvcamStatus,
    setAudio,
    startUsage,
  };
}
