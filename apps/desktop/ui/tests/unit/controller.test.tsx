// @vitest-environment happy-dom
// The controller's timers against a recording stand-in for the window's message handler: the
// real hook runs in a DOM with fake timers, and each case reads which commands were called when.
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PRIVACY_POLICY_VERSION } from "../../src/controller/privacy";
import { advance, backend, installHandler as installRecorder, mountController, removeHandler, resetBackend, times } from "./backend";

const snapshot = (state: string, candidates: unknown[] = []) => ({
  localDevice: {},
  discovery: { localDevice: {}, candidates },
  session: { state, selectedDeviceId: null, sessionId: null, method: null, muted: false, lastError: null },
});
const audio = (streaming: boolean) => ({ streaming, transportConnected: streaming, lastPeakLevel: 0, spectrumBands: [] });

// A command without an answer fails, as an unknown command would.
const installHandler = () => installRecorder("reject");

type Ctl = import("../../src/controller/useController").Controller;
let root: Root;
let latest: Ctl;

async function mount() {
  root = await mountController((c) => (latest = c));
}

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  resetBackend({
    app_overview: { targetPlatform: "linux" },
    get_core_snapshot: snapshot("idle"),
    poll_core_snapshot: snapshot("idle"),
    get_audio_status: audio(false),
    get_video_status: { streaming: false },
    system_preferred_languages: [],
    deactivate_ios_audio_session: null,
    stop_ios_native_capture: audio(false),
  });
});
afterEach(async () => {
  await act(async () => root?.unmount());
  removeHandler();
  vi.useRealTimers();
});

// A connected iOS session with a session id, the privacy policy accepted and the microphone
// granted.
function connectedOnIos() {
  installHandler();
  localStorage.setItem("voxtrel.mobile.privacy_policy_version", PRIVACY_POLICY_VERSION);
  const live = { ...snapshot("connected"), session: { ...snapshot("connected").session, sessionId: "session-1" } };
  Object.assign(backend.answers, {
    app_overview: { targetPlatform: "ios" },
    get_core_snapshot: live,
    poll_core_snapshot: live,
    activate_ios_audio_session: null,
    request_ios_microphone_permission: true,
  });
}

describe("controller timers", () => {
  it("outside the shell nothing is polled and commands report the back end missing", async () => {
    await mount();
    await advance(5000);
    expect(backend.calls).toEqual([]);
    await act(async () => latest.onAutoConnect());
    expect(latest.error).toBe("desktop.error.backendUnavailable");
  });

  it("starts, polls the snapshot every second and the status after 1200 ms", async () => {
    installHandler();
    await mount();
    await advance(3100);
    expect(times("app_overview")).toEqual([0]);
    expect(times("get_core_snapshot")).toEqual([0]);
    expect(times("poll_core_snapshot")).toEqual([1000, 2000, 3000]);
    expect(times("get_audio_status")).toEqual([1200, 2000, 2800]);
    expect(times("get_video_status")).toEqual([1200, 2200]);
    expect(latest.overview).toEqual({ targetPlatform: "linux" });
  });

  it("the audio poll switches to 80 ms as soon as a status says streaming", async () => {
    installHandler();
    await mount();
    await advance(1300); // first poll at 1200: not streaming
    backend.answers.get_audio_status = audio(true);
    await advance(800); // the poll at 2000 answers streaming
    expect(times("get_audio_status")).toEqual([1200, 2000, 2080]); // re-armed, not polled again at once
    resetBackend(backend.answers);
    await advance(400);
    const gaps = times("get_audio_status");
    expect(gaps.length).toBeGreaterThanOrEqual(4);
    expect(gaps[gaps.length - 1] - gaps[gaps.length - 2]).toBe(80);
  });

  it("connects to the first candidate 900 ms after discovery finds one (not on iOS)", async () => {
    installHandler();
    const found = snapshot("discovering", [{ device: { deviceId: "d@10.0.0.2" }, network: { ipv4: "10.0.0.2" } }]);
    backend.answers.get_core_snapshot = found;
    backend.answers.poll_core_snapshot = found;
    backend.answers.connect_first_candidate = snapshot("connecting");
    await mount();
    await advance(850);
    expect(times("connect_first_candidate")).toEqual([]);
    await advance(100);
    expect(times("connect_first_candidate")).toEqual([900]);
  });

  it("on iOS discovery never connects by itself", async () => {
    installHandler();
    backend.answers.app_overview = { targetPlatform: "ios" };
    const found = snapshot("discovering", [{ device: { deviceId: "d@10.0.0.2" }, network: { ipv4: "10.0.0.2" } }]);
    backend.answers.get_core_snapshot = found;
    backend.answers.poll_core_snapshot = found;
    await mount();
    await advance(3000);
    expect(times("connect_first_candidate")).toEqual([]);
  });

  it("a command's error text reaches the screens as it is", async () => {
    installHandler();
    backend.answers.connect_with_pairing_code = () => {
      throw new Error("配对码格式无效。");
    };
    await mount();
    await act(async () => latest.onPairingCodeSubmit("12"));
    expect(latest.error).toBe("配对码格式无效。");
    expect(backend.calls.find((c) => c.command === "connect_with_pairing_code")?.args).toEqual({ code: "12" });
    expect(latest.actionPending).toBe(false);
  });

  it("a code that meets several desktops waits for a pick and then goes to the picked one only", async () => {
    installHandler();
    backend.answers.connect_with_pairing_code = () => {
      throw new Error("several_desktops: 附近有多台工作站，请选择要连接的一台。");
    };
    backend.answers.connect_to_candidate = snapshot("pairing");
    await mount();
    await act(async () => latest.onPairingCodeSubmit("246810"));
    expect(latest.codeAwaitingDesktop).toBe("246810");
    expect(latest.error).toBeNull(); // the phone screen says it in the user's language
    expect(times("connect_to_candidate")).toEqual([]);

    await act(async () => latest.onConnectCandidate("desk-b@10.77.0.10", "246810"));
    expect(backend.calls.filter((c) => c.command === "connect_to_candidate").map((c) => c.args)).toEqual([
      { deviceId: "desk-b@10.77.0.10", code: "246810" },
    ]);
    expect(latest.codeAwaitingDesktop).toBeNull();

    // Cancelling forgets the code; any other failure is shown as it is and asks for no pick.
    await act(async () => latest.onPairingCodeSubmit("246810"));
    await act(async () => latest.onCancelDesktopPick());
    expect(latest.codeAwaitingDesktop).toBeNull();
    backend.answers.connect_with_pairing_code = () => {
      throw new Error("附近没有可连接的工作站。");
    };
    await act(async () => latest.onPairingCodeSubmit("246810"));
    expect(latest.codeAwaitingDesktop).toBeNull();
    expect(latest.error).toBe("附近没有可连接的工作站。");
    // Connecting from the list without a code sends none.
    await act(async () => latest.onConnectCandidate("desk-a@10.77.0.30"));
    expect(backend.calls.filter((c) => c.command === "connect_to_candidate").at(-1)?.args).toEqual({
      deviceId: "desk-a@10.77.0.30",
    });
  });

  it("on iOS three failed capture starts leave a 2 s cooldown", async () => {
    connectedOnIos();
    backend.answers.start_audio_stream = audio(false); // the transport never connects
    await mount();
    await advance(1250); // keep-alive tick at 1200 starts the attempts
    await advance(2200); // attempts 2 and 3 wait 700 and 1050 ms
    const attempts = times("start_audio_stream");
    expect(attempts).toHaveLength(3);
    expect(latest.error).toBe("audio transport not connected");
    await advance(1200); // the next keep-alive tick falls inside the cooldown
    expect(times("start_audio_stream")).toHaveLength(3);
    await advance(1500);
    expect(times("start_audio_stream").length).toBeGreaterThan(3);
  });

  it("on iOS a connected session starts capture once, also when the capture command answers null", async () => {
    connectedOnIos();
    backend.answers.start_audio_stream = audio(true);
    backend.answers.start_ios_native_capture = null;
    backend.answers.get_audio_status = audio(true);
    await mount();
    await advance(4000);
    expect(times("start_audio_stream")).toHaveLength(1);
    expect(times("start_ios_native_capture")).toHaveLength(1);
    expect(backend.calls.find((c) => c.command === "start_audio_stream")?.args).toEqual({
      payload: { sampleRate: 48000, channels: 1, frameSize: 480 },
    });
    expect(latest.error).toBeNull();
  });

  describe("on iOS a connect command waits for the session", () => {
    // The phone's connect answers "pairing"; the snapshot polls answer `state(t)`.
    async function connectAndWait(method: string, state: (at: number) => string) {
      installHandler();
      localStorage.setItem("voxtrel.mobile.privacy_policy_version", PRIVACY_POLICY_VERSION);
      const at = (s: string) => ({ ...snapshot(s), session: { ...snapshot(s).session, method, sessionId: s === "connected" ? "session-1" : null } });
      Object.assign(backend.answers, {
        app_overview: { targetPlatform: "ios" },
        connect_to_candidate: at("pairing"),
        poll_core_snapshot: () => at(state(Date.now() - backend.start)),
        activate_ios_audio_session: null,
        request_ios_microphone_permission: true,
        start_audio_stream: audio(true),
        start_ios_native_capture: audio(true),
      });
      await mount();
      await advance(100);
      let doneAt = -1;
      void act(async () => latest.onConnectCandidate("desk-1")).then(() => (doneAt = Date.now() - backend.start));
      return { done: () => doneAt };
    }

    it.each([
      ["auto_discovery", 35000],
      ["qr_code", 35000],
      ["pairing_code", 10000],
    ])("pairing by %s that never settles is polled at its pace for %i ms, then given up", async (method, limit) => {
      const wait = await connectAndWait(method, () => "pairing");
      await advance(40000);
      expect(wait.done()).toBeGreaterThanOrEqual(100 + limit);
      expect(wait.done()).toBeLessThan(100 + limit + 400);
      // The wait polls every 200 ms besides the snapshot poll's second.
      const during = times("poll_core_snapshot").filter((t) => t > 100 && t <= 100 + limit);
      expect(during.length).toBeGreaterThan(limit / 200 - 5);
      expect(times("start_audio_stream")).toEqual([]);
    });

    it("pairing without the code allowed after 20 s starts capture at once", async () => {
      const wait = await connectAndWait("auto_discovery", (t) => (t < 20000 ? "pairing" : "connected"));
      await advance(21000);
      expect(wait.done()).toBeGreaterThanOrEqual(20000);
      expect(wait.done()).toBeLessThan(20400);
      const starts = times("start_audio_stream");
      expect(starts).toHaveLength(1);
      expect(starts[0]).toBeLessThan(20400);
    });
  });
});
