// The phone screen's rules as pure functions: texts for states and back-end errors, the
// environment report, the footer line, candidate lines and the pairing-code field.
import type {
  AudioStatus,
  CoreSnapshot,
  DevicePlatform,
  DiscoveryCandidate,
  ErrorPayload,
  LanCapabilityReport,
  SessionState,
} from "../api/types";
import { isConnected, selectedCandidate, sessionStatusKey } from "../controller/statusRules";
import type { Message } from "../controller/statusRules";

const BACKEND_TEXTS: Record<string, string> = {
  "Pairing was rejected by peer.": "mobile.error.pairingRejected",
  "No device was discovered before timeout.": "mobile.error.discoveryTimeout",
  "network unavailable": "mobile.error.networkUnavailable",
  "Network unavailable": "mobile.error.networkUnavailable",
  "Stop audio stream failed.": "mobile.error.stopAudioFailed",
  "Audio chunk upload failed.": "mobile.error.audioChunkUploadFailed",
  "The pairing code is invalid or expired.": "phone.error.wrongCode",
  "Desktop already has an active session.": "phone.error.busy",
  // The browser phone's own texts (src/api/browserPhone/session.ts).
  "Enter the pairing code the desktop shows.": "phone.error.codeNeeded",
  "Microphone access was refused.": "phone.error.micRefused",
  "Connection lost, retrying.": "phone.error.connectionLost",
  "Too many wrong codes: this phone is locked out for a minute.": "phone.error.lockedOut",
  "The camera could not be started.": "phone.error.cameraFailed",
  "The browser is holding the microphone's audio back.": "phone.error.audioHeld",
};

// A text the page knows by heart gets its catalogue key; else a text with a code is shown in the
// page's language (renderBackEndText); else the text as it is.
export function mapBackendText(text: string, code?: string | null, params?: Record<string, unknown> | null): Message {
  const key = BACKEND_TEXTS[text.trim()];
  if (key) return { key };
  return code ? { backEnd: { message: text, code, params: params ?? null } } : { text };
}

// The desktop's refusal of a request without the code says why in `detail`.
const REJECTION_DETAILS: Record<string, string> = {
  denied: "mobile.error.pairingDenied",
  "timed out": "mobile.error.pairingTimedOut",
};

export function sessionErrorText(error: ErrorPayload, code?: string | null, params?: Record<string, unknown> | null): Message {
  if (error.code === "invalid_pairing_code" && error.detail?.trim() === "locked out") return { key: "phone.error.lockedOut" };
  if (error.detail?.trim() === "connection_lost") return { key: "phone.error.connectionLost" };
  if (error.code === "pairing_rejected" && error.detail) {
    const key = REJECTION_DETAILS[error.detail.trim()];
    if (key) return { key };
  }
  return mapBackendText(error.message, code, params);
}

export interface StateView {
  badge: Message | null;
  title: Message;
  subtitle: string; // key
  defaultMessage: string; // key
}

// `awaitingApproval`: the desktop holds this phone's request without the code for its user.
export function stateView(state: SessionState | undefined, desktopName: string | null, awaitingApproval = false): StateView {
  const named = (key: string): Message => (desktopName ? { text: desktopName } : { key });
  if (state === "pairing" && awaitingApproval)
    return { badge: { key: "mobile.badge.connecting" }, title: { key: "mobile.approval.title" }, subtitle: "mobile.approval.subtitle", defaultMessage: "mobile.approval.hint" };
  switch (state) {
    case "discovering":
      return { badge: { key: "mobile.badge.searching" }, title: named("mobile.title.searching"), subtitle: "mobile.subtitle.searching", defaultMessage: "mobile.message.scanningDesktops" };
    case "pairing":
    case "connecting":
      return { badge: { key: "mobile.badge.connecting" }, title: named("mobile.title.connecting"), subtitle: "mobile.subtitle.connecting", defaultMessage: "mobile.subtitle.connecting" };
    case "connected":
      return { badge: desktopName ? { text: desktopName } : null, title: named("mobile.title.connected"), subtitle: "mobile.subtitle.connected", defaultMessage: "mobile.subtitle.connected" };
    case "muted":
      return { badge: desktopName ? { text: desktopName } : null, title: named("mobile.title.muted"), subtitle: "mobile.subtitle.muted", defaultMessage: "mobile.subtitle.muted" };
    case "reconnecting":
      return { badge: { key: "mobile.badge.reconnecting" }, title: { key: "mobile.title.reconnecting" }, subtitle: "mobile.subtitle.reconnecting", defaultMessage: "mobile.subtitle.reconnecting" };
    case "error":
    case "disconnected":
      return { badge: { key: "mobile.badge.disconnected" }, title: { key: "mobile.title.disconnected" }, subtitle: "mobile.subtitle.disconnected", defaultMessage: "mobile.subtitle.disconnected" };
    default:
      return { badge: null, title: { key: "session.status.idle" }, subtitle: "mobile.subtitle.ready", defaultMessage: "mobile.home.statusHintIdle" };
  }
}

// The first non-empty of the session's error, the audio error and the controller's error, each
// mapped; else the state's default message.
export function stateMessage(
  snapshot: CoreSnapshot | null,
  audio: AudioStatus | null,
  controllerError: string | null,
  view: StateView,
): Message {
  const session = snapshot?.session;
  const sessionError = session?.lastError;
  if (sessionError?.message && sessionError.message.trim() !== "")
    return sessionErrorText(sessionError, session?.lastErrorCode, session?.lastErrorParams);
  if (audio?.lastError && audio.lastError.trim() !== "") return mapBackendText(audio.lastError, audio.lastErrorCode, audio.lastErrorParams);
  if (controllerError && controllerError.trim() !== "") return mapBackendText(controllerError);
  return { key: view.defaultMessage };
}

// The desktops whose microphone the phone can name (a Linux desktop's is "Voxtrel Microphone",
// not "CABLE Output"), told by the platform the desktop reports and nothing else.
export type DesktopPlatform = Extract<DevicePlatform, "macos" | "windows" | "linux">;
export function desktopPlatform(device: { platform: string }): DesktopPlatform | null {
  const p = device.platform;
  return p === "macos" || p === "windows" || p === "linux" ? p : null;
}

// The browser holds the microphone's audio back (the browser phone's capture says so).
export function audioHeldBack(audio: AudioStatus | null): boolean {
  const text = audio?.lastError;
  return !!text && BACKEND_TEXTS[text.trim()] === "phone.error.audioHeld";
}

export function connectedDesktop(snapshot: CoreSnapshot | null): { name: string | null; platform: DesktopPlatform | null } {
  const c = selectedCandidate(snapshot);
  if (!c) return { name: null, platform: null };
  return { name: c.device.deviceName || null, platform: desktopPlatform(c.device) };
}

// The footer line: parts joined with " · ".
export function footerParts(
  state: SessionState | undefined,
  desktopName: string | null,
  streaming: boolean,
  message: Message,
): Message[] {
  if (!state || state === "idle") return [{ key: "mobile.home.statusHintIdle" }];
  if (state === "discovering") return [{ key: "session.status.discovering" }, { key: "mobile.message.scanningDesktops" }];
  if (isConnected(state)) {
    const parts: Message[] = desktopName ? [{ text: desktopName }] : [];
    parts.push({ key: state === "muted" ? "session.status.muted" : streaming ? "mobile.home.audioLive" : "session.status.connected" });
    return parts;
  }
  const word = state === "disconnected" ? "common.notConnected" : sessionStatusKey(state);
  return [{ key: word }, message];
}

// A candidate's platform as the list names it.
export function candidatePlatformName(platform: string): Message {
  switch (platform) {
    case "windows":
      return { key: "platform.windows" };
    case "linux":
      return { key: "platform.linux" };
    case "macos":
      return { key: "platform.macOS" };
    case "ios":
      return { key: "platform.iPhone" };
    case "android":
      return { key: "platform.android" };
    case "unknown":
    case "":
      return { key: "platform.desktop" };
    default:
      return { text: platform };
  }
}

// The glyph beside a candidate: a Linux desktop's shows a shell prompt on its screen.
export function candidateIcon(platform: string): "linuxDesktop" | "monitor" {
  return platform === "linux" ? "linuxDesktop" : "monitor";
}

export function candidateAddress(c: DiscoveryCandidate): Message {
  return c.network.ipv4 ? { text: c.network.ipv4 } : c.network.name ? { text: c.network.name } : { key: "mobile.networkLanLowLatency" };
}

export function pairingDigits(input: string): string {
  return input.replace(/\D/g, "").slice(0, 6);
}

export type Issue = "microphone" | "wifi" | "localNetwork" | "devServer";
export type MicState = "granted" | "denied" | "prompt" | "unknown";

export interface EnvironmentReport {
  micGranted: boolean;
  micState: MicState;
  hasIpv4: boolean;
  ipv4: string | null;
  localNetworkReady: boolean;
  localNetworkIssue: string | null;
  online: boolean;
  devServerRequired: boolean;
  devServerReachable: boolean;
  issues: Issue[];
}

export function buildEnvironment(input: {
  micState: MicState;
  lan: LanCapabilityReport | null; // null when the check ran without the probe
  online: boolean;
  devServerRequired: boolean;
  devServerReachable: boolean;
}): EnvironmentReport {
  const { lan } = input;
  const probing = lan !== null;
  const localNetworkReady = probing
    ? typeof lan.localNetworkAccess === "boolean"
      ? lan.localNetworkAccess
      : !!lan.broadcastSent && !!lan.socketBound
    : true;
  const hasIpv4 = probing ? !!lan.hasIpv4 : input.online;
  const issues: Issue[] = [];
  if (input.micState === "denied") issues.push("microphone");
  if (!input.online || (probing && !hasIpv4)) issues.push("wifi");
  if (probing && !localNetworkReady) issues.push("localNetwork");
  if (input.devServerRequired && !input.devServerReachable) issues.push("devServer");
  return {
    micGranted: input.micState === "granted",
    micState: input.micState,
    hasIpv4,
    ipv4: lan?.ipv4 ?? null,
    localNetworkReady,
    localNetworkIssue: localNetworkReady ? null : (lan?.issueCode ?? "local_network_denied"),
    online: input.online,
    devServerRequired: input.devServerRequired,
    devServerReachable: input.devServerReachable,
    issues,
  };
}

export function localNetworkText(report: EnvironmentReport): string {
  if (!report.issues.includes("localNetwork")) return "mobile.env.localNetwork.okDetail";
  switch (report.localNetworkIssue) {
    case "local_network_denied":
    case "send_failed":
      return "mobile.setup.issue.local_network_denied";
    case "bind_failed":
    case "broadcast_unavailable":
    case "backend_unavailable":
    case "probe_failed":
      return `mobile.setup.issue.${report.localNetworkIssue}`;
    default:
      return "mobile.setup.localNetwork.body";
  }
}

export function wifiText(report: EnvironmentReport): Message {
  if (report.issues.includes("wifi")) return { key: report.online ? "mobile.setup.wifi.noIp" : "mobile.setup.wifi.offline" };
  return report.ipv4 ? { key: "mobile.env.wifi.okDetail", values: { ip: report.ipv4 } } : { key: "mobile.env.status.ok" };
}

export function isTabletLayout(userAgent: string, maxTouchPoints: number, platform: string, width: number, height: number): boolean {
  const shorter = Math.min(width, height);
  const longer = Math.max(width, height);
  return (
    /ipad/i.test(userAgent) ||
    (maxTouchPoints > 1 && /mac/i.test(platform)) ||
    (shorter >= 600 && longer >= 900) ||
    (width >= 768 && height >= 600)
  );
}
