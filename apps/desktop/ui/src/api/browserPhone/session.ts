// The browser phone's back end: answers the commands the phone screen and the controller invoke
// (as the native phone's back end does) from a session it keeps itself over one WebSocket to the
// desktop that served the page. Text messages are control envelopes, binary messages whole audio
// or video frames. What a browser cannot do natively is answered from here: the serving desktop
// is the one candidate, and capture is the browser's (the MediaPort).
import { fragmentWithout } from "../fragment";
import type { AudioStatus, CoreSnapshot, DevicePlatform, DeviceInfo, DiscoveryCandidate, ErrorPayload, SessionState, VideoStatus } from "../types";
import { browserDevice, decodeEnvelope, encodeEnvelope } from "./envelope";
import type { PeerBody } from "./envelope";
import { BLOCK_SAMPLES, STREAM_RATE, VIDEO_HEIGHT, VIDEO_WIDTH, encodeAudioFrame, encodeVideoFrame, peakOf } from "./frames";

// Texts this back end puts into errors; the phone screen maps them to catalogue texts.
export const TEXTS = {
  codeNeeded: "Enter the pairing code the desktop shows.",
  microphoneRefused: "Microphone access was refused.",
  connectionLost: "Connection lost, retrying.",
  lockedOut: "Too many wrong codes: this phone is locked out for a minute.",
  notConnected: "No session is connected.",
  cameraUnavailable: "The camera could not be started.",
  audioHeld: "The browser is holding the microphone's audio back.",
} as const;
export const CONNECTION_LOST_DETAIL = "connection_lost";
export const LOCKED_OUT_DETAIL = "locked out";

// The desktop refuses an address for 60 s after 5 wrong codes within 60 s; its refusal then reads
// like a wrong code, so the phone counts its own wrong codes to say which it is.
const WRONG_CODES_BEFORE_LOCKOUT = 5;
const WRONG_CODE_WINDOW_MS = 60000;
const RETRY_DELAYS_MS = [500, 1000, 2000, 4000, 8000];
// A camera frame is sent only while less than this waits in the socket's send buffer.
export const VIDEO_BUFFER_LIMIT = 256 * 1024;
// Audio is dropped past this backlog: a growing queue is only latency.
const AUDIO_BUFFER_LIMIT = 1024 * 1024;
const DEVICE_ID_KEY = "voxtrel.browserPhone.deviceId";
const CODE_KEY = "voxtrel.browserPhone.code";

export interface SocketLike {
  readonly readyState: number; // 0 connecting, 1 open, 2 closing, 3 closed
  readonly bufferedAmount: number;
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code?: number; reason?: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string | Uint8Array): void;
  close(code?: number, reason?: string): void;
}

export type Facing = "off" | "user" | "environment";

export interface MediaPort {
  // Asks for the microphone (from a user gesture where the browser wants one); rejects when refused.
  requestMicrophone(): Promise<void>;
  // Starts (or resumes) delivering 10 ms blocks of 480 samples at 48,000 Hz.
  startAudio(onBlock: (samples: Int16Array) => void): Promise<void>;
  // Stops delivering blocks; `release` also lets go of the microphone.
  stopAudio(release: boolean): void;
  audioRunning(): boolean;
  // Blocks have been wanted for a while and the browser still does not run the audio; the next
  // requestMicrophone (the user's retry) starts capture afresh.
  audioHeld(): boolean;
  cameraAvailable(): boolean;
  // Starts the camera; `onFrame` gets JPEG images of 540 × 960 whenever `wanted()` says so.
  startCamera(facing: Exclude<Facing, "off">, onFrame: (jpeg: Uint8Array) => void, wanted: () => boolean): Promise<void>;
  stopCamera(): void;
}

export interface PhoneDeps {
  createSocket(url: string): SocketLike;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  location: { host: string; hostname: string; hash: string; pathname: string; search: string };
  replaceUrl(url: string): void;
  storage: { getItem(k: string): string | null; setItem(k: string, v: string): void; removeItem(k: string): void } | null;
  userAgent: string;
  media: MediaPort;
  openUrl?(url: string): void;
  version?: string;
}

export type PhoneEvent = { kind: "resumed" } | { kind: "changed" };

export class PhoneCommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CommandError";
  }
}

function platformOfAgent(ua: string): string {
  if (/android/i.test(ua)) return "android";
  if (/iphone|ipad|ipod/i.test(ua)) return "ios";
  return "unknown";
}

function randomId(): string {
  const bytes = new Uint8Array(8);
  if (globalThis.crypto?.getRandomValues) globalThis.crypto.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Reads "#code=NNNNNN" from the fragment and removes it from the address (other parts stay).
export function takeFragmentCode(deps: Pick<PhoneDeps, "location" | "replaceUrl">): string | null {
  const { hash, pathname, search } = deps.location;
  const match = /(?:^#|&)code=([^&]*)/.exec(hash);
  if (!match) return null;
  try {
    deps.replaceUrl(pathname + search + fragmentWithout(hash, "code"));
  } catch {
    /* no history to rewrite */
  }
  const code = decodeURIComponent(match[1]).replace(/\D/g, "");
  return code === "" ? null : code;
}

const DESKTOP_PLATFORMS: readonly DevicePlatform[] = ["linux", "macos", "windows", "unknown"];
const DESKTOP_NAME_MAX = 128;

// The name and platform of a desktop's announcement, or null when it describes no desktop we
// can show (a name that is blank or too long, a platform a desktop does not run).
export function desktopDescription(body: PeerBody): { deviceName: string; platform: DevicePlatform } | null {
  const device = (body as { device?: unknown }).device;
  if (device === null || typeof device !== "object") return null;
  const { deviceName, platform, role } = device as { deviceName?: unknown; platform?: unknown; role?: unknown };
  if (role !== "desktop" || typeof deviceName !== "string" || typeof platform !== "string") return null;
  const name = deviceName.trim();
  if (name === "" || name.length > DESKTOP_NAME_MAX) return null;
  const known = DESKTOP_PLATFORMS.find((p) => p === platform);
  return known ? { deviceName: name, platform: known } : null;
}

export class BrowserPhone {
  private state: SessionState = "idle";
  private sessionId: string | null = null;
  private muted = false;
  private lastError: ErrorPayload | null = null;
  private method: string | null = null;
  // Who the desktop said it is once paired; until then it is known by its address only.
  private desktopSaid: { deviceName: string; platform: DevicePlatform } | null = null;
  private code: string | null;
  private socket: SocketLike | null = null;
  private wanted = false; // the user wants a session: an unexpected close retries
  private everConnected = false; // since the last connect: a retry that reaches connected resumes
  private retryTimer: unknown = null;
  private retries = 0;
  private wrongCodesAt: number[] = [];
  private readonly deviceId: string;
  private readonly listeners = new Set<(e: PhoneEvent) => void>();
  // audio
  private audioOpen = false; // audio_stream_start sent on this connection
  private captureWanted = false;
  private sequence = 0;
  private framesSent = 0;
  private peak = 0;
  private audioError: string | null = null;
  // video
  private facing: Facing = "off";
  private videoAnnounced = false;
  private videoSequence = 0;
  private videoFramesSent = 0;

  constructor(private readonly deps: PhoneDeps) {
    this.code = takeFragmentCode(deps) ?? deps.storage?.getItem(CODE_KEY) ?? null;
    this.rememberCode();
    let id = deps.storage?.getItem(DEVICE_ID_KEY) ?? null;
    if (!id) {
      id = `browser-${randomId()}`;
      deps.storage?.setItem(DEVICE_ID_KEY, id);
    }
    this.deviceId = id;
  }

  // --- what the page's own screens may ask besides the commands ---
  hasCode(): boolean {
    return this.code !== null;
  }
  subscribe(listener: (e: PhoneEvent) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  // The page came back into view or the network changed: a session that is wanted and has no
  // open socket tries at once instead of waiting for its timer.
  wake(): void {
    if (!this.wanted) return;
    const s = this.socket;
    if (s && (s.readyState === 0 || s.readyState === 1)) return;
    this.cancelRetry();
    this.open();
  }

  private emit(e: PhoneEvent) {
    for (const l of this.listeners) l(e);
  }
  private rememberCode() {
    const storage = this.deps.storage;
    if (!storage) return;
    try {
      if (this.code) storage.setItem(CODE_KEY, this.code);
      else storage.removeItem(CODE_KEY);
    } catch {
      /* storage off: the code lives in this page only */
    }
  }

  private desktop(): DiscoveryCandidate {
    const host = this.deps.location.hostname;
    return {
      device: {
        deviceId: `desktop@${host}`,
        deviceName: this.desktopSaid?.deviceName ?? `Desktop (${host})`,
        role: "desktop",
        platform: this.desktopSaid?.platform ?? "unknown",
        appVersion: "0.1.0",
        protocolVersion: "0.1.0",
        locale: null,
        capabilities: ["pairing_code", "audio_receive", "video_receive", "virtual_microphone", "mute_control"],
      },
      network: { kind: "lan_wifi", name: null, ipv4: host },
      services: null,
      sessionState: "idle",
      availableMethods: ["pairing_code"],
      lastSeenMs: this.deps.now(),
    };
  }

  snapshot(): CoreSnapshot {
    const local = this.localDevice();
    const desktop = this.desktop();
    return {
      localDevice: local,
      discovery: { localDevice: local, candidates: [desktop] },
      session: {
        state: this.state,
        selectedDeviceId: this.method ? desktop.device.deviceId : null,
        sessionId: this.sessionId,
        method: this.method,
        muted: this.muted,
        lastError: this.lastError,
      },
    };
  }

  private localDevice(): DeviceInfo {
    const p = platformOfAgent(this.deps.userAgent);
    const name = p === "android" ? "Android browser" : p === "ios" ? "iPhone browser" : "Phone browser";
    return browserDevice(this.deviceId, name, p);
  }

  private connected(): boolean {
    return this.state === "connected" || this.state === "muted";
  }
  private socketOpen(): boolean {
    return this.socket !== null && this.socket.readyState === 1;
  }

  private send(body: PeerBody): boolean {
    if (!this.socketOpen()) return false;
    try {
      this.socket!.send(encodeEnvelope(this.deps.now(), body));
      return true;
    } catch {
      return false;
    }
  }

  // --- the session ---
  private connect(code: string | null): CoreSnapshot {
    if (code !== null) {
      this.code = code;
      this.rememberCode();
    }
    if (this.code === null) {
      this.state = "idle";
      this.lastError = null;
      throw new PhoneCommandError(TEXTS.codeNeeded);
    }
    this.wanted = true;
    this.everConnected = false;
    this.retries = 0;
    this.method = "pairing_code";
    this.lastError = null;
    this.cancelRetry();
    this.drop();
    this.open();
    return this.snapshot();
  }

  private open() {
    this.state = this.everConnected ? "reconnecting" : "pairing";
    this.sessionId = null;
    let socket: SocketLike;
    try {
      socket = this.deps.createSocket(`wss://${this.deps.location.host}/ws`);
    } catch {
      this.lost();
      return;
    }
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket || this.code === null) return;
      this.send({ type: "pairing_request", method: "pairing_code", device: this.localDevice(), code: this.code });
    };
    socket.onmessage = (ev) => {
      if (this.socket !== socket || typeof ev.data !== "string") return;
      const envelope = decodeEnvelope(ev.data);
      if (envelope) this.apply(envelope.body);
    };
    socket.onerror = () => {};
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.audioOpen = false;
      this.videoAnnounced = false;
      this.lost();
    };
    this.emit({ kind: "changed" });
  }

  // The socket went away (or never opened) while the user wants a session: say so and retry.
  private lost() {
    if (!this.wanted) return;
    this.state = this.everConnected || this.state === "pairing" ? "reconnecting" : this.state;
    this.sessionId = null;
    this.lastError = { code: "network_unavailable", message: TEXTS.connectionLost, retryable: true, detail: CONNECTION_LOST_DETAIL };
    const delay = RETRY_DELAYS_MS[Math.min(this.retries, RETRY_DELAYS_MS.length - 1)];
    this.retries += 1;
    this.cancelRetry();
    this.retryTimer = this.deps.setTimeout(() => {
      this.retryTimer = null;
      if (this.wanted) this.open();
    }, delay);
    this.emit({ kind: "changed" });
  }

  private cancelRetry() {
    if (this.retryTimer !== null) this.deps.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  // Closes the socket on purpose (no retry comes of it).
  private drop() {
    const s = this.socket;
    this.socket = null;
    this.audioOpen = false;
    this.videoAnnounced = false;
    if (s) {
      try {
        s.close(1000, "");
      } catch {
        /* already closed */
      }
    }
  }

  private apply(body: PeerBody) {
    switch (body.type) {
      case "pairing_decision": {
        const b = body as Extract<PeerBody, { type: "pairing_decision" }>;
        if (this.state !== "pairing" && this.state !== "reconnecting") return;
        if (b.accepted && b.session_id) {
          this.sessionId = b.session_id;
          this.lastError = null;
          this.state = "connecting";
        } else {
          this.refused(b.error);
        }
        break;
      }
      case "connection_state_changed": {
        const b = body as Extract<PeerBody, { type: "connection_state_changed" }>;
        if (b.session_id !== this.sessionId) return;
        this.state = b.state === "connected" && this.muted ? "muted" : b.state;
        if (this.connected()) this.established();
        break;
      }
      case "mute_changed": {
        const b = body as Extract<PeerBody, { type: "mute_changed" }>;
        if (b.session_id !== this.sessionId) return;
        this.muted = b.muted;
        this.state = b.muted ? "muted" : "connected";
        break;
      }
      case "disconnect": {
        const b = body as Extract<PeerBody, { type: "disconnect" }>;
        if (b.session_id !== this.sessionId) return;
        this.ended("disconnected", null);
        break;
      }
      case "discovery_announcement": {
        const said = desktopDescription(body);
        if (!said) return;
        this.desktopSaid = said;
        break;
      }
      case "error": {
        const b = body as Extract<PeerBody, { type: "error" }>;
        if (b.session_id && b.session_id !== this.sessionId) return;
        this.ended("error", b.error);
        break;
      }
      default:
        return; // other messages change nothing on the phone
    }
    this.emit({ kind: "changed" });
  }

  private established() {
    const resumed = this.everConnected;
    this.everConnected = true;
    this.retries = 0;
    this.lastError = null;
    if (this.muted) this.send({ type: "mute_changed", session_id: this.sessionId!, muted: true });
    if (this.captureWanted) this.openAudio();
    if (this.facing !== "off") this.announceVideo();
    if (resumed) this.emit({ kind: "resumed" });
  }

  private refused(error: ErrorPayload | null) {
    const payload: ErrorPayload = error ?? { code: "pairing_rejected", message: "Pairing was rejected by peer.", retryable: true, detail: null };
    let shown = payload;
    if (payload.code === "invalid_pairing_code") {
      const now = this.deps.now();
      this.wrongCodesAt = this.wrongCodesAt.filter((at) => now - at < WRONG_CODE_WINDOW_MS);
      this.wrongCodesAt.push(now);
      if (payload.detail === LOCKED_OUT_DETAIL || this.wrongCodesAt.length >= WRONG_CODES_BEFORE_LOCKOUT)
        shown = { ...payload, message: TEXTS.lockedOut, detail: LOCKED_OUT_DETAIL };
      // A refused code is spent: the next connect asks for one.
      this.code = null;
      this.rememberCode();
    }
    this.ended("error", shown);
  }

  private ended(state: SessionState, error: ErrorPayload | null) {
    this.wanted = false;
    this.cancelRetry();
    this.drop();
    this.state = state;
    this.sessionId = null;
    this.muted = false;
    this.lastError = error;
    this.stopCamera();
  }

  private disconnect(): CoreSnapshot {
    const id = this.sessionId;
    if (id) {
      this.send({ type: "audio_stream_stop", session_id: id, reason: "manual_disconnect" });
      this.send({ type: "disconnect", session_id: id, reason: "manual_disconnect" });
    }
    const wasLive = this.wanted || id !== null;
    this.captureWanted = false;
    this.deps.media.stopAudio(true);
    this.ended(wasLive ? "disconnected" : this.state, null);
    this.emit({ kind: "changed" });
    return this.snapshot();
  }

  private toggleMute(): CoreSnapshot {
    if (!this.connected() || !this.sessionId) throw new PhoneCommandError(TEXTS.notConnected);
    this.muted = !this.muted;
    this.state = this.muted ? "muted" : "connected";
    this.send({ type: "mute_changed", session_id: this.sessionId, muted: this.muted });
    this.emit({ kind: "changed" });
    return this.snapshot();
  }

  // --- audio ---
  private openAudio() {
    if (!this.sessionId || !this.connected()) return;
    this.audioOpen = this.send({
      type: "audio_stream_start",
      session_id: this.sessionId,
      audio: { codec: "pcm16le", sampleRate: STREAM_RATE, channels: 1, frameSize: BLOCK_SAMPLES },
    });
  }

  // One captured block: the native phone's semantics: every block gets the next sequence number
  // and the capture time; muted, it goes out as silence.
  onBlock(samples: Int16Array) {
    this.sequence += 1;
    const block = this.muted ? new Int16Array(samples.length) : samples;
    this.peak = peakOf(block);
    if (!this.audioOpen || !this.socketOpen() || !this.connected()) return;
    if (this.socket!.bufferedAmount > AUDIO_BUFFER_LIMIT) return;
    try {
      this.socket!.send(encodeAudioFrame({ sequence: this.sequence, timestampMs: this.deps.now(), peak: this.peak, samples: block }));
      this.framesSent += 1;
    } catch {
      /* the close event follows */
    }
  }

  audioStatus(): AudioStatus {
    const transport = this.audioOpen && this.socketOpen();
    return {
      transportConnected: transport,
      streaming: transport && this.deps.media.audioRunning(),
      framesSent: this.framesSent,
      framesReceived: 0,
      lastPeakLevel: this.deps.media.audioRunning() ? this.peak : 0,
      spectrumBands: [],
      lastError: this.audioError ?? (this.captureWanted && this.deps.media.audioHeld() ? TEXTS.audioHeld : null),
      virtualDeviceName: null,
      virtualDriverReady: false,
      virtualDriverIssue: null,
      estimatedLatencyMs: 0,
      playbackTargetLatencyMs: 0,
      localPlaybackEnabled: false,
      localPlaybackActive: false,
      inputGainPercent: 100,
      lowLatencyMode: false,
      targetBufferMs: 0,
      driftPpm: 0,
    };
  }

  private async requestMicrophone(): Promise<boolean> {
    try {
      await this.deps.media.requestMicrophone();
      this.audioError = null;
      return true;
    } catch {
      this.audioError = TEXTS.microphoneRefused;
      throw new PhoneCommandError(TEXTS.microphoneRefused);
    }
  }

  private async startCapture(): Promise<AudioStatus> {
    this.captureWanted = true;
    await this.requestMicrophone();
    await this.deps.media.startAudio((samples) => this.onBlock(samples));
    return this.audioStatus();
  }

  private stopAudioStream(reason: string | null): AudioStatus {
    if (this.audioOpen && this.sessionId) this.send({ type: "audio_stream_stop", session_id: this.sessionId, reason });
    this.audioOpen = false;
    return this.audioStatus();
  }

  // --- video ---
  private announceVideo() {
    if (!this.sessionId || !this.connected()) return;
    this.videoAnnounced = this.send({
      type: "video_stream_start",
      session_id: this.sessionId,
      video: { codec: "mjpeg", width: VIDEO_WIDTH, height: VIDEO_HEIGHT, frameRate: 30 },
    });
  }

  videoWanted(): boolean {
    return this.videoAnnounced && this.socketOpen() && this.connected() && this.socket!.bufferedAmount < VIDEO_BUFFER_LIMIT;
  }

  onJpeg(jpeg: Uint8Array) {
    if (!this.videoWanted()) return;
    this.videoSequence += 1;
    try {
      this.socket!.send(
        encodeVideoFrame({ sequence: this.videoSequence, timestampMs: this.deps.now(), width: VIDEO_WIDTH, height: VIDEO_HEIGHT, jpeg }),
      );
      this.videoFramesSent += 1;
    } catch {
      /* the close event follows */
    }
  }

  private async setCamera(facing: Facing): Promise<{ available: boolean; facing: Facing }> {
    if (facing === "off") {
      this.stopCamera();
    } else {
      this.deps.media.stopCamera();
      try {
        await this.deps.media.startCamera(facing, (jpeg) => this.onJpeg(jpeg), () => this.videoWanted());
      } catch {
        this.stopCamera();
        throw new PhoneCommandError(TEXTS.cameraUnavailable);
      }
      this.facing = facing;
      if (!this.videoAnnounced) this.announceVideo();
    }
    this.emit({ kind: "changed" });
    return this.cameraState();
  }

  private stopCamera() {
    this.deps.media.stopCamera();
    if (this.videoAnnounced && this.sessionId) this.send({ type: "video_stream_stop", session_id: this.sessionId, reason: "camera_off" });
    this.videoAnnounced = false;
    this.facing = "off";
  }

  private cameraState() {
    return { available: this.deps.media.cameraAvailable(), facing: this.facing };
  }

  private videoStatus(): VideoStatus {
    return { transportConnected: this.videoAnnounced, streaming: this.videoAnnounced, framesReceived: this.videoFramesSent, width: VIDEO_WIDTH, height: VIDEO_HEIGHT, frameRate: 30, lastError: null };
  }

  // --- the command table ---
  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const payload = (args.payload ?? {}) as Record<string, unknown>;
    switch (command) {
      case "app_overview":
        // The phone role, as the native phone's back end answers it: the controller then runs
        // its phone capture path through the commands below.
        return { appName: "Voxtrel", targetPlatform: "ios", transportMode: "websocket", frontend: "web", backend: "browser" };
      case "get_core_snapshot":
      case "poll_core_snapshot":
        return this.snapshot();
      case "start_auto_connect":
      case "connect_first_candidate":
        return this.connect(null);
      case "connect_to_candidate":
        return this.connect(typeof args.code === "string" && args.code !== "" ? args.code : null);
      case "connect_with_pairing_code":
        return this.connect(String(args.code ?? "").replace(/\D/g, "") || null);
      case "connect_with_qr_uri": {
        const match = /[#?&]code=(\d+)/.exec(String(args.uri ?? ""));
        return this.connect(match ? match[1] : null);
      }
      case "toggle_mute":
        return this.toggleMute();
      case "disconnect_session":
        return this.disconnect();
      case "check_mobile_environment":
        return { hasIpv4: true, ipv4: null, socketBound: true, broadcastSent: true, localNetworkAccess: true, issueCode: null };
      case "request_ios_microphone_permission":
        return this.requestMicrophone();
      case "activate_ios_audio_session":
      case "deactivate_ios_audio_session":
        return null;
      case "start_audio_stream":
        if (!this.connected()) throw new PhoneCommandError(TEXTS.notConnected);
        this.captureWanted = true;
        if (!this.audioOpen) this.openAudio();
        return this.audioStatus();
      case "stop_audio_stream":
        return this.stopAudioStream(typeof payload.reason === "string" ? payload.reason : null);
      case "start_ios_native_capture":
        return this.startCapture();
      case "stop_ios_native_capture":
        this.captureWanted = false;
        this.deps.media.stopAudio(false);
        return this.audioStatus();
      case "resume_ios_native_capture":
        if (!this.captureWanted) return false;
        if (!this.deps.media.audioRunning()) await this.deps.media.startAudio((s) => this.onBlock(s));
        return true;
      case "ios_native_capture_active":
        return this.deps.media.audioRunning();
      case "ios_native_capture_desired":
        return this.captureWanted;
      case "get_audio_status":
        return this.audioStatus();
      case "get_video_status":
        return this.videoStatus();
      case "get_phone_camera":
        return this.cameraState();
      case "set_phone_camera": {
        const f = args.facing;
        if (f !== "off" && f !== "user" && f !== "environment") throw new PhoneCommandError(`unknown camera ${String(f)}`);
        return this.setCamera(f);
      }
      case "open_external_url":
        this.deps.openUrl?.(String(args.url ?? ""));
        return null;
      case "shell_app_version":
        return this.deps.version ?? "";
      case "shell_check_update":
        return null;
      case "shell_is_maximized":
        return false;
      case "shell_minimize":
      case "shell_toggle_maximize":
      case "shell_close":
      case "shell_start_drag":
        return null;
      default:
        throw new PhoneCommandError(`${command} is not available in the phone's browser`);
    }
  }
}
