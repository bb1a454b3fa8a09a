// @vitest-environment happy-dom
// The desktop screen's stateful flows with real hooks and fake timers: the driver rechecks and
// the stored playback and gain preferences. The back end is a recording message handler.
import { act, createElement, useState } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AudioStatus } from "../../src/api/types";
import { advance, backend, installHandler, removeHandler, resetBackend, times } from "./backend";

let root: Root;

const status = (over: Partial<AudioStatus>) =>
  ({ streaming: false, virtualDriverReady: false, virtualDriverIssue: null, virtualDeviceName: null, localPlaybackEnabled: false, inputGainPercent: 100, lowLatencyMode: false, targetBufferMs: 0, driftPpm: 0, ...over }) as AudioStatus;

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
  localStorage.clear();
  sessionStorage.clear();
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  resetBackend();
  installHandler("null");
});
afterEach(async () => {
  await act(async () => root?.unmount());
  removeHandler();
  vi.useRealTimers();
});

// A controller stand-in that keeps the audio status the flows set.
async function mountWith<T>(useHook: (c: never) => T, initial: AudioStatus | null) {
  const { createRoot } = await import("react-dom/client");
  const out: { value?: T; setAudio?: (s: AudioStatus) => void } = {};
  function Probe() {
    const [audio, setAudio] = useState<AudioStatus | null>(initial);
    out.setAudio = setAudio;
    const c = {
      audio,
      setAudio,
      onSetLocalPlaybackEnabled: async (enabled: boolean) => {
        backend.calls.push({ command: "onSetLocalPlaybackEnabled", at: Date.now() - backend.start, args: { enabled } });
        setAudio((a) => ({ ...(a as AudioStatus), localPlaybackEnabled: enabled }));
        return true;
      },
      onSetInputGainPercent: async (percent: number) => {
        backend.calls.push({ command: "onSetInputGainPercent", at: Date.now() - backend.start, args: { percent } });
        setAudio((a) => ({ ...(a as AudioStatus), inputGainPercent: percent }));
        return true;
      },
    };
    out.value = useHook(c as never);
    return null;
  }
  root = createRoot(document.createElement("div"));
  await act(async () => root.render(createElement(Probe)));
  return out;
}

describe("driver flow", () => {
  it("waiting for the device rechecks at 1, 2, 4, 8 and 16 s until it is ready", async () => {
    const { useDriverFlow } = await import("../../src/desktop/useDriverFlow");
    let refreshes = 0;
    backend.answers.install_virtual_driver = { status: "installed", message: "", detectedDeviceName: null, needsRecheck: true, openedExternalPage: false, usedBundledInstaller: false };
    backend.answers.refresh_virtual_driver_binding = () => {
      refreshes += 1;
      // The refresh right after installing and the first two rechecks find nothing.
      return refreshes <= 3 ? status({ virtualDriverIssue: "Voxtrel Microphone was not detected." }) : status({ virtualDriverReady: true, virtualDeviceName: "Voxtrel Virtual Microphone" });
    };
    const flow = await mountWith((c) => useDriverFlow(c, "linux"), status({}));
    await act(async () => flow.value!.onInstall());
    expect(flow.value!.state).toBe("waiting_ready");
    await advance(20000);
    expect(times("refresh_virtual_driver_binding")).toEqual([0, 1000, 2000, 4000]);
    expect(flow.value!.state).toBe("idle");
  });

  it("without a recheck answer waiting runs all five rechecks and no more", async () => {
    const { useDriverFlow } = await import("../../src/desktop/useDriverFlow");
    backend.answers.install_virtual_driver = { status: "launched", message: "started", detectedDeviceName: null, needsRecheck: true, openedExternalPage: false, usedBundledInstaller: false };
    backend.answers.refresh_virtual_driver_binding = status({});
    const flow = await mountWith((c) => useDriverFlow(c, "linux"), status({}));
    await act(async () => flow.value!.onInstall());
    await advance(30000);
    expect(times("refresh_virtual_driver_binding")).toEqual([0, 1000, 2000, 4000, 8000, 16000]);
    expect(flow.value!.message).toEqual({ key: "desktop.driver.waitingReadyLinux" }); // no issue text: the Linux waiting text
  });
});

describe("driver flow: installed for this log-in only", () => {
  it("keeps its warning with the code once the device is ready, and waits for nothing", async () => {
    const { useDriverFlow } = await import("../../src/desktop/useDriverFlow");
    const params = { reason: "cannot write /c/pulse/default.pa: Not a directory" };
    backend.answers.install_virtual_driver = {
      status: "installed_not_persisted",
      message: "Voxtrel Microphone 已创建，但无法写入音频服务配置（cannot write /c/pulse/default.pa: Not a directory），它只在本次登录期间存在。",
      detectedDeviceName: "Voxtrel Virtual Microphone",
      needsRecheck: true,
      openedExternalPage: false,
      usedBundledInstaller: false,
      messageCode: "microphone_not_persisted",
      messageParams: params,
    };
    backend.answers.refresh_virtual_driver_binding = status({ virtualDriverReady: true, virtualDeviceName: "Voxtrel Virtual Microphone" });
    const flow = await mountWith((c) => useDriverFlow(c, "linux"), status({}));
    await act(async () => flow.value!.onInstall());
    await advance(20000);
    expect(flow.value!.state).toBe("not_persisted");
    expect(flow.value!.message).toEqual({
      backEnd: { message: (backend.answers.install_virtual_driver as { message: string }).message, code: "microphone_not_persisted", params },
    });
    expect(times("refresh_virtual_driver_binding")).toEqual([0]);
  });
});

describe("stored preferences", () => {
  it("the first start after installation turns local playback off, even if 'true' was stored", async () => {
    const { usePlaybackPreferences } = await import("../../src/desktop/usePlaybackPreferences");
    localStorage.setItem("voxtrel.desktop.localPlaybackEnabled", "true");
    await mountWith((c) => usePlaybackPreferences(c), status({ localPlaybackEnabled: true }));
    await advance(50);
    expect(backend.calls.filter((c) => c.command === "onSetLocalPlaybackEnabled").map((c) => c.args)).toEqual([{ enabled: false }]);
    expect(localStorage.getItem("voxtrel.desktop.localPlaybackEnabled")).toBe("false");
    expect(localStorage.getItem("voxtrel.desktop.localPlaybackEnabled.feedbackGuard.v1")).toBe("1");
  });

  it("a stored gain of 150 is applied once; 130 is ignored", async () => {
    const { usePlaybackPreferences } = await import("../../src/desktop/usePlaybackPreferences");
    localStorage.setItem("voxtrel.desktop.localPlaybackEnabled.feedbackGuard.v1", "1");
    localStorage.setItem("voxtrel.desktop.inputGainPercent", "150");
    const probe = await mountWith((c) => usePlaybackPreferences(c), status({ inputGainPercent: 100 }));
    await advance(50);
    await act(async () => probe.setAudio!(status({ inputGainPercent: 100 })));
    await advance(50);
    expect(backend.calls.filter((c) => c.command === "onSetInputGainPercent").map((c) => c.args)).toEqual([{ percent: 150 }]);

    await act(async () => root.unmount());
    backend.calls = [];
    localStorage.setItem("voxtrel.desktop.inputGainPercent", "130");
    await mountWith((c) => usePlaybackPreferences(c), status({ inputGainPercent: 100 }));
    await advance(50);
    expect(backend.calls.filter((c) => c.command === "onSetInputGainPercent")).toEqual([]);
  });
});
