// @vitest-environment happy-dom
// The phone screen rendered with a stand-in controller (no back end): the consent gate, the
// app's Scan and privacy texts, the pairing-code field, the pick between several desktops, and
// the wait for the desktop's answer to a request without the code.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PRIVACY_POLICY_VERSION } from "../../src/controller/privacy";
import { en } from "../../src/i18n/catalog/en";
import { advance } from "./backend";
import { renderScreen, useScreenHarness } from "./screen";

let host: HTMLElement;

function controller() {
  return {
    overview: { targetPlatform: "ios" },
    snapshot: { localDevice: {}, discovery: { localDevice: {}, candidates: [] }, session: { state: "idle", selectedDeviceId: null, sessionId: null, method: null as string | null, muted: false, lastError: null } },
    audio: null,
    error: null,
    actionPending: false,
    onAutoConnect: vi.fn(async () => {}),
    onPairingCodeSubmit: vi.fn(async () => {}),
    onConnectCandidate: vi.fn(async (_deviceId: string, _code?: string) => {}),
    onCancelDesktopPick: vi.fn(),
    codeAwaitingDesktop: null as string | null,
    onRequestPermissions: vi.fn(async () => true),
    startUsage: vi.fn(),
  };
}

async function mount(c: ReturnType<typeof controller>) {
  host = await renderScreen(async () => (await import("../../src/mobile/MobileScreen")).default, c);
}
const q = (id: string) => host.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const click = (el: HTMLElement | null) => act(async () => el!.click());

useScreenHarness();

describe("phone screen", () => {
  it("without consent, searching shows the consent and starts nothing; after it, searching runs", async () => {
    const c = controller();
    await mount(c);
    expect(q("privacy-accept")).not.toBeNull();
    await click(q("search"));
    expect(c.onAutoConnect).not.toHaveBeenCalled();
    expect(q("privacy-accept")).not.toBeNull();
    await click(q("privacy-accept"));
    expect(q("privacy-accept")).toBeNull();
    expect(localStorage.getItem("voxtrel.mobile.privacy_policy_version")).toBe(PRIVACY_POLICY_VERSION);
    expect(c.startUsage).toHaveBeenCalledTimes(1);
    await click(q("search"));
    expect(c.onAutoConnect).toHaveBeenCalledTimes(1);
  });

  it("the phone app keeps its Scan and the app's privacy texts (the phone's browser has its own)", async () => {
    const c = controller();
    await mount(c);
    expect(q("privacy-consent-body")?.textContent).toBe(en["mobile.privacy.consentBody"]);
    await click(q("privacy-view-policy"));
    expect(q("privacy-policy-body")?.textContent).toContain(en["mobile.privacy.sensorDisclosure"]);
    expect(q("scan")?.textContent).toBe("Scan");
  });

  it("the pairing-code field keeps at most six digits and submits from four", async () => {
    localStorage.setItem("voxtrel.mobile.privacy_policy_version", PRIVACY_POLICY_VERSION);
    const c = controller();
    await mount(c);
    await click(q("pairing-toggle"));
    const input = q("pairing-input") as HTMLInputElement;
    const type = (value: string) =>
      act(async () => {
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
        setter.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    await type("1-2 3");
    expect(input.value).toBe("123");
    expect((q("pairing-submit") as HTMLButtonElement).disabled).toBe(true);
    await type("12-34 56x78");
    expect(input.value).toBe("123456");
    expect((q("pairing-submit") as HTMLButtonElement).disabled).toBe(false);
    await click(q("pairing-submit"));
    expect(c.onPairingCodeSubmit).toHaveBeenCalledWith("123456");
  });

  it("a code that met several desktops lists them and sends the code to the one picked", async () => {
    localStorage.setItem("voxtrel.mobile.privacy_policy_version", PRIVACY_POLICY_VERSION);
    const desk = (id: string, name: string, ip: string, methods = ["auto_discovery", "pairing_code"]) => ({
      device: { deviceId: id, deviceName: name, platform: "linux" },
      network: { kind: "lan_wifi", name: "LAN Discovery", ipv4: ip },
      services: { controlPort: 38218, audioPort: 38219, videoPort: null },
      sessionState: "idle",
      availableMethods: methods,
      lastSeenMs: 0,
    });
    const c = controller();
    c.snapshot.discovery.candidates = [
      desk("a-rogue@10.77.0.30", "Lab Desk", "10.77.0.30"),
      desk("lab-desk-1@10.77.0.10", "Lab Desk", "10.77.0.10"),
      desk("qr-only@10.77.0.40", "QR only", "10.77.0.40", ["qr_code"]),
    ] as never[];
    c.codeAwaitingDesktop = "246810";
    await mount(c);
    expect(q("desktop-pick")?.textContent).toContain("Several desktops found");
    // Only desktops that take a code are offered, each with its address; the plain list hides.
    const rows = [...host.querySelectorAll('[data-testid="pick-candidate"]')] as HTMLElement[];
    expect(rows.map((r) => r.textContent)).toEqual([
      expect.stringContaining("10.77.0.30"),
      expect.stringContaining("10.77.0.10"),
    ]);
    expect(q("candidate")).toBeNull();
    await click(rows[1].querySelector("button"));
    expect(c.onConnectCandidate).toHaveBeenCalledWith("lab-desk-1@10.77.0.10", "246810");
    await click(q("pick-cancel"));
    expect(c.onCancelDesktopPick).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["the list of nearby desktops", null, "candidate"],
    ["the pick after a code met both", "246810", "pick-candidate"],
  ])("%s: a desktop that reports linux is Linux with its glyph and microphone hint; a Windows one named '… (linux)' is not", async (_, code, rowId) => {
    localStorage.setItem("voxtrel.mobile.privacy_policy_version", PRIVACY_POLICY_VERSION);
    const desk = (id: string, name: string, platform: string, ip: string) => ({
      device: { deviceId: id, deviceName: name, platform },
      network: { kind: "lan_wifi", name: "LAN Discovery", ipv4: ip },
      services: { controlPort: 38218, audioPort: 38219, videoPort: null },
      sessionState: "idle",
      availableMethods: ["auto_discovery", "pairing_code"],
      lastSeenMs: 0,
    });
    const c = controller();
    c.snapshot.discovery.candidates = [desk("linux@10.77.0.10", "Lab Desk", "linux", "10.77.0.10"), desk("win@10.77.0.20", "Office PC (linux)", "windows", "10.77.0.20")] as never[];
    c.codeAwaitingDesktop = code;
    await mount(c);
    const rows = [...host.querySelectorAll(`[data-testid="${rowId}"]`)].map((row) => [
      row.querySelector('[data-testid="candidate-line"]')?.textContent,
      row.querySelector('[data-testid="candidate-mic-hint"]')?.textContent ?? null,
      row.querySelector("svg")?.getAttribute("data-icon"),
    ]);
    expect(rows).toEqual([
      ["Linux · 10.77.0.10", "Choose Voxtrel Microphone in the app’s microphone list, not “Monitor of Voxtrel Virtual Microphone”.", "linuxDesktop"],
      ["Windows · 10.77.0.20", null, "monitor"],
    ]);
  });

  describe("a request the desktop may hold for its user", () => {
    afterEach(() => vi.useRealTimers());
    it.each([
      ["auto_discovery", true],
      ["qr_code", true],
      ["pairing_code", false],
    ])("pairing by %s: the waiting screen after a second is %s", async (method, shown) => {
      vi.useFakeTimers();
      localStorage.setItem("voxtrel.mobile.privacy_policy_version", PRIVACY_POLICY_VERSION);
      const c = controller();
      c.snapshot.session = { ...c.snapshot.session, state: "pairing", method };
      await mount(c);
      const title = () => host.querySelector('[data-testid="session-area"] h2')?.textContent;
      await advance(900);
      expect(q("session-area")?.getAttribute("data-awaiting-approval")).toBeNull();
      expect(title()).toBe("Establishing connection");
      await advance(200);
      expect(q("session-area")?.getAttribute("data-awaiting-approval")).toBe(shown ? "true" : null);
      expect(title()).toBe(shown ? "Waiting for the desktop to allow this phone" : "Establishing connection");
      if (shown) expect(q("footer-status")?.textContent).toBe("Connecting · The desktop refuses the request if nobody answers within 30 seconds.");
    });
  });
});
