// The application controller: owns every back-end value the screens show, polls them on fixed
// timers (only when a back end answers), runs the screens' commands through one wrapper, and on
// a phone keeps the microphone capture going.
import { useCallback, useEffect, useRef, useState } from "react";
import { inShell, invoke, invokeBytes } from "../api/bridge";
import { APPROVAL_WAIT_ON_PHONE_MS, mayAwaitDesktopApproval } from "../api/pairing";
import type {
  AppOverview,
  AudioStatus,
  CoreSnapshot,
  VideoStatus,
  VirtualCameraStatus,
} from "../api/types";
import type { Translate } from "../i18n/I18nProvider";
import { backEndText } from "../i18n/backEndText";
import { startUsageEvents } from "../analytics";
import { privacyAccepted } from "./privacy";
import {
  TIMING,
  audioPollPeriod,
  cameraReady,
  errorText,
  isConnected,
  isSeveralDesktops,
  platformOf,
  previewSequence,
  startupSteps,
} from "./rules";
import type { StartupStep } from "./rules";

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const logOnly = (what: string) => (err: unknown) => console.warn(`${what} failed`, err);
// The start, the snapshot poll and the command wrapper show an error object's message only;
// anything else a back end throws gives their fallback (narrower than `errorText`).
const errorMessage = (err: unknown, fallback: string) => (err instanceof Error && err.message ? err.message : fallback);

const CONNECT_COMMANDS = new Set([
  "start_auto_connect",
  "connect_to_candidate",
  "connect_with_pairing_code",
  "connect_with_qr_uri",
]);

export interface Controller {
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
  onAutoConnect: () => Promise<void>;
  // With a code, the code goes to that desktop only (after a pairing by code met several).
  onConnectCandidate: (deviceId: string, code?: string) => Promise<void>;
  onPairingCodeSubmit: (code: string) => Promise<void>;
  // The code typed while more than one desktop was in sight, until the user picks one.
  codeAwaitingDesktop: string | null;
  onCancelDesktopPick: () => void;
  onQrScanned: (text: string) => Promise<void>;
  onToggleMute: () => Promise<void>;
  onDisconnect: () => Promise<void>;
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
  const text = (key: string) => tRef.current(key);

  const [overview, setOverview] = useState<AppOverview | null>(null);
  const [snapshot, setSnapshotState] = useState<CoreSnapshot | null>(null);
  const snapshotRef = useRef<CoreSnapshot | null>(null); // the newest value between renders
  const [audio, setAudioState] = useState<AudioStatus | null>(null);
  const [video, setVideo] = useState<VideoStatus | null>(null);
  const [camera, setCamera] = useState<VirtualCameraStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [actionPending, setActionPending] = useState(false);
  const [codeAwaitingDesktop, setCodeAwaitingDesktop] = useState<string | null>(null);
  const actionPendingRef = useRef(false);
  const [previewEnabled, setPreviewEnabled] = useState(true);
  const [previewReady, setPreviewReady] = useState(false);
  const [pollingStarted, setPollingStarted] = useState(false);
  const previewCanvasRef = useRef<HTMLCanvasElement | null>(null);
  const preview = useRef({ generation: 0, sequence: null as bigint | null, inFlight: false });
  const cameraInFlight = useRef(false);
  const capture = useRef({
    handle: null as "native" | null,
    starting: false,
    cooldownUntil: 0,
    transportConnected: false,
    healthMisses: 0,
  });

  const platform = platformOf(overview?.targetPlatform);
  const platformRef = useRef(platform);
  platformRef.current = platform;

  const setSnapshot = useCallback((s: CoreSnapshot) => {
    snapshotRef.current = s;
    setSnapshotState(s);
  }, []);
  // Only a status record is stored: some capture commands answer null.
  const setAudio = useCallback((s: AudioStatus | null | undefined) => {
    if (!s || typeof s !== "object") return;
    capture.current.transportConnected = !!s.transportConnected;
    setAudioState(s);
  }, []);

  // --- start ---
  useEffect(() => {
    if (!shellPresent) return;
    let cancelled = false;
    (async () => {
      try {
        const o = await invoke<AppOverview>("app_overview");
        if (cancelled) return;
        setOverview(o);
        const s = await invoke<CoreSnapshot>("get_core_snapshot");
        if (cancelled) return;
        setSnapshot(s);
        setError(null);
      } catch (err) {
        if (!cancelled) setError(errorMessage(err, text("desktop.error.backendUnavailable")));
      }
    })();
    const timer = setTimeout(() => setPollingStarted(true), TIMING.statusPollDelayMs);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [shellPresent]);

  // --- 1: snapshot poll ---
  useEffect(() => {
    if (!shellPresent) return;
    const id = setInterval(() => {
      invoke<CoreSnapshot>("poll_core_snapshot")
        .then(setSnapshot)
        .catch((err) => setError(errorMessage(err, text("desktop.error.snapshotPolling"))));
    }, TIMING.snapshotPollMs);
    return () => clearInterval(id);
  }, [shellPresent]);

  // --- 2: audio status poll, faster while streaming ---
  const pollAudio = useCallback(
    () =>
      invoke<AudioStatus>("get_audio_status")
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

  const resetPreview = useCallback(() => {
    preview.current.generation += 1;
    preview.current.sequence = null;
    setPreviewReady(false);
    const canvas = previewCanvasRef.current;
    canvas?.getContext("2d")?.clearRect(0, 0, canvas.width, canvas.height);
  }, []);

  // --- 3: video status poll ---
  useEffect(() => {
    if (!shellPresent || !pollingStarted) return;
    const tick = () =>
      invoke<VideoStatus>("get_video_status")
        .then((v) => {
          setVideo(v);
          if (!v.streaming) resetPreview();
        })
        .catch((err) => setError(errorText(err, text("desktop.error.videoStatusFailed"))));
    tick();
    const id = setInterval(tick, TIMING.videoPollMs);
    return () => clearInterval(id);
  }, [shellPresent, pollingStarted]);

  // --- 4: preview frames while video streams and the preview is on ---
  const fetchPreviewFrame = useCallback(async () => {
    const state = preview.current;
    if (state.inFlight) return;
    state.inFlight = true;
    const generation = state.generation;
    try {
      const after = state.sequence === null ? null : Number(state.sequence);
      const bytes = await invokeBytes("get_video_preview", { afterSequence: after });
      const sequence = previewSequence(bytes);
      if (sequence === null || generation !== state.generation) return;
      const bitmap = await createImageBitmap(new Blob([bytes.slice(8)], { type: "image/jpeg" }), {
        imageOrientation: "from-image",
      });
      if (generation !== state.generation) {
        bitmap.close();
        return;
      }
      const canvas = previewCanvasRef.current;
      if (canvas) {
        if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
          canvas.width = bitmap.width;
          canvas.height = bitmap.height;
        }
        canvas.getContext("2d", { alpha: false })?.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      }
      bitmap.close();
      state.sequence = sequence;
      setPreviewReady(true);
    } catch (err) {
      setError(errorText(err, text("desktop.error.videoPreviewFailed")));
    } finally {
      state.inFlight = false;
    }
  }, []);
  const videoStreaming = !!video?.streaming;
  useEffect(() => {
    if (!shellPresent || !videoStreaming || !previewEnabled) return;
    const id = setInterval(fetchPreviewFrame, TIMING.previewPollMs);
    return () => clearInterval(id);
  }, [shellPresent, videoStreaming, previewEnabled, fetchPreviewFrame]);

  // --- 5: virtual camera status (Windows desktops) ---
  const pollCamera = useCallback(async (): Promise<VirtualCameraStatus | null> => {
    if (cameraInFlight.current) return null;
    cameraInFlight.current = true;
    try {
      const status = await invoke<VirtualCameraStatus>("get_virtual_camera_status");
      setCamera(status);
      return status;
    } catch (err) {
      setError(errorText(err, text("desktop.error.akvcamStatusFailed")));
      return null;
    } finally {
      cameraInFlight.current = false;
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

  // --- phone capture (iOS platform, including a Linux phone in browser mode) ---
  const prepareMicrophone = useCallback(async (): Promise<boolean> => {
    if (!privacyAccepted()) return false;
    if (platformRef.current !== "ios") return true;
    await invoke("activate_ios_audio_session").catch(logOnly("activate_ios_audio_session"));
    try {
      const granted = await invoke<boolean>("request_ios_microphone_permission");
      if (granted) {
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
          await invoke("activate_ios_audio_session").catch(logOnly("activate_ios_audio_session"));
        }
        try {
          if (!c.transportConnected) {
            const status = await invoke<AudioStatus>("start_audio_stream", {
              payload: { sampleRate: 48000, channels: 1, frameSize: 480 },
            });
            setAudio(status);
            if (!status.transportConnected) throw new Error("audio transport not connected");
          }
          try {
            setAudio(await invoke<AudioStatus>("start_ios_native_capture", { sampleRate: 48000 }));
          } catch {
            await invoke("stop_ios_native_capture").catch(logOnly("stop_ios_native_capture"));
            await invoke("activate_ios_audio_session").catch(logOnly("activate_ios_audio_session"));
            setAudio(await invoke<AudioStatus>("start_ios_native_capture", { sampleRate: 48000 }));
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
      await invoke("stop_ios_native_capture").catch(logOnly("stop_ios_native_capture"));
      setError(errorText(lastFailure, text("mobile.error.captureFailed")));
      return false;
    } finally {
      c.starting = false;
    }
  }, [setAudio]);

  const stopCapture = useCallback(
    async (reason?: string) => {
      const c = capture.current;
      const hadCapture = c.handle !== null || c.transportConnected;
      c.handle = null;
      if (!inShell()) return;
      const ios = platformRef.current === "ios";
      if (ios) await invoke("stop_ios_native_capture").catch(logOnly("stop_ios_native_capture"));
      if (hadCapture) {
        try {
          setAudio(await invoke<AudioStatus>("stop_audio_stream", reason ? { payload: { reason } } : {}));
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
    await invoke("activate_ios_audio_session").catch(logOnly("activate_ios_audio_session"));
    try {
      if (await invoke<boolean>("resume_ios_native_capture")) return;
      if (!(await invoke<boolean>("ios_native_capture_desired"))) return;
      await invoke("stop_ios_native_capture");
      setAudio(await invoke<AudioStatus>("start_ios_native_capture", { sampleRate: 48000 }));
    } catch (err) {
      console.warn("soft resume failed", err);
    }
  }, [setAudio]);

  const phoneSessionStart = useCallback(async () => {
    const started = Date.now();
    let deadline = started + TIMING.sessionWaitLimitMs;
    let s = snapshotRef.current;
    const settled = (x: CoreSnapshot | null) =>
      !!x && (["connected", "muted", "idle", "error"].includes(x.session.state) || !!x.session.lastError);
    for (;;) {
      // A request without the code may be held while the desktop's user decides (30 s there):
      // once seen held, it is given that long at least, also after the answer came.
      if (mayAwaitDesktopApproval(s)) deadline = Math.max(deadline, started + APPROVAL_WAIT_ON_PHONE_MS);
      if (settled(s) || Date.now() >= deadline) break;
      await sleep(TIMING.sessionWaitPollMs);
      try {
        s = await invoke<CoreSnapshot>("poll_core_snapshot");
        setSnapshot(s);
      } catch (err) {
        console.warn("poll while waiting for the session failed", err);
      }
    }
    if (!s || !isConnected(s.session.state)) return;
    if (!(await prepareMicrophone())) return;
    if (!(await startCapture())) {
      await sleep(TIMING.captureSecondTryMs);
      await startCapture();
    }
  }, [prepareMicrophone, startCapture, setSnapshot]);

  // --- the command wrapper ---
  // `handled` may take an error over (true): it is then not shown as the screen's error.
  const runCore = useCallback(
    async (command: string, args?: object, handled?: (message: string) => boolean) => {
      if (!inShell()) {
        setError(text("desktop.error.backendUnavailable"));
        return;
      }
      actionPendingRef.current = true;
      setActionPending(true);
      let connected = false;
      try {
        setSnapshot(await invoke<CoreSnapshot>(command, args));
        setError(null);
        connected = CONNECT_COMMANDS.has(command);
      } catch (err) {
        const message = errorMessage(err, text("desktop.error.coreCommandFailed"));
        setError(handled?.(message) ? null : message);
      } finally {
        actionPendingRef.current = false;
        setActionPending(false);
      }
      if (connected && platformRef.current === "ios") await phoneSessionStart();
    },
    [phoneSessionStart, setSnapshot],
  );

  // --- 6: connect to the first candidate found while discovering (not on iOS) ---
  const sessionState = snapshot?.session.state;
  const candidateCount = snapshot?.discovery.candidates.length ?? 0;
  useEffect(() => {
    if (!shellPresent || !overview || platform === "ios") return;
    if (sessionState !== "discovering" || candidateCount === 0 || actionPending) return;
    const id = setTimeout(() => void runCore("connect_first_candidate"), TIMING.autoConnectDelayMs);
    return () => clearTimeout(id);
  }, [shellPresent, overview, platform, sessionState, candidateCount, actionPending, runCore]);

  // --- phone: keep capture alive while connected ---
  const connected = isConnected(sessionState);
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
        const desired = await invoke<boolean>("ios_native_capture_desired");
        const active = await invoke<boolean>("ios_native_capture_active");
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
    const c = capture.current;
    if (c.handle !== null || c.transportConnected) void stopCapture("session_inactive");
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

  // --- usage events, once the overview is known ---
  const startUsage = useCallback(() => {
    void startUsageEvents(overview, privacyAccepted());
  }, [overview]);
  useEffect(() => startUsage(), [startUsage]);

  // --- desktop actions: audio settings answer the new audio status ---
  const applyAudioSetting = useCallback(
    async (command: string, args: object, failureKey: string) => {
      if (!inShell()) {
        setError(text("desktop.error.backendUnavailable"));
        return false;
      }
      try {
        setAudio(await invoke<AudioStatus>(command, args));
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
    (enabled: boolean) => applyAudioSetting("set_local_playback_enabled", { enabled }, "desktop.error.localPlaybackUpdate"),
    [applyAudioSetting],
  );
  const onSetInputGainPercent = useCallback(
    (percent: number) => applyAudioSetting("set_input_gain_percent", { percent }, "desktop.error.inputGainUpdate"),
    [applyAudioSetting],
  );
  const onSetLowLatencyMode = useCallback(
    (enabled: boolean) => applyAudioSetting("set_low_latency_mode", { enabled }, "desktop.error.lowLatencyUpdate"),
    [applyAudioSetting],
  );

  const onToggleVideoPreview = useCallback(async () => {
    const next = !previewEnabled;
    if (!next) resetPreview();
    try {
      await invoke("set_video_preview_enabled", { enabled: next });
      setPreviewEnabled(next);
    } catch (err) {
      setError(errorText(err, text("desktop.error.videoPreviewFailed")));
    }
  }, [previewEnabled, resetPreview]);

  const onAkvcamSetup = useCallback(
    async (progress: (text: string) => void) => {
      progress(text("desktop.video.installing"));
      try {
        setCamera(await invoke<VirtualCameraStatus>("ensure_virtual_camera", { name: text("desktop.video.phoneCamera") }));
        const status = await invoke<VirtualCameraStatus>("get_virtual_camera_status");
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
    },
    [],
  );
  const onRefreshAkvcamStatus = useCallback(async () => {
    const status = await invoke<VirtualCameraStatus>("get_virtual_camera_status");
    setCamera(status);
    return status;
  }, []);

  return {
    overview,
    snapshot,
    audio,
    video,
    camera,
    error,
    actionPending,
    previewEnabled,
    previewReady,
    previewCanvasRef,
    startupSteps: startupSteps({
      platform,
      hasOverview: !!overview,
      hasSnapshot: !!snapshot,
      hasAudio: !!audio,
      hasCamera: !!camera,
    }),
    onAutoConnect: () => runCore("start_auto_connect"),
    onConnectCandidate: (deviceId, code) => {
      setCodeAwaitingDesktop(null);
      return runCore("connect_to_candidate", code === undefined ? { deviceId } : { deviceId, code });
    },
    onPairingCodeSubmit: (code) => {
      setCodeAwaitingDesktop(null);
      return runCore("connect_with_pairing_code", { code }, (message) => {
        if (!isSeveralDesktops(message)) return false;
        setCodeAwaitingDesktop(code);
        return true;
      });
    },
    codeAwaitingDesktop,
    onCancelDesktopPick: () => setCodeAwaitingDesktop(null),
    onQrScanned: (uri) => runCore("connect_with_qr_uri", { uri }),
    onToggleMute: () => runCore("toggle_mute"),
    onDisconnect: async () => {
      await stopCapture("manual_disconnect");
      await runCore("disconnect_session");
    },
    onRequestPermissions: prepareMicrophone,
    onRetryAudio: async () => {
      if (await prepareMicrophone()) await startCapture();
    },
    onSetLocalPlaybackEnabled,
    onSetInputGainPercent,
    onSetLowLatencyMode,
    onToggleVideoPreview,
    onSetError: setError,
    onAkvcamSetup,
    onRefreshAkvcamStatus,
    setAudio,
    startUsage,
  };
}
