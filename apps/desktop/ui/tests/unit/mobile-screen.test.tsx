// @vitest-environment happy-dom
// The phone screen rendered with a stand-in controller (no back end): the consent gate and the
// pairing-code field, and the wait for the desktop's answer to a request without the code.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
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
    expect(localStorage.getItem("voxtrel.mobile.privacy_policy_version")).toBe("2026-08-11");
    expect(c.startUsage).toHaveBeenCalledTimes(1);
    await click(q("search"));
    expect(c.onAutoConnect).toHaveBeenCalledTimes(1);
  });

  it("the pairing-code field keeps at most six digits and submits from four", async () => {
    localStorage.setItem("voxtrel.mobile.privacy_policy_version", "2026-08-11");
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

  describe("a request the desktop may hold for its user", () => {
    afterEach(() => vi.useRealTimers());
    it.each([
      ["auto_discovery", true],
      ["qr_code", true],
      ["pairing_code", false],
    ])("pairing by %s: the waiting screen after a second is %s", async (method, shown) => {
      vi.useFakeTimers();
      localStorage.setItem("voxtrel.mobile.privacy_policy_version", "2026-08-11");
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
