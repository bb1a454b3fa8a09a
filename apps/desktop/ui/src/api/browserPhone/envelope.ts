// The control envelopes a browser phone exchanges with the desktop over its WebSocket: the same
// JSON the native phone writes on its control line (compact, keys in their order, request id
// always null), one envelope per text message.
import type { DeviceInfo, ErrorPayload, SessionState } from "../types";

export type PeerBody =
  | { type: "pairing_request"; method: "pairing_code"; device: DeviceInfo; code: string | null }
  | { type: "pairing_decision"; accepted: boolean; session_id: string | null; error: ErrorPayload | null }
  | { type: "connection_state_changed"; session_id: string; state: SessionState; detail: string | null }
  | {
      type: "audio_stream_start";
      session_id: string;
      audio: { codec: "pcm16le"; sampleRate: number; channels: number; frameSize: number };
    }
  | { type: "audio_stream_stop"; session_id: string; reason: string | null }
  | {
      type: "video_stream_start";
      session_id: string;
      video: { codec: "mjpeg"; width: number; height: number; frameRate: number };
    }
  | { type: "video_stream_stop"; session_id: string; reason: string | null }
  | { type: "mute_changed"; session_id: string; muted: boolean }
  | { type: "disconnect"; session_id: string; reason: string | null }
  | { type: "error"; session_id: string | null; error: ErrorPayload }
  | { type: string; [key: string]: unknown };

export interface Envelope {
  requestId: string | null;
  sentAtMs: number;
  body: PeerBody;
}

export function encodeEnvelope(sentAtMs: number, body: PeerBody): string {
  return JSON.stringify({ requestId: null, sentAtMs: Math.max(0, Math.floor(sentAtMs)), body });
}

// One received text, or null when it is not an envelope (the caller drops it).
export function decodeEnvelope(text: string): Envelope | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object") return null;
  const o = value as { requestId?: unknown; sentAtMs?: unknown; body?: unknown };
  if (typeof o.sentAtMs !== "number" || o.body === null || typeof o.body !== "object") return null;
  const body = o.body as { type?: unknown };
  if (typeof body.type !== "string") return null;
  return { requestId: typeof o.requestId === "string" ? o.requestId : null, sentAtMs: o.sentAtMs, body: body as PeerBody };
}

// The phone's own description, as the native phone builds it, with what a browser can do.
export function browserDevice(deviceId: string, deviceName: string, platform: string): DeviceInfo {
  return {
    deviceId,
    deviceName,
    role: "mobile",
    platform,
    appVersion: "0.1.0",
    protocolVersion: "0.1.0",
    locale: null,
    capabilities: ["pairing_code", "audio_capture", "video_capture", "mute_control", "auto_reconnect"],
  };
}
