// @vitest-environment happy-dom
// The desktop screen on Linux after a failed (or half-done) one-click microphone install: the
// driver banner shows the back end's text in the user's language, found by its code: the
// catalogue text in every language but Simplified Chinese, which shows the back end's own text.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ERROR_CATALOGS } from "../../src/i18n/languages";
import { fillPlaceholders } from "../../src/i18n/languages";
import type { LanguageCode } from "../../src/i18n/types";
import { idleDesktopController, renderDesktopScreen, useScreenHarness } from "./screen";
import { installHandler, removeHandler, resetBackend } from "./backend";

const missingAudio = {
  transportConnected: false,
  streaming: false,
  framesSent: 0,
  framesReceived: 0,
  lastPeakLevel: 0,
  spectrumBands: [],
  lastError: null,
  lastErrorCode: null,
  lastErrorParams: null,
  virtualDeviceName: null,
  virtualDriverReady: false,
  virtualDriverIssue: "Voxtrel Microphone was not detected. Create it with one click, then choose Voxtrel Microphone as the microphone in your meeting app.",
  estimatedLatencyMs: 0,
  playbackTargetLatencyMs: 0,
  localPlaybackEnabled: false,
  localPlaybackActive: false,
  inputGainPercent: 100,
};

interface Outcome {
  name: string;
  code: string;
  params: Record<string, string>;
  message: string; // the back end's text (zh-CN)
  // The install's answer: a rejection with the error record, or a result carrying the code.
  kind: "error" | "result";
}

const outcomes: Outcome[] = [
  {
    name: "no audio server",
    code: "audio_server_missing",
    params: {},
    message: "没有找到正在运行的音频服务（PulseAudio 或 PipeWire），无法创建 Voxtrel Microphone。",
    kind: "error",
  },
  {
    name: "the server refuses",
    code: "microphone_create_failed",
    params: { error: "Access denied" },
    message: "无法创建 Voxtrel Microphone：Access denied",
    kind: "error",
  },
  {
    name: "configuration not written",
    code: "microphone_not_persisted",
    params: { reason: "cannot write /home/u/.config/pulse/default.pa: Not a directory" },
    message:
      "Voxtrel Microphone 已创建，但无法写入音频服务配置（cannot write /home/u/.config/pulse/default.pa: Not a directory），它只在本次登录期间存在。",
    kind: "result",
  },
  {
    name: "a text without a code of its own",
    code: "unexpected",
    params: { detail: "pa_context_connect: Connection refused" },
    message: "pa_context_connect: Connection refused",
    kind: "error",
  },
];

function answerInstall(o: Outcome) {
  if (o.kind === "result") {
    return () => ({
      status: "installed_not_persisted",
      message: o.message,
      detectedDeviceName: "Voxtrel Virtual Microphone",
      needsRecheck: true,
      openedExternalPage: false,
      usedBundledInstaller: false,
      messageCode: o.code,
      messageParams: o.params,
    });
  }
  // As the window's bridge rejects: one text, the error record as JSON.
  return () => {
    throw new Error(JSON.stringify({ error: o.message, code: o.code, params: o.params }));
  };
}

const expectedText = (lang: LanguageCode, o: Outcome) =>
  lang === "zh-CN" ? o.message : fillPlaceholders(ERROR_CATALOGS[lang][`error.${o.code}`], o.params);

useScreenHarness();
afterEach(() => removeHandler());

describe("Linux driver banner after a one-click install", () => {
  const cases = (["de", "ru", "zh-TW", "zh-CN"] as const).flatMap((lang) => outcomes.map((o) => [lang, o.name, o] as const));

  it.each(cases)("%s: %s", async (lang, _, o) => {
    localStorage.setItem("voxtrel.locale", lang);
    resetBackend({ install_virtual_driver: answerInstall(o), refresh_virtual_driver_binding: missingAudio });
    installHandler("null");
    const host = await renderDesktopScreen({ ...idleDesktopController(), audio: missingAudio, setAudio: vi.fn() });
    const banner = () => host.querySelector<HTMLElement>('[data-testid="driver-banner"]');
    expect(banner()).not.toBeNull();
    const install = banner()!.querySelector<HTMLButtonElement>("button.primary")!;
    await act(async () => install.click());

    const summary = banner()!.querySelector(".banner-summary span")!.textContent;
    const text = expectedText(lang, o);
    expect(summary).toBe(text);
    expect(banner()!.querySelector(".banner-panel p")!.textContent).toBe(text);
    if (lang !== "zh-CN") {
      // Nothing of the Chinese sentence leaks into another language, only its values.
      expect(summary).not.toContain("无法");
      for (const value of Object.values(o.params)) expect(summary).toContain(value);
    }
  });
});
