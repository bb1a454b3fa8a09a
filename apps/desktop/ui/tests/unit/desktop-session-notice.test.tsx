// @vitest-environment happy-dom
// How the last session ended, on the desktop screen while it waits for a phone: the session's
// error found by its code, in the page's language (Simplified Chinese shows the back end's own
// text); a text without a code of the catalogue, or a connected phone, shows nothing.
import { describe, expect, it } from "vitest";
import { CATALOGS, ERROR_CATALOGS } from "../../src/i18n/languages";
import type { LanguageCode } from "../../src/i18n/types";
import { idleDesktopController, renderDesktopScreen, useScreenHarness } from "./screen";

const phoneLeft = "手机已离开，正在等待下一台手机连接。";
const controlLost = "与对端的控制连接已断开，请重新连接。";

function controller(state: string, message: string | null, code: string | null) {
  const idle = idleDesktopController();
  return {
    ...idle,
    snapshot: {
      ...idle.snapshot,
      session: {
        ...idle.snapshot.session,
        state,
        sessionId: "session-1700000000000",
        lastError: message ? { code: "network_unavailable", message, retryable: true, detail: "peer connection closed" } : null,
        lastErrorCode: code,
        lastErrorParams: code ? {} : null,
      },
    },
  };
}

const notice = (host: HTMLElement) => host.querySelector('[data-testid="session-notice"]')?.textContent ?? null;

useScreenHarness();

describe("the desktop's notice of how the last session ended", () => {
  it.each([
    ["de", "disconnected", phoneLeft, "phone_left"],
    ["ja", "disconnected", phoneLeft, "phone_left"],
    ["en", "error", controlLost, "control_lost"],
    ["ru", "error", controlLost, "control_lost"],
  ] as const)("%s: %s with %s", async (lang, state, message, code) => {
    localStorage.setItem("voxtrel.locale", lang);
    const host = await renderDesktopScreen(controller(state, message, code));
    const shown = notice(host);
    expect(shown).toBe(ERROR_CATALOGS[lang as LanguageCode][`error.${code}`]);
    expect(shown).not.toContain(message.slice(0, 4)); // nothing of the back end's sentence
    // The desktop waits for the next phone: the pairing stage is shown, and a session that
    // ended is no error.
    expect(host.querySelector(".stage.pairing")).not.toBeNull();
    const status = host.querySelector('[data-testid="session-status"]')?.textContent;
    expect(status).toBe(CATALOGS[lang as LanguageCode][state === "disconnected" ? "common.notConnected" : "session.status.error"]);
  });

  it("Simplified Chinese shows the back end's own text", async () => {
    localStorage.setItem("voxtrel.locale", "zh-CN");
    const host = await renderDesktopScreen(controller("disconnected", phoneLeft, "phone_left"));
    expect(notice(host)).toBe(phoneLeft);
  });

  it.each([
    ["no error", "disconnected", null, null],
    ["a peer's own words", "error", "whatever the phone said", "unexpected"],
    ["a text without a code", "error", controlLost, null],
  ] as const)("nothing for %s", async (_, state, message, code) => {
    localStorage.setItem("voxtrel.locale", "de");
    const host = await renderDesktopScreen(controller(state, message, code));
    expect(notice(host)).toBeNull();
  });
});
