// @vitest-environment happy-dom
// The browser phone's microphone when the browser holds its audio back (Firefox keeps an
// AudioContext suspended while the phone has no audio output): the real capture code over fake
// browser parts whose resume() never settles, alone and under the real controller's timers.
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AUDIO_HELD_AFTER_MS, BrowserMedia } from "../../src/api/browserPhone/media";
import { BrowserPhone, TEXTS } from "../../src/api/browserPhone/session";
import type { AudioStatus } from "../../src/api/types";
import { PRIVACY_POLICY_VERSION } from "../../src/controller/privacy";
import { audioHeldBack } from "../../src/mobile/phoneScreenRules";
import { advance, mountController } from "./backend";
import { FakeSocket, fakeCapture } from "./browserPhoneFakes";

const tone = () => Int16Array.from({ length: 480 }, (_, i) => (i % 2 ? 8000 : -8000));

describe("capture on a context the browser holds", () => {
  let clock: number;
  const setup = () => {
    clock = 0;
    const { env, books } = fakeCapture(() => clock);
    return { media: new BrowserMedia(env), books };
  };

  // When the context starts to run (ms after capture start, null: never), and whether the capture
  // says it is held at each time.
  it.each([
    ["runs at once", 0, [[4999, false], [6000, false]]],
    ["runs after 3 s", 3000, [[2999, false], [6000, false]]],
    ["runs after 7 s", 7000, [[AUDIO_HELD_AFTER_MS - 1, false], [AUDIO_HELD_AFTER_MS, true], [7000, false]]],
    ["never runs", null, [[AUDIO_HELD_AFTER_MS - 1, false], [AUDIO_HELD_AFTER_MS, true], [60000, true]]],
  ] as const)("a context that %s", async (_, runsAt, samples) => {
    const { media, books } = setup();
    await media.requestMicrophone();
    await media.startAudio(() => {});
    for (const [at, held] of samples) {
      if (runsAt !== null && runsAt <= at && books.contexts[0].state !== "running") {
        clock = runsAt;
        books.contexts[0].run();
      }
      clock = at;
      expect(media.audioHeld(), `at ${at} ms`).toBe(held);
      expect(media.audioRunning()).toBe(runsAt !== null && runsAt <= at);
    }
  });

  it("asks the context to resume at most once while a call is open, however often capture is asked for", async () => {
    const { media, books } = setup();
    await media.requestMicrophone();
    for (let i = 0; i < 25; i++) {
      clock += 1200;
      await media.requestMicrophone();
      await media.startAudio(() => {});
    }
    expect(books.contexts[0].resumeCalls).toBe(1);
    expect(books.mostOpen).toBe(1);
  });

  it("a request that is no retry of held audio keeps the context (iOS starts one only from a tap)", async () => {
    const { media, books } = setup();
    await media.requestMicrophone();
    await media.startAudio(() => {});
    clock = AUDIO_HELD_AFTER_MS - 1;
    await media.requestMicrophone();
    expect(books.contexts).toHaveLength(1);
    expect(books.tracks).toHaveLength(1);
    media.stopAudio(false);
    clock = 60000;
    expect(media.audioHeld()).toBe(false); // nothing is wanted, nothing is held
  });
});

describe("held audio on the phone page, under the controller's timers", () => {
  type Ctl = import("../../src/controller/useController").Controller;
  let root: Root;
  let latest: Ctl;
  let sockets: FakeSocket[];
  let calls: { command: string; at: number }[];

  beforeEach(() => {
    vi.resetModules();
    vi.useFakeTimers();
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    localStorage.clear();
    localStorage.setItem("voxtrel.mobile.privacy_policy_version", PRIVACY_POLICY_VERSION);
    sockets = [];
    calls = [];
  });
  afterEach(async () => {
    await act(async () => root?.unmount());
    delete (window as unknown as { webkit?: unknown }).webkit;
    vi.useRealTimers();
  });

  function makePhone() {
    const capture = fakeCapture(() => Date.now());
    const phone = new BrowserPhone({
      createSocket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
      location: { host: "10.77.0.2:38222", hostname: "10.77.0.2", hash: "", pathname: "/", search: "" },
      replaceUrl: () => {},
      storage: null,
      userAgent: "Mozilla/5.0 (Android 14; Mobile; rv:128.0) Gecko/128.0 Firefox/128.0",
      media: new BrowserMedia(capture.env),
    });
    // The controller reaches this back end as it reaches any: through the page's bridge.
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: {
        voxtrel: {
          postMessage: async ({ command, args }: { command: string; args: Record<string, unknown> }) => {
            calls.push({ command, at: Date.now() });
            return phone.invoke(command, args);
          },
        },
      },
    };
    return { phone, books: capture.books };
  }

  async function mount() {
    root = await mountController((c) => (latest = c));
  }

  const audioOf = async (phone: BrowserPhone) => (await phone.invoke("get_audio_status")) as AudioStatus;

  it("one open resume for 30 s, the held text after 5 s, and a retry that starts capture afresh", async () => {
    const { phone, books } = makePhone();
    await phone.invoke("request_ios_microphone_permission"); // the page's "Allow microphone" tap
    await mount();
    await act(async () => void latest.onPairingCodeSubmit("482913"));
    await advance(20);
    const socket = sockets[0];
    socket.accept();
    socket.deliver({ type: "pairing_decision", accepted: true, session_id: "session-1", error: null });
    socket.deliver({ type: "connection_state_changed", session_id: "session-1", state: "connected", detail: null });

    await advance(1000);
    const started = calls.find((c) => c.command === "start_ios_native_capture")?.at;
    expect(started, "the capture started").toBeDefined();
    await advance(started! + AUDIO_HELD_AFTER_MS - 100 - Date.now());
    expect((await audioOf(phone)).lastError).toBeNull();
    await advance(200);
    expect((await audioOf(phone)).lastError).toBe(TEXTS.audioHeld);

    await advance(30000 - (Date.now() - calls[0].at));
    expect(books.mostOpen).toBe(1);
    expect(books.contexts).toHaveLength(1);
    expect(latest.audio).toMatchObject({ transportConnected: true, streaming: false, lastError: TEXTS.audioHeld });
    expect(audioHeldBack(latest.audio)).toBe(true);

    // "Retry microphone": the held context, its worklet and the microphone go; new ones come.
    const [held] = books.contexts;
    await act(async () => latest.onRetryAudio());
    expect(books.contexts).toHaveLength(2);
    expect(held.state).toBe("closed");
    expect(held.node.disconnected).toBe(true);
    expect(books.tracks.map((t) => t.readyState)).toEqual(["ended", "live"]);
    expect(books.open).toBe(1); // the new context's call; the closed one's was rejected
    expect((await audioOf(phone)).lastError).toBeNull();

    // This time the browser lets the audio run: blocks from the new worklet go to the desktop.
    const fresh = books.contexts[1];
    fresh.run();
    const before = socket.binaries().length;
    held.node.post(tone());
    fresh.node.post(tone());
    expect(socket.binaries().length - before).toBe(1);
    await advance(1000);
    expect(latest.audio).toMatchObject({ streaming: true, lastError: null });
    expect(books.mostOpen).toBe(1);
  });
});
