// @vitest-environment happy-dom
// @vitest-environment-options {"url": "https://10.77.0.2:38222/"}
// The phone screen as a phone's browser shows it (the page served over https by the desktop, the
// real browser phone back end behind the bridge, a stand-in controller): its own privacy notice
// in every language, no QR scanner, the chosen camera drawn as chosen, and audio the browser
// holds back said at once with the retry.
import { readFileSync } from "node:fs";
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { TEXTS } from "../../src/api/browserPhone/session";
import { PRIVACY_POLICY_VERSION } from "../../src/controller/privacy";
import { en } from "../../src/i18n/catalog/en";
import { CATALOGS, LANGUAGES } from "../../src/i18n/languages";
import { renderScreen, useScreenHarness } from "./screen";

let host: HTMLElement;
const q = (id: string) => host.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const click = (el: HTMLElement | null) => act(async () => el!.click());
const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

const desk = {
  device: { deviceId: "desktop@10.77.0.2", deviceName: "Desktop (10.77.0.2)", platform: "unknown" },
  network: { kind: "lan_wifi", name: null, ipv4: "10.77.0.2" },
  services: null,
  sessionState: "idle",
  availableMethods: ["pairing_code"],
  lastSeenMs: 0,
};
function controller(state: "idle" | "connected", audio: Record<string, unknown> | null = null) {
  const live = state === "connected";
  return {
    overview: { targetPlatform: "ios" },
    snapshot: {
      localDevice: {},
      discovery: { localDevice: {}, candidates: [desk] },
      session: { state, selectedDeviceId: live ? desk.device.deviceId : null, sessionId: live ? "session-1" : null, method: "pairing_code", muted: false, lastError: null },
    },
    audio,
    error: null,
    actionPending: false,
    codeAwaitingDesktop: null,
    onAutoConnect: vi.fn(async () => {}),
    onRetryAudio: vi.fn(async () => {}),
    startUsage: vi.fn(),
  };
}
async function mount(c: ReturnType<typeof controller>, language = "en") {
  localStorage.setItem("voxtrel.locale", language);
  host = await renderScreen(async () => (await import("../../src/mobile/MobileScreen")).default, c);
  await settle();
}
const accept = () => localStorage.setItem("voxtrel.mobile.privacy_policy_version", PRIVACY_POLICY_VERSION);

useScreenHarness();

describe("the browser phone's privacy notice", () => {
  // What the app's notice says and this page does not do.
  const APP_ONLY = /PostHog|analytics|IDFA|QR|Scan/i;
  it.each(LANGUAGES.map((l) => l.code))("%s: the consent and the policy are the page's own", async (lang) => {
    const texts = CATALOGS[lang];
    const consent = texts["phone.privacy.consentBody"];
    const policy = texts["phone.privacy.policyContent"];
    for (const text of [consent, policy]) {
      expect(text).toMatch(/TLS/);
      expect(text).not.toMatch(APP_ONLY);
    }
    if (lang !== "en") expect([consent, policy]).not.toContain(en["phone.privacy.consentBody"]);
    if (lang !== "en") expect(policy).not.toBe(en["phone.privacy.policyContent"]);
    // The notice names the camera choices as the page labels them.
    for (const key of ["phone.camera.front", "phone.camera.back"]) expect(consent).toContain(texts[key]);

    await mount(controller("idle"), lang);
    expect(q("privacy-consent-body")?.textContent).toBe(consent);
    await click(q("privacy-view-policy"));
    const paragraphs = [...q("privacy-policy-body")!.querySelectorAll("p")].map((p) => p.textContent);
    expect(paragraphs).toEqual(policy.split("\n\n"));
  });

  it("a consent given to the earlier notice is asked again", async () => {
    localStorage.setItem("voxtrel.mobile.privacy_policy_version", "2026-08-11");
    await mount(controller("idle"));
    expect(q("privacy-accept")).not.toBeNull();
    await click(q("privacy-accept"));
    expect(localStorage.getItem("voxtrel.mobile.privacy_policy_version")).toBe(PRIVACY_POLICY_VERSION);
  });
});

describe("the browser phone page", () => {
  it.each(["idle", "connected"] as const)("%s: no Scan and no QR scanner", async (state) => {
    accept();
    await mount(controller(state));
    expect(q("session-area")?.getAttribute("data-state")).toBe(state);
    expect(q("scan")).toBeNull();
    expect(host.querySelector(".scan-btn")).toBeNull();
    for (const key of ["mobile.home.scanEntryShort", "mobile.home.scanCamera.permissionBody", "mobile.home.scanSheet.title"])
      expect(host.textContent).not.toContain(en[key]);
  });

  it("the chosen camera is pressed and drawn apart from the others, its label spaced from the buttons", async () => {
    const style = document.createElement("style");
    style.textContent = readFileSync(`${__dirname}/../../src/styles.css`, "utf8");
    document.head.appendChild(style);
    const track = { stop: vi.fn() };
    Object.defineProperty(navigator, "mediaDevices", {
      configurable: true,
      value: { getUserMedia: vi.fn(async () => Object.assign(new MediaStream(), { getTracks: () => [track] })) },
    });
    accept();
    await mount(controller("connected", { transportConnected: true, streaming: true, lastError: null }));
    const switchEl = q("camera-switch")!;
    expect(switchEl).not.toBeNull();
    const buttons = ["off", "user", "environment"].map((f) => q(`camera-${f}`)!);
    const look = (el: HTMLElement) => {
      const s = getComputedStyle(el);
      return [s.color, s.borderTopColor, s.backgroundColor].join(" | ");
    };
    const chosen = () => buttons.filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.dataset.testid);

    expect(chosen()).toEqual(["camera-off"]);
    expect(look(buttons[0])).not.toBe(look(buttons[1]));
    expect(look(buttons[1])).toBe(look(buttons[2]));
    await click(buttons[1]);
    await settle();
    expect(switchEl.dataset.facing).toBe("user");
    expect(chosen()).toEqual(["camera-user"]);
    expect(look(buttons[1])).not.toBe(look(buttons[0]));
    expect(look(buttons[0])).toBe(look(buttons[2]));

    const gap = parseFloat(getComputedStyle(switchEl).columnGap || getComputedStyle(switchEl).gap);
    const label = switchEl.querySelector(".pick-label") as HTMLElement;
    expect(getComputedStyle(switchEl).display).toBe("flex");
    expect(gap + parseFloat(getComputedStyle(label).marginRight || "0")).toBeGreaterThanOrEqual(8);

    await click(buttons[0]);
    await settle();
    expect(track.stop).toHaveBeenCalled();
    style.remove();
  });

  it("audio the browser holds back is said at once, with the retry", async () => {
    accept();
    const c = controller("connected", { transportConnected: true, streaming: false, lastError: TEXTS.audioHeld });
    await mount(c);
    expect(q("audio-retry")?.textContent).toContain(en["phone.error.audioHeld"]);
    await click(q("audio-retry-action"));
    expect(c.onRetryAudio).toHaveBeenCalledTimes(1);
  });
});

describe("usage events, in a build that has them", () => {
  it.each([
    ["the phone's browser sends none", false, 0],
    ["the phone app sends them", true, 1],
  ])("%s", async (_, app, inits) => {
    vi.useFakeTimers(); // the heartbeat's timer
    vi.stubEnv("VITE_POSTHOG_TOKEN", "project-token");
    vi.stubEnv("VITE_POSTHOG_HOST", "https://events.invalid");
    const init = vi.fn();
    vi.doMock("posthog-js", () => ({ default: { init, register: vi.fn(), capture: vi.fn() } }));
    // The app's window answers the page before any browser phone could.
    if (app) (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { voxtrel: { postMessage: async () => "1.0.0" } } };
    try {
      const { startUsageEvents } = await import("../../src/analytics");
      await startUsageEvents({ appName: "Voxtrel", targetPlatform: "ios", transportMode: "", frontend: "web", backend: "" }, true);
      expect(init).toHaveBeenCalledTimes(inits);
    } finally {
      delete (window as unknown as { webkit?: unknown }).webkit;
      vi.doUnmock("posthog-js");
      vi.unstubAllEnvs();
      vi.useRealTimers();
    }
  });
});
