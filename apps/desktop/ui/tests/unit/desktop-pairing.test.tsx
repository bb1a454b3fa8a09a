// @vitest-environment happy-dom
// The desktop screen's side of pairing without the code, against a recording back end with fake
// timers: the held request read at the snapshot poll's rhythm, the dialog and its two answers, a
// request that goes away by itself, a stale answer, the setting, and a newly drawn code.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, backend, installHandler, removeHandler, resetBackend, times } from "./backend";
import { idleDesktopController, renderDesktopScreen, useScreenHarness } from "./screen";

const request = (over: Record<string, unknown> = {}) => ({
  pendingId: "p-1",
  deviceId: "phone-1",
  deviceName: "Mina's phone",
  platform: "ios",
  address: "10.77.0.3",
  method: "auto_discovery",
  waitedMs: 1200,
  ...over,
});
const info = (pairingCode: string) => ({ pairingCode, ipv4: "10.77.0.2", controlPort: 38218, audioPort: 38219, videoPort: null });

let host: HTMLElement;
let held: ReturnType<typeof request> | null;
let code: string;
let onSetError: ReturnType<typeof vi.fn>;

useScreenHarness();
beforeEach(() => {
  vi.useFakeTimers();
  held = null;
  code = "123456";
  onSetError = vi.fn();
  resetBackend({
    get_pending_pairing: () => held,
    get_connection_info: () => info(code),
    get_pairing_approval_required: true,
  });
  installHandler("null");
});
afterEach(() => {
  removeHandler();
  vi.useRealTimers();
});

async function mount() {
  host = await renderDesktopScreen(idleDesktopController(onSetError));
}
const q = (id: string) => host.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const click = (id: string) => act(async () => q(id)!.click());
const answers = () => backend.calls.filter((c) => c.command === "answer_pending_pairing").map((c) => c.args);

describe("pairing request dialog", () => {
  it.each([
    ["Allow", "pairing-allow", true],
    ["Deny", "pairing-deny", false],
  ])("a held request shows at the next poll; %s answers it once and the dialog goes", async (_, button, allow) => {
    backend.answers.answer_pending_pairing = () => {
      held = null;
      return null;
    };
    await mount();
    await advance(1000);
    expect(q("pairing-request-title")).toBeNull();
    held = request();
    await advance(1000);
    expect(q("pairing-request-title")?.textContent).toBe("Allow Mina's phone at 10.77.0.3 to connect?");
    expect(q("pairing-request-countdown")?.textContent).toBe("Refused automatically in 29 s");
    held = request({ waitedMs: 2200 });
    await advance(1000);
    expect(q("pairing-request-countdown")?.textContent).toBe("Refused automatically in 28 s");
    await click(button);
    expect(answers()).toEqual([{ pendingId: "p-1", allow }]);
    expect(q("pairing-request-title")).toBeNull();
    await advance(3000);
    expect(q("pairing-request-title")).toBeNull();
    expect(answers()).toHaveLength(1);
    // Read at the snapshot poll's rhythm, once more right after the answer.
    const polls = times("get_pending_pairing");
    expect(polls.slice(0, 4)).toEqual([0, 1000, 2000, 3000]);
  });

  it("the dialog follows the back end: a request replaced, then gone (answered elsewhere or timed out)", async () => {
    held = request();
    await mount();
    expect(q("pairing-request-title")?.textContent).toBe("Allow Mina's phone at 10.77.0.3 to connect?");
    held = request({ pendingId: "p-2", deviceName: "  ", deviceId: "tablet-7", address: "10.77.0.4" });
    await advance(1000);
    expect(q("pairing-request-title")?.textContent).toBe("Allow tablet-7 at 10.77.0.4 to connect?");
    held = null;
    await advance(1000);
    expect(q("pairing-request-title")).toBeNull();
    expect(answers()).toEqual([]);
  });

  it("an answer the back end refuses (no longer waiting) says so, and the next poll decides what shows", async () => {
    held = request();
    backend.answers.answer_pending_pairing = () => {
      throw new Error("no pairing request `p-1` is waiting");
    };
    await mount();
    await click("pairing-allow");
    expect(answers()).toEqual([{ pendingId: "p-1", allow: true }]);
    expect(host.querySelector('[role="dialog"] [role="alert"]')?.textContent).toBe(
      "This request is no longer waiting: it was answered, replaced or timed out.",
    );
    // A new request replaces it: its dialog starts without the old failure.
    held = request({ pendingId: "p-2" });
    await advance(1000);
    expect(host.querySelector('[role="dialog"] [role="alert"]')).toBeNull();
    held = null;
    await advance(1000);
    expect(q("pairing-request-title")).toBeNull();
  });

  it("a poll that still names the request just answered does not bring its dialog back", async () => {
    held = request();
    backend.answers.answer_pending_pairing = null; // answered, but the back end still reports it once
    await mount();
    await click("pairing-deny");
    await advance(1000);
    expect(q("pairing-request-title")).toBeNull();
    held = request({ pendingId: "p-2" });
    await advance(1000);
    expect(q("pairing-request-title")).not.toBeNull();
  });
});

describe("approval setting", () => {
  it("shows the back end's value, switches it through the back end, and stays when the write fails", async () => {
    await mount();
    const switched = () => q("approval-switch")?.getAttribute("aria-checked");
    expect(switched()).toBe("true");
    backend.answers.set_pairing_approval_required = null;
    await click("approval-switch");
    expect(backend.calls.filter((c) => c.command === "set_pairing_approval_required").map((c) => c.args)).toEqual([{ required: false }]);
    expect(switched()).toBe("false");
    backend.answers.set_pairing_approval_required = () => {
      throw new Error("cannot write /data/settings.json: No space left on device");
    };
    await click("approval-switch");
    expect(switched()).toBe("false");
    expect(onSetError).toHaveBeenLastCalledWith("cannot write /data/settings.json: No space left on device");
  });
});

describe("connection info", () => {
  it("a newly drawn code and its QR show at the next poll", async () => {
    await mount();
    expect(q("pairing-code")?.textContent).toBe("123456");
    expect(q("pairing-qr")?.getAttribute("data-uri")).toContain("code=123456");
    code = "905113";
    await advance(1000);
    expect(q("pairing-code")?.textContent).toBe("905113");
    expect(q("pairing-qr")?.getAttribute("data-uri")).toContain("code=905113");
  });
});
