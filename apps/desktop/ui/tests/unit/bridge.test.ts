// @vitest-environment happy-dom
// The browser-mode transport: the token read from the address is used for the calls, kept for
// the tab, and gone from the address (and so from the history) once read.
import { afterEach, describe, expect, it, vi } from "vitest";

const cases = [
  { address: "/#token=abc%2Fdef", token: "abc/def", after: "/" },
  { address: "/settings?lang=de#token=t1", token: "t1", after: "/settings?lang=de" },
  { address: "/#view=phone&token=t2&x=1", token: "t2", after: "/#view=phone&x=1" },
];

describe("browser-mode token", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    window.sessionStorage.clear();
  });

  it.each(cases)("leaves $address without the token", async ({ address, token, after }) => {
    window.history.replaceState(null, "", address);
    const fetch = vi.fn(async (_url: string, _init?: RequestInit) => new Response(JSON.stringify({ ok: 1 })));
    vi.stubGlobal("fetch", fetch);
    vi.resetModules();
    const bridge = await import("../../src/api/bridge");

    await expect(bridge.invoke("get_connection_info")).resolves.toEqual({ ok: 1 });

    const init = fetch.mock.calls[0][1]!;
    expect((init.headers as Record<string, string>).Authorization).toBe(`Bearer ${token}`);
    expect(window.location.pathname + window.location.search + window.location.hash).toBe(after);
    expect(window.location.href).not.toContain("token=");
    expect(window.sessionStorage.getItem("voxtrel.bridge.token")).toBe(token);
  });

  it("keeps working from the tab's storage once the address is clean", async () => {
    window.history.replaceState(null, "", "/#token=kept");
    vi.stubGlobal("fetch", vi.fn(async () => new Response("")));
    vi.resetModules();
    await (await import("../../src/api/bridge")).invoke("x");

    // A reload: the address has no token any more, the tab's storage still has it.
    const fetch = vi.fn(async (_url: string, _init?: RequestInit) => new Response("null"));
    vi.stubGlobal("fetch", fetch);
    vi.resetModules();
    await (await import("../../src/api/bridge")).invoke("y");
    const init = fetch.mock.calls[0][1]!;
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer kept");
  });
});
