// @vitest-environment happy-dom
// The desktop screen rendered with a stand-in controller (no back end): what it shows for the
// platform and the statuses the controller holds.
import { describe, expect, it, vi } from "vitest";
import { renderScreen, useScreenHarness } from "./screen";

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
  host = await renderScreen(async () => (await import("../../src/desktop/DesktopScreen")).DesktopScreen, c);
}
const pickedDevices = () => [...host.querySelectorAll(".mic-pick .pick strong")].map((e) => e.textContent);

useScreenHarness();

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
