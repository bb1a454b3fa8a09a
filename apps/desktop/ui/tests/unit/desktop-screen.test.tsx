// @vitest-environment happy-dom
// The desktop screen rendered with a stand-in controller (no back end): what it shows for the
// platform and the statuses the controller holds.
import { act, createElement } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

let root: Root;
let host: HTMLElement;

function controller(targetPlatform: string, camera: unknown) {
  return {
    overview: { targetPlatform },
    snapshot: { localDevice: {}, discovery: { localDevice: {}, candidates: [] }, session: { state: "idle", selectedDeviceId: null, sessionId: null, method: null, muted: false, lastError: null } },
    audio: null,
    video: null,
    camera,
    error: null,
    actionPending: false,
    startupSteps: [],
    onSetError: vi.fn(),
  };
}

async function mount(c: ReturnType<typeof controller>) {
  const { DesktopScreen } = await import("../../src/desktop/DesktopScreen");
  const { I18nProvider } = await import("../../src/i18n/I18nProvider");
  const { createRoot } = await import("react-dom/client");
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(I18nProvider, null, createElement(DesktopScreen, { c: c as never }))));
}
const pickedDevices = () => [...host.querySelectorAll(".mic-pick .pick strong")].map((e) => e.textContent);

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  localStorage.setItem("voxtrel.locale", "en");
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});
afterEach(async () => {
  await act(async () => root?.unmount());
  host?.remove();
});

describe("desktop screen", () => {
  const ready = { supported: true, sourceRegistered: true, cameraRegistered: true, systemDeviceVisible: true };
  it.each([
    ["windows, camera ready", "windows", ready, ["CABLE Output", "Phone Camera"]],
    ["windows, camera hidden from the system", "windows", { ...ready, systemDeviceVisible: false }, ["CABLE Output"]],
    ["windows, no camera status yet", "windows", null, ["CABLE Output"]],
    ["macos, camera ready", "macos", ready, ["BlackHole 2ch"]],
  ])("%s: the devices to pick", async (_, platform, camera, devices) => {
    await mount(controller(platform, camera));
    expect(pickedDevices()).toEqual(devices);
  });
});
