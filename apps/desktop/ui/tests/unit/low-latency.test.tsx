// @vitest-environment happy-dom
// The low-latency switch end to end in the page: the real controller and stored preferences
// behind the toolbar, over the window's message handler and over the browser-mode HTTP bridge,
// against a back end that keeps the mode; and the monitor card's figures while the mode is on.
import { act, createElement } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AudioStatus } from "../../src/api/types";
import { advance, backend, installHandler, removeHandler, resetBackend } from "./backend";
import { renderScreen, useScreenHarness } from "./screen";

const LOW_LATENCY_KEY = "voxtrel.desktop.lowLatencyMode";

const status = (over: Partial<AudioStatus> = {}): AudioStatus => ({
  transportConnected: true,
  streaming: true,
  framesSent: 0,
  framesReceived: 100,
  lastPeakLevel: 0.2,
  spectrumBands: [],
  lastError: null,
  virtualDeviceName: "Voxtrel Virtual Microphone",
  virtualDriverReady: true,
  virtualDriverIssue: null,
  estimatedLatencyMs: 54,
  playbackTargetLatencyMs: 42,
  localPlaybackEnabled: false,
  localPlaybackActive: false,
  inputGainPercent: 100,
  lowLatencyMode: false,
  targetBufferMs: 0,
  driftPpm: 0,
  ...over,
});

// A back end that keeps the mode as the real one does: the command answers the new status.
function modeKeepingAnswers(initial: boolean, failSet = false) {
  let on = initial;
  const current = () => status(on ? { lowLatencyMode: true, targetBufferMs: 12, driftPpm: 2.5 } : {});
  const snapshot = { localDevice: {}, discovery: { localDevice: {}, candidates: [] }, session: { state: "idle", selectedDeviceId: null, sessionId: null, method: null, muted: false, lastError: null } };
  return {
    app_overview: { targetPlatform: "linux" },
    get_core_snapshot: snapshot,
    poll_core_snapshot: snapshot,
    get_video_status: { streaming: false },
    system_preferred_languages: [],
    get_audio_status: () => current(),
    set_low_latency_mode: (args: Record<string, unknown>) => {
      if (failSet) throw new Error("low latency mode unavailable");
      if (typeof args.enabled !== "boolean") throw new Error("invalid args `enabled`");
      on = args.enabled;
      return current();
    },
  };
}

// The browser-mode bridge: the page's address carries the token, commands are POSTed to
// /api/invoke/<name>; each one is recorded in `backend.calls` as the window handler does, and
// its Authorization header in `authorizations`.
const authorizations: string[] = [];
function installBrowserMode(token: string) {
  window.history.replaceState(null, "", `/#token=${token}`);
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    authorizations.push((init?.headers as Record<string, string>).Authorization);
    const command = decodeURIComponent(url.replace(/^\/api\/invoke\//, ""));
    const args = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
    backend.calls.push({ command, at: Date.now() - backend.start, args });
    const a = backend.answers[command];
    try {
      const reply = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : (a ?? null);
      return new Response(JSON.stringify(reply), { status: 200 });
    } catch (err) {
      return new Response(JSON.stringify({ error: (err as Error).message }), { status: 400 });
    }
  });
  vi.stubGlobal("fetch", fetch);
}

const BRIDGES = [
  ["window message handler", () => installHandler("null")],
  ["browser-mode HTTP", () => installBrowserMode("t0ken")],
] as const;

let root: Root | undefined;
let host: HTMLElement | undefined;
let controller: import("../../src/controller/useController").Controller;

// The toolbar as the desktop screen wires it: the real controller and stored preferences.
async function mountToolbar() {
  const { useController } = await import("../../src/controller/useController");
  const { usePlaybackPreferences } = await import("../../src/desktop/usePlaybackPreferences");
  const { Toolbar } = await import("../../src/desktop/Toolbar");
  const { I18nProvider } = await import("../../src/i18n/I18nProvider");
  const { createRoot } = await import("react-dom/client");
  function Harness() {
    const c = useController((key) => key);
    controller = c;
    const prefs = usePlaybackPreferences(c);
    return createElement(Toolbar, {
      audio: c.audio,
      playbackBusy: prefs.playbackBusy,
      gainBusy: prefs.gainBusy,
      onTogglePlayback: prefs.togglePlayback,
      onChooseGain: prefs.chooseGain,
      lowLatencyBusy: prefs.lowLatencyBusy,
      onToggleLowLatency: prefs.toggleLowLatency,
      approvalRequired: null,
      approvalBusy: false,
      onToggleApproval: () => {},
    });
  }
  host = document.createElement("div");
  document.body.appendChild(host);
  const created = createRoot(host);
  root = created;
  await act(async () => created.render(createElement(I18nProvider, null, createElement(Harness))));
  await advance(1300); // the first audio status poll answers at 1200 ms
}

const lowLatencySwitch = () => host!.querySelector<HTMLButtonElement>('[data-testid="low-latency-switch"]')!;
const modeCommands = () => backend.calls.filter((c) => c.command === "set_low_latency_mode").map((c) => c.args);

describe("low-latency switch", () => {
  beforeEach(() => {
    vi.resetModules();
    vi.useFakeTimers();
    localStorage.clear();
    sessionStorage.clear();
    localStorage.setItem("voxtrel.locale", "en");
    // Past the first start's feedback guard: local playback is left as it is.
    localStorage.setItem("voxtrel.desktop.localPlaybackEnabled.feedbackGuard.v1", "1");
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    window.history.replaceState(null, "", "/");
    authorizations.length = 0;
  });
  afterEach(async () => {
    await act(async () => root?.unmount());
    host?.remove();
    root = undefined;
    host = undefined;
    removeHandler();
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it.each(BRIDGES)("over the %s it turns the mode on and off and keeps the choice", async (_, install) => {
    resetBackend(modeKeepingAnswers(false));
    install();
    await mountToolbar();
    expect(backend.calls.some((c) => c.command === "get_audio_status")).toBe(true);
    expect(lowLatencySwitch().getAttribute("aria-checked")).toBe("false");
    expect(lowLatencySwitch().closest("label")!.title).toBe("Lowers the delay on a good Wi-Fi; on a poor one the sound may cut out.");

    await act(async () => lowLatencySwitch().click());
    await advance(20);
    expect(modeCommands()).toEqual([{ enabled: true }]);
    expect(lowLatencySwitch().getAttribute("aria-checked")).toBe("true");
    expect(controller.audio?.targetBufferMs).toBe(12);
    expect(localStorage.getItem(LOW_LATENCY_KEY)).toBe("true");

    await act(async () => lowLatencySwitch().click());
    await advance(20);
    expect(modeCommands()).toEqual([{ enabled: true }, { enabled: false }]);
    expect(lowLatencySwitch().getAttribute("aria-checked")).toBe("false");
    expect(localStorage.getItem(LOW_LATENCY_KEY)).toBe("false");
    // Over HTTP every command carried the token.
    expect(authorizations.filter((a) => a !== "Bearer t0ken")).toEqual([]);
  });

  it.each(BRIDGES)("over the %s a refused change is shown and not stored", async (_, install) => {
    resetBackend(modeKeepingAnswers(false, true));
    install();
    await mountToolbar();
    await act(async () => lowLatencySwitch().click());
    await advance(20);
    expect(modeCommands()).toEqual([{ enabled: true }]);
    expect(controller.error).toBe("low latency mode unavailable");
    expect(lowLatencySwitch().getAttribute("aria-checked")).toBe("false");
    expect(lowLatencySwitch().disabled).toBe(false); // ready for another try
    expect(localStorage.getItem(LOW_LATENCY_KEY)).toBeNull();
  });

  it.each([
    { stored: "true", backEndOn: false, sent: [{ enabled: true }] },
    { stored: "false", backEndOn: true, sent: [{ enabled: false }] },
    { stored: "true", backEndOn: true, sent: [] },
    { stored: null, backEndOn: false, sent: [] }, // never chosen: the back end's default stays
    { stored: "yes", backEndOn: false, sent: [] }, // not a stored choice
  ])("stored $stored with the mode on=$backEndOn at start sends $sent", async ({ stored, backEndOn, sent }) => {
    if (stored !== null) localStorage.setItem(LOW_LATENCY_KEY, stored);
    resetBackend(modeKeepingAnswers(backEndOn));
    installHandler("null");
    await mountToolbar();
    await advance(3000); // later polls must not apply it again
    expect(modeCommands()).toEqual(sent);
    const expectedOn = stored === "true" || stored === "false" ? stored === "true" : backEndOn;
    expect(lowLatencySwitch().getAttribute("aria-checked")).toBe(String(expectedOn));
  });

  it("a back end whose status does not report the mode is not asked to change it", async () => {
    localStorage.setItem(LOW_LATENCY_KEY, "false");
    const answers = modeKeepingAnswers(false);
    const { lowLatencyMode: _m, targetBufferMs: _t, driftPpm: _d, ...older } = status();
    resetBackend({ ...answers, get_audio_status: older });
    installHandler("null");
    await mountToolbar();
    expect(controller.audio?.inputGainPercent).toBe(100); // the status did arrive
    expect(modeCommands()).toEqual([]);
  });
});

describe("monitor card", () => {
  useScreenHarness();

  async function card(audio: AudioStatus) {
    const c = { audio, video: null, actionPending: false, onToggleMute: vi.fn(), onDisconnect: vi.fn() };
    const element = await renderScreen(async () => (await import("../../src/desktop/ConnectedStage")).ConnectedStage as never, c);
    return element.querySelector('[data-testid="audio-monitor"]')!;
  }

  it.each([
    { driftPpm: 3.44, text: "Target buffer12 msClock drift +3.4 ppm" },
    { driftPpm: -7.06, text: "Target buffer12 msClock drift -7.1 ppm" },
    { driftPpm: 0, text: "Target buffer12 msClock drift 0.0 ppm" },
  ])("with the mode on it shows the target buffer and a drift of $driftPpm ppm", async ({ driftPpm, text }) => {
    const monitor = await card(status({ lowLatencyMode: true, targetBufferMs: 12, driftPpm }));
    expect(monitor.querySelector('[data-testid="target-buffer"]')?.textContent).toBe(text);
  });

  it("with the mode off it shows no target buffer", async () => {
    // Figures left over from the mode are not shown once it is off.
    const monitor = await card(status({ lowLatencyMode: false, targetBufferMs: 12, driftPpm: 1 }));
    expect(monitor.querySelector('[data-testid="audio-chip"]')).not.toBeNull();
    expect(monitor.querySelector('[data-testid="target-buffer"]')).toBeNull();
    expect(monitor.textContent).not.toContain("Target buffer");
  });
});
