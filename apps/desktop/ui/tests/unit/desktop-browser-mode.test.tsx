// @vitest-environment happy-dom
// The page in a browser tab (browser mode) against the window: the title bar's window buttons
// exist only in the window, and a page without this run's token says how to open it instead of
// waiting for a back end that never answers. HTTP is a stand-in `fetch` that answers like the
// back end's bridge (401 for a wrong token).
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, installHandler, removeHandler, resetBackend } from "./backend";
import { idleDesktopController, renderDesktopScreen, renderScreen, useScreenHarness } from "./screen";

useScreenHarness();

let requests: { command: string; authorization: string | null }[] = [];

// The back end in browser mode: `token` is this run's; a command it does not know answers 404.
function serveHttp(token: string) {
  requests = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const command = decodeURIComponent(String(url).replace("/api/invoke/", ""));
    const authorization = new Headers(init.headers).get("Authorization");
    requests.push({ command, authorization });
    if (authorization !== `Bearer ${token}`) return new Response("", { status: 401, statusText: "Unauthorized" });
    if (command === "shell_app_version") return new Response(JSON.stringify("0.1.30"), { status: 200 });
    return new Response(JSON.stringify({ error: "no such command" }), { status: 404 });
  });
}

function openAt(address: string) {
  window.history.replaceState(null, "", address);
}

beforeEach(() => {
  sessionStorage.clear();
  openAt("/");
});
afterEach(() => {
  removeHandler();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const windowButtons = (host: HTMLElement) => [...host.querySelectorAll(".titlebar button")].map((b) => b.getAttribute("aria-label"));

describe("title bar", () => {
  it("the window has minimise, maximise and close; a browser tab has none and keeps icon and name", async () => {
    resetBackend({ shell_is_maximized: false });
    installHandler("null");
    let host = await renderDesktopScreen(idleDesktopController());
    expect(windowButtons(host)).toEqual(["Minimize", "Maximize", "Close"]);
    await act(async () => host.remove());

    removeHandler();
    vi.resetModules();
    serveHttp("run-token");
    openAt("/#token=run-token");
    host = await renderDesktopScreen(idleDesktopController());
    expect(windowButtons(host)).toEqual([]);
    expect(host.querySelector(".titlebar h1")?.textContent).toBe("Voxtrel");
    // Pressing the bar in a tab starts no window drag.
    await act(async () => host.querySelector(".titlebar")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
    expect(requests.map((r) => r.command)).not.toContain("shell_start_drag");
  });
});

describe("a page without this run's token", () => {
  const renderApp = () => renderScreen(async () => (await import("../../src/App")).App as never, null);
  const help = (host: HTMLElement) => host.querySelector('[data-testid="token-help"]');

  it.each([
    ["no token in the address", "/", "This page needs the address Voxtrel prints", 0],
    ["a token of another run", "/#token=old-run", "This page’s key is not the running Voxtrel’s", 1],
  ])("%s: within a second the command to run and the line it prints, no start-up spinner", async (_, address, title, probes) => {
    vi.useFakeTimers();
    serveHttp("this-run");
    openAt(address);
    const host = await renderApp();
    await advance(1000);
    const shown = help(host);
    expect(shown?.querySelector("h2")?.textContent).toBe(title);
    expect([...shown!.querySelectorAll("code")].map((c) => c.textContent)).toEqual([
      "voxtrel_desktop --serve",
      "Voxtrel is serving on http://127.0.0.1:38221/#token=…",
    ]);
    expect(host.querySelector(".spinner")).toBeNull();
    expect(host.textContent).not.toContain("Preparing Voxtrel");
    // Without a token nothing is asked; a wrong one is found out by one question.
    expect(requests.filter((r) => r.command === "shell_app_version")).toHaveLength(probes);
  });

  it("the explanation is in the page's language", async () => {
    localStorage.setItem("voxtrel.locale", "de");
    serveHttp("this-run");
    const host = await renderApp();
    expect(help(host)?.querySelector("h2")?.textContent).toBe("Diese Seite braucht die Adresse, die Voxtrel ausgibt");
  });

  it.each([
    ["this run's token", "http", "/#token=this-run"],
    ["the window, which needs no token", "window", "/"],
  ])("%s: the screens, no explanation", async (_, kind, address) => {
    vi.useFakeTimers();
    serveHttp("this-run");
    if (kind === "window") {
      resetBackend({ shell_app_version: "0.1.30", app_overview: { targetPlatform: "linux" } });
      installHandler("null");
    }
    openAt(address);
    const host = await renderApp();
    await advance(1000);
    expect(help(host)).toBeNull();
    expect(host.querySelector(".titlebar")).not.toBeNull();
    if (kind === "http") expect(requests.some((r) => r.command === "shell_app_version" && r.authorization === "Bearer this-run")).toBe(true);
  });
});
