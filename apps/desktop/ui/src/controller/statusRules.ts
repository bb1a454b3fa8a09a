// How the back end's values become what the screens show, and when the controller asks for them,
// as pure functions: errors to texts, derived values, poll periods, the level meter, the
// translation of back-end driver texts, update failures, the QR text, the start-up steps.
import type {
  AudioStatus,
  ConnectionInfo,
  CoreSnapshot,
  DiscoveryCandidate,
  SessionState,
  VirtualCameraStatus,
} from "../api/types";
import { CommandError } from "../api/bridge";
import { backEndText, recordText } from "../i18n/backEndText";
import type { BackEndText } from "../i18n/backEndText";

export const TIMING = {
  statusPollDelayMs: 1200,
  snapshotPollMs: 1000,
  audioPollStreamingMs: 80,
  audioPollIdleMs: 800,
  videoPollMs: 1000,
  previewPollMs: 66,
  cameraPollMs: 2000,
  autoConnectDelayMs: 900,
  sessionWaitPollMs: 200,
  sessionWaitLimitMs: 10000, // a request without the code waits longer (APPROVAL_WAIT_ON_PHONE_MS)
  approvalNoticeMs: 1000, // held this long, a request without the code shows the waiting screen
  captureAttempts: 3,
  captureAttemptBackoffMs: 350,
  captureCooldownMs: 2000,
  captureKeepAliveMs: 1200,
  captureHealthMs: 2500,
  captureSecondTryMs: 400,
  heartbeatMs: 60000,
  audioRetryHintMs: 5000,
} as const;

// A message for a failure: an Error gives its message; another object its name and message (or
// code) joined by ": "; a non-empty text itself; anything else the fallback.
// A command's failure (CommandError) is shown in the page's language (backEndText).
export function errorText(failure: unknown, fallback: string): string {
  if (failure instanceof CommandError && failure.message !== "")
    return backEndText({ message: failure.message, code: failure.code, params: failure.params });
  if (failure instanceof Error) return failure.message || fallback;
  if (typeof failure === "string") return failure !== "" ? failure : fallback;
  if (failure !== null && typeof failure === "object") {
    const o = failure as { name?: unknown; message?: unknown; code?: unknown };
    const detail = o.message ?? o.code;
    const parts = [o.name, detail]
      .filter((p) => p !== undefined && p !== null && String(p) !== "")
      .map(String);
    return parts.length > 0 ? parts.join(": ") : fallback;
  }
  return fallback;
}

// The back end's error when pairing by code (or connecting automatically) finds more than one
// desktop: its text starts with this code and a colon, and nothing was sent to any of them.
export const SEVERAL_DESKTOPS = "several_desktops";
export function isSeveralDesktops(message: string | null | undefined): boolean {
  return !!message && message.startsWith(`${SEVERAL_DESKTOPS}:`);
}

export function isConnected(state: SessionState | undefined): boolean {
  return state === "connected" || state === "muted";
}

export function isBusyConnecting(state: SessionState | undefined): boolean {
  return state === "connecting" || state === "pairing" || state === "reconnecting" || state === "discovering";
}

// The candidate the session selected: by device id, else by the address inside the id.
export function selectedCandidate(snapshot: CoreSnapshot | null | undefined): DiscoveryCandidate | null {
  if (!snapshot) return null;
  const id = snapshot.session.selectedDeviceId;
  if (!id) return null;
  const candidates = snapshot.discovery.candidates;
  const exact = candidates.find((c) => c.device.deviceId === id);
  if (exact) return exact;
  let address: string;
  if (id.includes("@")) address = id.slice(id.lastIndexOf("@") + 1);
  else if (id.startsWith("tcp-")) address = id.slice(4);
  else address = id;
  return candidates.find((c) => c.network.ipv4 === address) ?? null;
}

export function latencyShown(audio: AudioStatus | null | undefined): number {
  return audio?.estimatedLatencyMs || audio?.playbackTargetLatencyMs || 0;
}

// The level of what plays now: none once a stream ended (its last peak stays in the status
// until the next stream's first frame, which a browser phone sends only once it captures).
export function levelOf(audio: AudioStatus | null | undefined): number {
  const level = audio?.streaming ? audio.lastPeakLevel : 0;
  return Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;
}

export function levelDb(level: number): string {
  return (level > 0.0001 ? 20 * Math.log10(level) : -80).toFixed(1);
}

export function sessionStatusKey(state: SessionState | string | undefined): string {
  switch (state) {
    case "discovering":
      return "session.status.discovering";
    case "pairing":
    case "connecting":
      return "session.status.connecting";
    case "reconnecting":
      return "session.status.reconnecting";
    case "connected":
      return "session.status.connected";
    case "muted":
      return "session.status.muted";
    case "error":
    case "disconnected":
      return "session.status.error";
    default:
      return "session.status.idle";
  }
}

// What the desktop says about how the last session ended (a phone that left, a lost control
// connection), while no phone is connected: the session's error, when it has a code of the
// catalogue; a text without one (a peer's own words) is not shown.
export function sessionNotice(snapshot: CoreSnapshot | null | undefined): BackEndText | null {
  const session = snapshot?.session;
  if (!session || isConnected(session.state)) return null;
  const text = recordText(session.lastError?.message, session.lastErrorCode, session.lastErrorParams);
  return text && text.code && text.code !== "unexpected" ? text : null;
}

export function audioPollPeriod(audio: AudioStatus | null | undefined): number {
  return audio?.streaming ? TIMING.audioPollStreamingMs : TIMING.audioPollIdleMs;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// Bar heights in percent for a meter of n bars, and the bars' opacity.
export function meterBars(
  n: number,
  level: number,
  bands: readonly number[] | undefined,
  active: boolean,
): { heights: number[]; opacity: number } {
  const heights: number[] = [];
  const spectrum = bands ?? [];
  const useSpectrum = active && spectrum.some((b) => b > 0.001);
  for (let i = 0; i < n; i++) {
    let h: number;
    if (useSpectrum) {
      const pos = n === 1 ? 0 : (i * (spectrum.length - 1)) / (n - 1);
      const lo = Math.floor(pos);
      const hi = Math.min(spectrum.length - 1, lo + 1);
      const s = spectrum[lo] + (spectrum[hi] - spectrum[lo]) * (pos - lo);
      h = clamp((0.08 + Math.pow(Math.max(0, s), 0.62) * 0.92) * 100, 10, 100);
    } else if (!active) {
      h = clamp((0.16 + 0.02 * i) * 100, 18, 100);
    } else {
      const l = Math.max(level, 0.12);
      h = clamp((0.18 + l * (0.36 + Math.abs(Math.sin(0.52 + 0.17 * i)) * 0.58)) * 100, 18, 100);
    }
    heights.push(Math.round(h));
  }
  return { heights, opacity: active ? 0.92 : 0.42 };
}

export type Platform = "macos" | "windows" | "linux" | "ios" | "android" | "other";

export function platformOf(targetPlatform: string | undefined): Platform {
  switch (targetPlatform) {
    case "macos":
    case "windows":
    case "linux":
    case "ios":
    case "android":
      return targetPlatform;
    default:
      return "other";
  }
}

export function cameraReady(camera: VirtualCameraStatus | null | undefined): boolean {
  return !!camera && camera.sourceRegistered && camera.cameraRegistered && camera.systemDeviceVisible !== false;
}

// A catalogue text (key and values), a text to show as it is, or a back-end text with its code
// (shown in the language of the moment, see renderBackEndText).
export type Message =
  | { key: string; values?: Record<string, string | number> }
  | { text: string }
  | { backEnd: BackEndText };

// A command's failure as a Message that follows the page's language, or null for a failure
// without a text.
export function failureMessage(failure: unknown): Message | null {
  if (failure instanceof CommandError && failure.message !== "")
    return { backEnd: { message: failure.message, code: failure.code, params: failure.params } };
  const text = errorText(failure, "");
  return text === "" ? null : { text };
}

// Back-end driver texts (English or Chinese) mapped to catalogue texts before they are shown.
// On Linux the back end names "Voxtrel Microphone"; those texts get the Linux entries, since the
// generic long-text rule would otherwise call them a failed BlackHole installation.
export function translateDriverText(raw: string | null | undefined, platform: Platform): Message | null {
  const text = (raw ?? "").trim();
  if (text === "") return null;
  const has = (s: string) => text.includes(s);
  if (platform === "linux") {
    if (/voxtrel microphone was not detected/i.test(text)) return { key: "desktop.driver.missingLinux" };
  }
  if (/BlackHole 2ch was not detected/i.test(text) || (has("BlackHole") && (has("未检测") || has("未檢測"))))
    return { key: "desktop.driver.missingMacos" };
  if (
    /VB-CABLE \(CABLE Input\) was not detected/i.test(text) ||
    (has("VB-CABLE") && (has("未检测") || has("未檢測")))
  )
    return { key: "desktop.driver.missingWindows" };
  const macFailures = ["BlackHole 安装失败", "安装失败：网络", "安装未完成", "无法下载 BlackHole", "无法安装 BlackHole", "Homebrew 安装失败", "未找到 BlackHole"];
  if (/Running Homebrew as root|execution error|osascript/i.test(text) || macFailures.some(has))
    return { key: "desktop.driver.installFailedMacos" };
  if (has("已取消安装") || /user canceled/i.test(text)) return { key: "desktop.driver.installCancelled" };
  const override =
    /Current output device `([^`]*)` is not/i.exec(text) ??
    /当前输出设备 `([^`]*)` 不是/.exec(text) ??
    /目前輸出裝置 `([^`]*)` 不是/.exec(text);
  if (override) return { key: "desktop.driver.manualOverride", values: { name: override[1] } };
  if (text.length > 96 || /:\d+:\s*execution error/i.test(text))
    return { key: platform === "linux" ? "desktop.driver.installFailedLinux" : "desktop.driver.installFailedMacos" };
  return { text };
}

// The text for a failed update check.
export function updateFailureText(raw: string): Message {
  if (/fallback platforms|platforms["']?\s*object|darwin-|windows-|linux-|were found in the response/i.test(raw))
    return { key: "desktop.update.platformUnavailable" };
  const collapsed = raw.replace(/\s+/g, " ").trim();
  if (collapsed === "") return { key: "desktop.update.checkFailedGeneric" };
  const error = collapsed.length > 42 ? `${collapsed.slice(0, 41)}…` : collapsed;
  return { key: "desktop.update.checkFailed", values: { error } };
}

export const GAIN_OPTIONS = [100, 125, 150, 175, 200] as const;

export function gainLevelKey(percent: number): string {
  if (percent <= 100) return "desktop.inputGain.standard";
  if (percent >= 200) return "desktop.inputGain.max";
  if (percent >= 175) return "desktop.inputGain.strong";
  return "desktop.inputGain.enhanced";
}

// A stored gain counts only when it is exactly one of the five options.
export function parseStoredGain(stored: string | null): number | null {
  if (stored === null || !/^\d+$/.test(stored.trim())) return null;
  const value = Number(stored.trim());
  return (GAIN_OPTIONS as readonly number[]).includes(value) ? value : null;
}

export function qrUri(info: ConnectionInfo): string | null {
  if (!info.ipv4) return null;
  const params = new URLSearchParams();
  params.set("ip", info.ipv4);
  params.set("controlPort", String(info.controlPort));
  params.set("audioPort", String(info.audioPort));
  params.set("code", info.pairingCode);
  if (info.videoPort !== null && info.videoPort !== undefined) params.set("videoPort", String(info.videoPort));
  return `voxtrel://connect?${params.toString()}`;
}

// The address a phone's browser opens: the phone page with the pairing code in the fragment (it
// never reaches a server log), or null when the desktop serves no phone page or has no address.
export function browserPhoneUrl(info: ConnectionInfo): string | null {
  if (!info.ipv4 || info.browserPhonePort === null || info.browserPhonePort === undefined) return null;
  return `https://${info.ipv4}:${info.browserPhonePort}/#code=${encodeURIComponent(info.pairingCode)}`;
}

// The certificate's fingerprint as people compare it: its first 8 bytes as upper-case hex pairs
// joined by colons; null without a well-formed one.
export function shortFingerprint(sha256: string | null | undefined): string | null {
  if (!sha256 || !/^[0-9a-fA-F]{64}$/.test(sha256)) return null;
  return (sha256.slice(0, 16).toUpperCase().match(/../g) ?? []).join(":");
}

// Whether two connection infos show the same (a poll that brings nothing new keeps the shown one).
export function sameConnectionInfo(a: ConnectionInfo | null, b: ConnectionInfo | null): boolean {
  if (a === null || b === null) return a === b;
  return (
    a.pairingCode === b.pairingCode &&
    a.ipv4 === b.ipv4 &&
    a.controlPort === b.controlPort &&
    a.audioPort === b.audioPort &&
    (a.videoPort ?? null) === (b.videoPort ?? null) &&
    (a.browserPhonePort ?? null) === (b.browserPhonePort ?? null) &&
    (a.certificateSha256 ?? null) === (b.certificateSha256 ?? null)
  );
}

export type StepState = "pending" | "active" | "complete";
export interface StartupStep {
  key: string;
  detailKey: string;
  state: StepState;
}

export function startupSteps(input: {
  platform: Platform;
  hasOverview: boolean;
  hasSnapshot: boolean;
  hasAudio: boolean;
  hasCamera: boolean;
}): StartupStep[] {
  const runtimeDone = input.hasOverview && input.hasSnapshot;
  const windows = input.platform === "windows";
  return [
    { key: "desktop.startup.runtime", detailKey: "desktop.startup.runtimeDetail", state: runtimeDone ? "complete" : "active" },
    {
      key: "desktop.startup.audio",
      detailKey: "desktop.startup.audioDetail",
      state: !runtimeDone ? "pending" : input.hasAudio ? "complete" : "active",
    },
    {
      // Linux registers no system camera: its step names what is there, the frames for
      // voxtrel-camera (the camera card gives the commands).
      key: windows ? "desktop.startup.camera" : input.platform === "linux" ? "desktop.startup.cameraLinux" : "desktop.startup.cameraSkipped",
      detailKey: "desktop.startup.cameraDetail",
      state: !windows || input.hasCamera ? "complete" : input.hasAudio ? "active" : "pending",
    },
  ];
}

// The 8-byte little-endian sequence number before a preview JPEG, or null for "no new frame".
export function previewSequence(bytes: Uint8Array): bigint | null {
  if (bytes.length <= 8) return null;
  return new DataView(bytes.buffer, bytes.byteOffset, 8).getBigUint64(0, true);
}
