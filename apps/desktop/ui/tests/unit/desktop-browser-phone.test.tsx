// @vitest-environment happy-dom
// The desktop page's way in for a phone's browser: the second QR code with the phone page's
// address and the certificate's fingerprint in the pairing stage, refreshed with a redrawn code
// and hidden when the desktop serves no phone page; the Android and iPhone entries' dialog.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, installHandler, removeHandler, resetBackend } from "./backend";
import { idleDesktopController, renderDesktopScreen, useScreenHarness } from "./screen";

const SHA = "3a4f0b1c2d3e4f5a" + "00".repeat(24);
let info: Record<string, unknown>;
let host: HTMLElement;

useScreenHarness();
beforeEach(() => {
  vi.useFakeTimers();
  info = { pairingCode: "482913", ipv4: "10.77.0.2", controlPort: 38218, audioPort: 38219, videoPort: 38220, browserPhonePort: 38222, certificateSha256: SHA };
  resetBackend({ get_connection_info: () => info, get_pending_pairing: null, get_pairing_approval_required: true });
  installHandler("null");
});
afterEach(() => {
  removeHandler();
  vi.useRealTimers();
});

async function mount() {
  host = await renderDesktopScreen(idleDesktopController());
  await advance(1000);
}
const all = (id: string) => Array.from(host.querySelectorAll(`[data-testid="${id}"]`)) as HTMLElement[];
const q = (id: string) => all(id)[0] ?? null;

describe("pairing stage", () => {
  it("shows the phone page's QR, its address and the 8-pair fingerprint beside the app's QR", async () => {
    await mount();
    expect(q("pairing-qr")).not.toBeNull();
    expect(q("browser-phone-qr")?.dataset.uri).toBe("https://10.77.0.2:38222/#code=482913");
    expect(q("browser-phone-address")?.textContent).toBe("https://10.77.0.2:38222/#code=482913");
    expect(q("browser-phone-fingerprint")?.textContent).toBe("Certificate fingerprint: 3A:4F:0B:1C:2D:3E:4F:5A");
    expect(q("browser-phone")?.textContent).toContain("Use your phone's browser");
  });

  it("a redrawn code refreshes the address", async () => {
    await mount();
    info = { ...info, pairingCode: "777001" };
    await advance(5000);
    expect(q("browser-phone-address")?.textContent).toBe("https://10.77.0.2:38222/#code=777001");
  });

  it.each([
    ["no phone page server", { browserPhonePort: null }, false, false],
    ["keys absent (an older back end)", { browserPhonePort: undefined, certificateSha256: undefined }, false, false],
    ["no fingerprint", { certificateSha256: null }, true, false],
  ])("%s: hides what it cannot show", async (_, over, qrShown, fingerprintShown) => {
    info = { ...info, ...over };
    await mount();
    expect(q("pairing-qr")).not.toBeNull();
    expect(q("browser-phone-qr") !== null).toBe(qrShown);
    expect(q("browser-phone-fingerprint") !== null).toBe(fingerprintShown);
  });
});

describe("Get Voxtrel", () => {
  it.each(["Android", "iPhone"])("the %s entry opens the dialog with the phone page's QR instead of a store link", async (name) => {
    await mount();
    const button = Array.from(host.querySelectorAll(".download-btn")).find((b) => b.textContent === name) as HTMLElement;
    await act(async () => button.click());
    const dialog = host.querySelector('[role="dialog"]') as HTMLElement;
    expect(dialog.getAttribute("aria-label")).toBe("Use your phone's browser");
    expect(dialog.querySelector('[data-testid="browser-phone-address"]')?.textContent).toBe("https://10.77.0.2:38222/#code=482913");
  });
});
