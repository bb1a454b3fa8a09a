// Records the back end answers with (JSON keys as they travel).
import type { Facing } from "./browserPhone/session";

export type SessionState =
  | "idle"
  | "discovering"
  | "pairing"
  | "connecting"
  | "connected"
  | "muted"
  | "reconnecting"
  | "disconnected"
  | "error";

// The platforms a device reports on the wire. A peer of another version may send one the page
// does not know; the lists show it as it came.
export type DevicePlatform = "windows" | "macos" | "linux" | "ios" | "android" | "unknown";

export interface DeviceInfo {
  deviceId: string;
  deviceName: string;
  role: string;
  platform: DevicePlatform | (string & {});
  appVersion: string;
  protocolVersion: string;
  locale: string | null;
  capabilities: string[];
}

export interface NetworkInfo {
  kind: string;
  name: string | null;
  ipv4: string | null;
}

export interface ServicePorts {
  controlPort: number;
  audioPort: number;
  videoPort: number | null;
}

export interface ErrorPayload {
  code: string;
  message: string;
  retryable: boolean;
  detail: string | null;
}

export interface DiscoveryCandidate {
  device: DeviceInfo;
  network: NetworkInfo;
  services: ServicePorts | null;
  sessionState: SessionState;
  availableMethods: string[];
  lastSeenMs: number;
}

export interface SessionModel {
  state: SessionState;
  selectedDeviceId: string | null;
  sessionId: string | null;
  method: string | null;
  muted: boolean;
  lastError: ErrorPayload | null;
  // The code of lastError's message and its values (docs/COMMANDS.md, Error codes); the
  // browser phone's own back end leaves them out.
  lastErrorCode?: string | null;
  lastErrorParams?: Record<string, unknown> | null;
}

export interface CoreSnapshot {
  localDevice: DeviceInfo;
  discovery: { localDevice: DeviceInfo; candidates: DiscoveryCandidate[] };
  session: SessionModel;
}

export interface AudioStatus {
  transportConnected: boolean;
  streaming: boolean;
  framesSent: number;
  framesReceived: number;
  lastPeakLevel: number;
  spectrumBands: number[];
  lastError: string | null;
  virtualDeviceName: string | null;
  virtualDriverReady: boolean;
  virtualDriverIssue: string | null;
  estimatedLatencyMs: number;
  playbackTargetLatencyMs: number;
  localPlaybackEnabled: boolean;
  localPlaybackActive: boolean;
  inputGainPercent: number;
  // The playback engine's low-latency mode: it then aims at `targetBufferMs` (what the measured
  // arrival jitter needs) and follows the sender's clock, `driftPpm` apart; both 0 when off.
  lowLatencyMode: boolean;
  targetBufferMs: number;
  driftPpm: number;
  lastErrorCode?: string | null;
  lastErrorParams?: Record<string, unknown> | null;
}

export interface VideoStatus {
  transportConnected: boolean;
  streaming: boolean;
  framesReceived: number;
  width: number;
  height: number;
  frameRate: number;
  lastError: string | null;
}

export interface VirtualCameraStatus {
  supported: boolean;
  sourceRegistered: boolean;
  cameraRegistered: boolean;
  systemDeviceVisible: boolean | null;
  streamActive: boolean;
  deviceName: string;
  lastError: string | null;
  issue: string | null;
  issueCode?: string | null;
  issueParams?: Record<string, unknown> | null;
}

// `get_linux_camera_setup`: what the Linux camera card needs for its commands.
export type FrameFileState = "ready" | "missing" | "empty" | "unreadable";
export interface LinuxCameraSetup {
  frameFile: string;
  frameState: FrameFileState;
  width: number;
  height: number;
  pixelFormat: string;
  loopbackDevices: { path: string; name: string }[];
  device: string | null;
}

export interface DriverInstallResult {
  status: string;
  message: string;
  detectedDeviceName: string | null;
  needsRecheck: boolean;
  openedExternalPage: boolean;
  usedBundledInstaller: boolean;
  messageCode?: string | null;
  messageParams?: Record<string, unknown> | null;
}

export interface LanCapabilityReport {
  hasIpv4: boolean;
  ipv4: string | null;
  socketBound: boolean;
  broadcastSent: boolean;
  localNetworkAccess?: boolean | null;
  issueCode: string | null;
}

export interface ConnectionInfo {
  pairingCode: string;
  ipv4: string | null;
  controlPort: number;
  audioPort: number;
  videoPort: number | null;
  // The desktop's phone page server (https), absent or null when it does not serve one.
  browserPhonePort?: number | null;
  // SHA-256 of the phone page server's certificate (DER), 64 lower-case hex digits, or null.
  certificateSha256?: string | null;
}

export interface AppOverview {
  appName: string;
  targetPlatform: string;
  transportMode: string;
  frontend: string;
  backend: string;
}

export interface UpdateInfo {
  version: string;
  notes?: string | null;
  url?: string | null;
}

// The update check of a build without an update source: nothing was checked.
export interface NoUpdateSource {
  noUpdateSource: true;
}

// `shell_check_update`: null when up to date.
export type UpdateCheck = UpdateInfo | NoUpdateSource | null;

// A pairing request without the code, held until the desktop user allows or denies it (at most
// 30 s from the request).
export interface PendingPairing {
  pendingId: string;
  deviceId: string;
  deviceName: string;
  platform: string;
  address: string;
  method: string; // "auto_discovery", "qr_code" or "reconnect"
  waitedMs: number;
}

// `get_audio_output_devices`: one output of the audio server.
export interface AudioOutputDevice {
  name: string;
  isDefault: boolean;
}

// `get_phone_camera`, `set_phone_camera` (the phone's browser only): whether the browser can
// capture a camera, and which one it captures.
export interface PhoneCamera {
  available: boolean;
  facing: Facing;
}

// The payloads of the phone's audio stream commands (docs/COMMANDS.md, payload records).
export interface StartAudioStreamPayload {
  sampleRate: number;
  channels: number;
  frameSize: number;
}

export interface StopAudioStreamPayload {
  reason?: string | null;
}

export interface SendAudioChunkPayload {
  sequence: number;
  timestampMs: number;
  sampleRate: number;
  channels: number;
  peakLevel: number;
  payloadBase64: string;
}
