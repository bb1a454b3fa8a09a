// @vitest-environment happy-dom
// The desktop screen as a Linux desktop sees it (the platform its back end reports), with real
// hooks under fake timers and a recording back end: the camera card's commands for this machine
// and the step still missing, the update check with and without an update source, the start-up
// list and the title bar's maximise button.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LinuxCameraSetup } from "../../src/api/types";
import { DOWNLOAD_URL } from "../../src/config";
import { startupSteps } from "../../src/controller/statusRules";
import { advance, backend, installHandler, removeHandler, resetBackend } from "./backend";
import { idleDesktopController, renderDesktopScreen, useScreenHarness } from "./screen";

let host: HTMLElement;

useScreenHarness();
beforeEach(() => {
  vi.useFakeTimers();
  resetBackend({ shell_app_version: "0.1.30", shell_check_update: null, shell_is_maximized: false, get_pairing_approval_required: true });
  installHandler("null");
});
afterEach(() => {
  removeHandler();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function connectedController() {
  const c = idleDesktopController();
  c.snapshot.session = { ...c.snapshot.session, state: "connected", sessionId: "s-1" } as never;
  return { ...c, previewEnabled: false, previewReady: false, previewCanvasRef: { current: null }, onToggleVideoPreview: vi.fn(), onToggleMute: vi.fn(), onDisconnect: vi.fn() };
}

async function mount(c: unknown) {
  host = await renderDesktopScreen(c);
  await advance(20);
}
const q = (id: string) => host.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const text = (id: string) => q(id)?.querySelector("code")?.textContent ?? null;
const buttonNamed = (name: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === name || b.getAttribute("aria-label") === name) ?? null;
const click = (el: HTMLElement | null) => act(async () => el!.click());

const MODULE_LINE = 'sudo modprobe v4l2loopback devices=1 video_nr=10 card_label="Voxtrel Camera" exclusive_caps=1';
const feedLine = (device: string) => `voxtrel-camera raw | ffmpeg -f rawvideo -pix_fmt nv12 -s 540x960 -r 30 -i - -f v4l2 -pix_fmt yuv420p ${device}`;

function setup(over: Partial<LinuxCameraSetup>): LinuxCameraSetup {
  return {
    frameFile: "/run/user/1000/voxtrel/virtual-camera-frame.shared",
    frameState: "ready",
    width: 540,
    height: 960,
    pixelFormat: "nv12",
    loopbackDevices: [],
    device: null,
    ...over,
  };
}
const labelled = { path: "/dev/video11", name: "Voxtrel Camera" };

describe("camera card", () => {
  it.each([
    [
      "a loopback device and a frame: the device found, nothing missing",
      setup({ loopbackDevices: [{ path: "/dev/video2", name: "Dummy video device (0x0000)" }, labelled], device: "/dev/video11" }),
      "/dev/video11",
      ["done", "Done: /dev/video11 “Voxtrel Camera” exists."],
      ["done", "Ready: the frame file holds a picture from the phone’s camera."],
    ],
    [
      "no loopback device and no frame file: the default device, both steps missing",
      setup({ frameState: "missing" }),
      "/dev/video10",
      ["missing", "Missing: there is no v4l2loopback device yet. This command makes /dev/video10; if modprobe cannot find the module, install your distribution’s v4l2loopback package first."],
      ["missing", "Missing: no picture from the phone’s camera yet. Turn on the camera on the phone; until the first frame arrives, voxtrel-camera stops at once."],
    ],
    [
      "a device but a frame file without a frame",
      setup({ frameState: "empty", loopbackDevices: [labelled], device: "/dev/video11" }),
      "/dev/video11",
      ["done", "Done: /dev/video11 “Voxtrel Camera” exists."],
      ["missing", "Missing: no picture from the phone’s camera yet. Turn on the camera on the phone; until the first frame arrives, voxtrel-camera stops at once."],
    ],
    [
      "a frame file voxtrel-camera cannot read: it is named",
      setup({ frameState: "unreadable", loopbackDevices: [labelled], device: "/dev/video11" }),
      "/dev/video11",
      ["done", "Done: /dev/video11 “Voxtrel Camera” exists."],
      ["missing", "Problem: voxtrel-camera cannot read /run/user/1000/voxtrel/virtual-camera-frame.shared (no permission, or another Voxtrel version wrote it). Delete the file, then turn the phone’s camera off and on again."],
    ],
  ])("%s", async (_, answer, device, [moduleState, moduleStatus], [feedState, feedStatus]) => {
    backend.answers.get_linux_camera_setup = answer;
    await mount(connectedController());
    expect(q("linux-camera-road")).not.toBeNull();
    expect(text("linux-camera-module")).toBe(MODULE_LINE);
    expect(text("linux-camera-feed")).toBe(feedLine(device));
    expect(q("linux-camera-module")?.dataset.state).toBe(moduleState);
    expect(q("linux-camera-module-status")?.textContent).toBe(moduleStatus);
    expect(q("linux-camera-feed")?.dataset.state).toBe(feedState);
    expect(q("linux-camera-feed-status")?.textContent).toBe(feedStatus);
  });

  it("follows the machine: a device made and the first frame arrived show at the next poll", async () => {
    let answer = setup({ frameState: "missing" });
    backend.answers.get_linux_camera_setup = () => answer;
    await mount(connectedController());
    expect(q("linux-camera-module")?.dataset.state).toBe("missing");
    answer = setup({ loopbackDevices: [{ path: "/dev/video4", name: "Loopback" }], device: "/dev/video4" });
    await advance(1000);
    expect(q("linux-camera-module")?.dataset.state).toBe("done");
    expect(q("linux-camera-feed")?.dataset.state).toBe("done");
    expect(text("linux-camera-feed")).toBe(feedLine("/dev/video4"));
  });

  it("without an answer from the back end the commands stand with the default device and no step is judged", async () => {
    backend.answers.get_linux_camera_setup = () => {
      throw new Error("no such command");
    };
    await mount(connectedController());
    expect(text("linux-camera-feed")).toBe(feedLine("/dev/video10"));
    expect(q("linux-camera-module")?.dataset.state).toBe("unknown");
    expect(q("linux-camera-module-status")).toBeNull();
  });

  it("is not shown before a phone is connected", async () => {
    backend.answers.get_linux_camera_setup = setup({});
    await mount(idleDesktopController());
    expect(q("linux-camera-road")).toBeNull();
    expect(backend.calls.some((c) => c.command === "get_linux_camera_setup")).toBe(false);
  });

  it("each command has a copy button that copies exactly that command", async () => {
    backend.answers.get_linux_camera_setup = setup({ loopbackDevices: [labelled], device: "/dev/video11" });
    const writeText = vi.fn(async (_: string) => {});
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    await mount(connectedController());
    const moduleCopy = q("linux-camera-module-copy");
    const feedCopy = q("linux-camera-feed-copy");
    expect(moduleCopy?.textContent).toBe("Copy");
    expect(moduleCopy?.getAttribute("aria-label")).toBe("Copy the command");
    await click(feedCopy);
    expect(writeText).toHaveBeenLastCalledWith(feedLine("/dev/video11"));
    expect(feedCopy?.textContent).toBe("Copied");
    expect(moduleCopy?.textContent).toBe("Copy");
    await click(moduleCopy);
    expect(writeText).toHaveBeenLastCalledWith(MODULE_LINE);
  });

  it("without a clipboard the copy command is tried, and a failure says so", async () => {
    backend.answers.get_linux_camera_setup = setup({});
    vi.stubGlobal("navigator", { ...navigator, clipboard: undefined });
    const copied: string[] = [];
    let works = true;
    // The copy command copies the selection: here, the helper text area's text.
    const execCommand = vi.fn((command: string) => {
      copied.push(`${command}:${document.querySelector("textarea")?.value ?? ""}`);
      return works;
    });
    Object.defineProperty(document, "execCommand", { value: execCommand, configurable: true });
    await mount(connectedController());
    await click(q("linux-camera-module-copy"));
    expect(copied).toEqual([`copy:${MODULE_LINE}`]);
    expect(q("linux-camera-module-copy")?.textContent).toBe("Copied");
    expect(document.querySelector("textarea")).toBeNull(); // the helper area is gone
    works = false;
    await click(q("linux-camera-feed-copy"));
    expect(q("linux-camera-feed-copy")?.textContent).toBe("Copy failed: select the command");
  });
});

describe("update check", () => {
  const dialog = () => host.querySelector('[role="dialog"]') as HTMLElement | null;

  it("without an update source: nothing at opening; asked, the dialog names the package manager, never 'up to date'", async () => {
    backend.answers.shell_check_update = { noUpdateSource: true };
    await mount(idleDesktopController());
    expect(dialog()).toBeNull();
    await click(buttonNamed("Check for Updates"));
    await advance(20);
    expect(dialog()?.getAttribute("aria-label")).toBe("Updates come from your package manager");
    expect(dialog()?.textContent).toContain(
      "This build of Voxtrel has no update source of its own, so nothing was checked. Your system’s package manager installs new versions together with your other software.",
    );
    expect(host.textContent).not.toContain("You are up to date");
    await click(buttonNamed("Got it"));
    expect(dialog()).toBeNull();
  });

  it("with an update source and nothing newer: 'up to date', no dialog", async () => {
    await mount(idleDesktopController());
    await click(buttonNamed("Check for Updates"));
    await advance(20);
    expect(dialog()).toBeNull();
    expect(host.textContent).toContain("You are up to date");
  });

  // The program installs nothing itself, on any platform its overview names: the dialog's one
  // action opens the manifest's download page (or the maker's, without one).
  it.each([
    { platform: "linux", url: "https://voxtrel.example/get", opened: "https://voxtrel.example/get" },
    { platform: "macos", url: "https://voxtrel.example/mac", opened: "https://voxtrel.example/mac" },
    { platform: "linux", url: null, opened: DOWNLOAD_URL },
  ])("with an update source and a newer version ($platform, url $url): the dialog at opening offers the download page", async ({ platform, url, opened }) => {
    backend.answers.shell_check_update = { version: "0.2.0", notes: "Faster pairing", url };
    await mount({ ...idleDesktopController(), overview: { targetPlatform: platform } });
    expect(dialog()?.getAttribute("aria-label")).toBe("New Version Available");
    expect(dialog()?.textContent).toContain("Version: 0.2.0");
    expect(dialog()?.textContent).toContain("Faster pairing");
    expect(dialog()?.textContent).toContain("Install the new version with your system’s package manager or from the download page.");
    expect(dialog()?.textContent).not.toContain("Updates come from your package manager");
    expect([...dialog()!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Later", "Open Download Page"]);
    const before = backend.calls.length;
    await click(buttonNamed("Open Download Page"));
    await advance(20);
    expect(backend.calls.slice(before).map((c) => [c.command, c.args])).toEqual([["open_external_url", { url: opened }]]);
  });

  it("a download page that cannot be opened: the dialog says why and stays", async () => {
    backend.answers.shell_check_update = { version: "0.2.0", notes: null, url: "https://voxtrel.example/get" };
    backend.answers.open_external_url = () => {
      throw new Error(JSON.stringify({ error: "打开外部下载地址失败。", code: "url_opener_failed", params: {} }));
    };
    await mount(idleDesktopController());
    await click(buttonNamed("Open Download Page"));
    await advance(20);
    expect(dialog()?.querySelector(".error-text")?.textContent).toBe("Opening the download page failed.");
    expect(dialog()?.getAttribute("aria-label")).toBe("New Version Available");
  });
});

describe("start-up list", () => {
  it("names the camera step for what Linux has: frames for voxtrel-camera", async () => {
    const c = idleDesktopController();
    // Still waiting for the audio status: the list is shown.
    const steps = startupSteps({ platform: "linux", hasOverview: true, hasSnapshot: true, hasAudio: false, hasCamera: false });
    await mount({ ...c, startupSteps: steps });
    const items = [...host.querySelectorAll(".startup .steps li")].map((li) => [li.className, li.textContent]);
    expect(items).toEqual([
      ["complete", "✓Local connection service"],
      ["active", "•Audio output"],
      ["complete", "✓Camera frames: ready for voxtrel-camera"],
    ]);
    expect(host.querySelector(".startup")?.textContent).not.toContain("Virtual camera");
  });
});

describe("title bar", () => {
  it("has a maximise button that toggles the window and turns into restore once maximised", async () => {
    let maximized = false;
    backend.answers.shell_is_maximized = () => maximized;
    backend.answers.shell_toggle_maximize = () => {
      maximized = !maximized;
      return null;
    };
    await mount(idleDesktopController());
    await click(buttonNamed("Maximize"));
    expect(backend.calls.filter((c) => c.command === "shell_toggle_maximize")).toHaveLength(1);
    // The window reports its new state with the resize event.
    await act(async () => void window.dispatchEvent(new CustomEvent("voxtrel:window-resized", { detail: { maximized: true, width: 800, height: 600 } })));
    await advance(20);
    expect(buttonNamed("Maximize")).toBeNull();
    expect(buttonNamed("Restore")).not.toBeNull();
    expect(document.documentElement.classList.contains("maximized")).toBe(true);
  });
});
