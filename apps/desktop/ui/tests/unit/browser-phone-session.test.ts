// The browser phone back end against a fake WebSocket, a fake clock and fake capture: pairing by
// the fragment's code, the desktop's refusals, a dropped socket and its retry, mute and
// disconnect as the native phone sends them, and audio frames on the socket.
import { beforeEach, describe, expect, it } from "vitest";
import { BrowserPhone, TEXTS } from "../../src/api/browserPhone/session";
import type { MediaPort, PhoneDeps } from "../../src/api/browserPhone/session";
import type { CoreSnapshot } from "../../src/api/types";
import { mapBackendText, sessionErrorText } from "../../src/mobile/phoneScreenRules";
import { FakeSocket } from "./browserPhoneFakes";

let sockets: FakeSocket[];
let timers: { fn: () => void; at: number; id: number }[];
let clock: number;
let replaced: string[];
let blockSink: ((s: Int16Array) => void) | null;
let micAllowed: boolean;
const store = new Map<string, string>();

const media: MediaPort = {
  requestMicrophone: async () => {
    if (!micAllowed) throw new Error("NotAllowedError");
  },
  startAudio: async (onBlock) => {
    blockSink = onBlock;
  },
  stopAudio: () => {
    blockSink = null;
  },
  audioRunning: () => blockSink !== null,
  audioHeld: () => false,
  cameraAvailable: () => true,
  startCamera: async () => {},
  stopCamera: () => {},
};

function makePhone(hash = "#code=482913"): BrowserPhone {
  const deps: PhoneDeps = {
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    now: () => clock,
    setTimeout: (fn, ms) => {
      const id = timers.length + 1;
      timers.push({ fn, at: clock + ms, id });
      return id;
    },
    clearTimeout: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
    location: { host: "10.77.0.2:38222", hostname: "10.77.0.2", hash, pathname: "/", search: "" },
    replaceUrl: (url) => replaced.push(url),
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v), removeItem: (k) => void store.delete(k) },
    userAgent: "Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/126 Mobile",
    media,
  };
  return new BrowserPhone(deps);
}

function advance(ms: number) {
  clock += ms;
  for (const t of timers.filter((x) => x.at <= clock)) {
    timers = timers.filter((x) => x !== t);
    t.fn();
  }
}

const last = () => sockets[sockets.length - 1];
const snap = async (phone: BrowserPhone) => (await phone.invoke("poll_core_snapshot")) as CoreSnapshot;

async function pairedPhone() {
  const phone = makePhone();
  await phone.invoke("start_auto_connect");
  last().accept();
  last().deliver({ type: "pairing_decision", accepted: true, session_id: "session-9", error: null });
  last().deliver({ type: "connection_state_changed", session_id: "session-9", state: "connected", detail: null });
  return phone;
}

beforeEach(() => {
  sockets = [];
  timers = [];
  clock = 1_700_000_000_000;
  replaced = [];
  blockSink = null;
  micAllowed = true;
  store.clear();
});

describe("pairing by the fragment's code", () => {
  it("takes the code out of the address, sends the pairing request and reaches connected", async () => {
    const phone = makePhone("#code=482913&lang=ja");
    expect(replaced).toEqual(["/#lang=ja"]);
    expect(phone.hasCode()).toBe(true);
    const pairing = (await phone.invoke("start_auto_connect")) as CoreSnapshot;
    expect(pairing.session.state).toBe("pairing");
    expect(last().url).toBe("wss://10.77.0.2:38222/ws");
    last().accept();
    const [request] = last().texts();
    expect(request).toMatchObject({
      requestId: null,
      sentAtMs: clock,
      body: { type: "pairing_request", method: "pairing_code", code: "482913", device: { role: "mobile", platform: "android" } },
    });
    expect(Object.keys(request.body)).toEqual(["type", "method", "device", "code"]);
    last().deliver({ type: "pairing_decision", accepted: true, session_id: "session-9", error: null });
    expect((await snap(phone)).session.state).toBe("connecting");
    last().deliver({ type: "connection_state_changed", session_id: "session-9", state: "connected", detail: null });
    const s = await snap(phone);
    expect(s.session).toMatchObject({ state: "connected", sessionId: "session-9", method: "pairing_code", lastError: null });
    expect(s.discovery.candidates).toHaveLength(1);
    expect(s.session.selectedDeviceId).toBe(s.discovery.candidates[0].device.deviceId);
  });

  it("asks for a code when none is known, and pairs with a typed one", async () => {
    const phone = makePhone("");
    expect(phone.hasCode()).toBe(false);
    await expect(phone.invoke("start_auto_connect")).rejects.toThrow(TEXTS.codeNeeded);
    expect(mapBackendText(TEXTS.codeNeeded)).toEqual({ key: "phone.error.codeNeeded" });
    expect(sockets).toHaveLength(0);
    await phone.invoke("connect_with_pairing_code", { code: "123456" });
    last().accept();
    expect(last().texts()[0].body.code).toBe("123456");
  });
});

describe("the desktop's own description", () => {
  const said = (device: Record<string, unknown>) => ({ type: "discovery_announcement", device, session_state: "connected", network: { kind: "lan_wifi", name: "Browser Control", ipv4: null }, services: null });
  const desk = { deviceId: "desktop-1", deviceName: "Voxtrel (linux)", role: "desktop", platform: "linux" };
  it("names the candidate by the desktop's announcement once paired; the address until then", async () => {
    const phone = await pairedPhone();
    expect((await snap(phone)).discovery.candidates[0].device).toMatchObject({ deviceName: "Desktop (10.77.0.2)", platform: "unknown" });
    last().deliver(said(desk));
    const s = await snap(phone);
    expect(s.discovery.candidates[0].device).toMatchObject({ deviceName: "Voxtrel (linux)", platform: "linux" });
    expect(s.session.selectedDeviceId).toBe(s.discovery.candidates[0].device.deviceId);
  });
  it.each([
    ["a phone's description", { ...desk, role: "mobile", platform: "ios" }],
    ["a blank name", { ...desk, deviceName: "  " }],
    ["a name over 128 characters", { ...desk, deviceName: "x".repeat(129) }],
    ["a platform no desktop runs", { ...desk, platform: "android" }],
    ["no device", null],
  ])("ignores %s", async (_, device) => {
    const phone = await pairedPhone();
    last().deliver(said(device as Record<string, unknown>));
    expect((await snap(phone)).discovery.candidates[0].device).toMatchObject({ deviceName: "Desktop (10.77.0.2)", platform: "unknown" });
  });
});

describe("refusals", () => {
  const wrong = { code: "invalid_pairing_code", message: "The pairing code is invalid or expired.", retryable: true, detail: null };
  const busy = { code: "device_busy", message: "Desktop already has an active session.", retryable: true, detail: null };

  it.each([
    ["wrong code", wrong, "phone.error.wrongCode"],
    ["desktop busy", busy, "phone.error.busy"],
    ["locked out (said by the desktop)", { ...wrong, detail: "locked out" }, "phone.error.lockedOut"],
  ])("%s maps to its text and ends the attempt without retrying", async (_, error, key) => {
    const phone = makePhone();
    await phone.invoke("start_auto_connect");
    last().accept();
    last().deliver({ type: "pairing_decision", accepted: false, session_id: null, error });
    const s = await snap(phone);
    expect(s.session.state).toBe("error");
    expect(sessionErrorText(s.session.lastError!)).toEqual({ key });
    expect(last().closedWith).toBe(1000);
    advance(60000);
    expect(sockets).toHaveLength(1);
  });

  it("a refused code is spent; the fifth wrong code within a minute says locked out", async () => {
    const phone = makePhone();
    await phone.invoke("start_auto_connect");
    last().accept();
    last().deliver({ type: "pairing_decision", accepted: false, session_id: null, error: wrong });
    expect(phone.hasCode()).toBe(false);
    for (let i = 2; i <= 5; i++) {
      advance(1000);
      await phone.invoke("connect_with_pairing_code", { code: `11111${i}` });
      last().accept();
      last().deliver({ type: "pairing_decision", accepted: false, session_id: null, error: wrong });
      const key = sessionErrorText((await snap(phone)).session.lastError!);
      expect(key).toEqual({ key: i < 5 ? "phone.error.wrongCode" : "phone.error.lockedOut" });
    }
  });
});

describe("a dropped socket", () => {
  it("shows the retry text, reconnects with the same code and says it resumed", async () => {
    const phone = await pairedPhone();
    const events: string[] = [];
    phone.subscribe((e) => events.push(e.kind));
    last().drop();
    const lost = await snap(phone);
    expect(lost.session.state).toBe("reconnecting");
    expect(sessionErrorText(lost.session.lastError!)).toEqual({ key: "phone.error.connectionLost" });
    expect(sockets).toHaveLength(1);
    advance(500);
    expect(sockets).toHaveLength(2);
    last().drop(); // the desktop is not back yet: the next try waits longer
    advance(500);
    expect(sockets).toHaveLength(2);
    advance(500);
    expect(sockets).toHaveLength(3);
    last().accept();
    expect(last().texts()[0].body).toMatchObject({ type: "pairing_request", code: "482913" });
    last().deliver({ type: "pairing_decision", accepted: true, session_id: "session-10", error: null });
    last().deliver({ type: "connection_state_changed", session_id: "session-10", state: "connected", detail: null });
    const back = await snap(phone);
    expect(back.session).toMatchObject({ state: "connected", sessionId: "session-10", lastError: null });
    expect(events).toContain("resumed");
  });

  it("a page shown again tries at once", async () => {
    const phone = await pairedPhone();
    last().drop();
    phone.wake();
    expect(sockets).toHaveLength(2);
    phone.wake(); // one attempt at a time
    expect(sockets).toHaveLength(2);
  });
});

describe("streaming, mute and disconnect", () => {
  it("sends audio frames with rising sequence numbers, silence while muted, and ends as the native phone", async () => {
    const phone = await pairedPhone();
    const socket = last();
    await phone.invoke("request_ios_microphone_permission");
    await phone.invoke("start_audio_stream", { payload: { sampleRate: 48000, channels: 1, frameSize: 480 } });
    await phone.invoke("start_ios_native_capture", { sampleRate: 48000 });
    const tone = Int16Array.from({ length: 480 }, (_, i) => (i % 2 ? 16384 : -16384));
    blockSink!(tone);
    blockSink!(tone);
    await phone.invoke("toggle_mute");
    blockSink!(tone);
    const frames = socket.binaries().map((b) => new DataView(b.buffer, b.byteOffset, b.length));
    expect(frames.map((f) => f.getBigUint64(12, true))).toEqual([1n, 2n, 3n]);
    expect(frames[0].getInt16(36, true)).toBe(-16384);
    expect(frames[2].getInt16(36 + 2, true)).toBe(0);
    expect(frames[2].getFloat32(28, true)).toBe(0);
    expect(((await phone.invoke("get_audio_status")) as { framesSent: number }).framesSent).toBe(3);
    await phone.invoke("toggle_mute");
    const before = socket.texts().length;
    const s = (await phone.invoke("disconnect_session")) as CoreSnapshot;
    expect(s.session.state).toBe("disconnected");
    const bodies = socket.texts().map((m) => m.body);
    expect(bodies.slice(0, 2).map((b) => b.type)).toEqual(["pairing_request", "audio_stream_start"]);
    expect(bodies[1].audio).toEqual({ codec: "pcm16le", sampleRate: 48000, channels: 1, frameSize: 480 });
    expect(bodies.filter((b) => b.type === "mute_changed").map((b) => b.muted)).toEqual([true, false]);
    expect(bodies.slice(before)).toEqual([
      { type: "audio_stream_stop", session_id: "session-9", reason: "manual_disconnect" },
      { type: "disconnect", session_id: "session-9", reason: "manual_disconnect" },
    ]);
    expect(socket.closedWith).toBe(1000);
    advance(60000);
    expect(sockets).toHaveLength(1); // no retry after the user's own disconnect
  });

  it("a refused microphone gives its text", async () => {
    micAllowed = false;
    const phone = makePhone();
    await expect(phone.invoke("request_ios_microphone_permission")).rejects.toThrow(TEXTS.microphoneRefused);
    expect(mapBackendText(TEXTS.microphoneRefused)).toEqual({ key: "phone.error.micRefused" });
  });

  it("the desktop's mute and disconnect apply", async () => {
    const phone = await pairedPhone();
    last().deliver({ type: "mute_changed", session_id: "session-9", muted: true });
    expect((await snap(phone)).session).toMatchObject({ state: "muted", muted: true });
    last().deliver({ type: "disconnect", session_id: "other", reason: null });
    expect((await snap(phone)).session.state).toBe("muted");
    last().deliver({ type: "disconnect", session_id: "session-9", reason: null });
    expect((await snap(phone)).session.state).toBe("disconnected");
    advance(60000);
    expect(sockets).toHaveLength(1);
  });
});
