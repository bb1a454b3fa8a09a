// Renders one screen with a stand-in controller inside the i18n provider, in English, into a
// fresh element. `useScreenHarness` resets modules and storage before each case and unmounts
// the screen after it.
import { act, createElement, type ComponentType } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, vi } from "vitest";

let root: Root | undefined;
let host: HTMLElement | undefined;

export function useScreenHarness() {
  beforeEach(() => {
    vi.resetModules();
    localStorage.clear();
    localStorage.setItem("voxtrel.locale", "en");
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  });
  afterEach(async () => {
    await act(async () => root?.unmount());
    host?.remove();
    root = undefined;
    host = undefined;
  });
}

// `load` imports the screen after the modules were reset; returns the element it renders into.
export async function renderScreen(load: () => Promise<ComponentType<{ c: never }>>, c: unknown): Promise<HTMLElement> {
  const Screen = await load();
  const { I18nProvider } = await import("../../src/i18n/I18nProvider");
  const { createRoot } = await import("react-dom/client");
  const element = document.createElement("div");
  document.body.appendChild(element);
  host = element;
  const created = createRoot(element);
  root = created;
  await act(async () => created.render(createElement(I18nProvider, null, createElement(Screen, { c: c as never }))));
  return element;
}

// A stand-in controller for the desktop screen on Linux with no session, nothing pending and
// nothing captured; `onSetError` is the spy a case may look at.
export function idleDesktopController(onSetError: unknown = vi.fn()) {
  return {
    overview: { targetPlatform: "linux" },
    snapshot: { localDevice: {}, discovery: { localDevice: {}, candidates: [] }, session: { state: "idle", selectedDeviceId: null, sessionId: null, method: null, muted: false, lastError: null } },
    audio: null,
    video: null,
    camera: null,
    error: null,
    actionPending: false,
    startupSteps: [],
    onSetError,
  };
}

export async function renderDesktopScreen(c: unknown): Promise<HTMLElement> {
  return renderScreen(async () => (await import("../../src/desktop/DesktopScreen")).DesktopScreen, c);
}
