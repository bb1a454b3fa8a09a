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
    await (await import("../../src/api/bridge")).invoke("app_overview");

    // A reload: the address has no token any more, the tab's storage still has it.
    const fetch = vi.fn(async (_url: string, _init?: RequestInit) => new Response("null"));
    vi.stubGlobal("fetch", fetch);
    vi.resetModules();
    await (await import("../../src/api/bridge")).invoke("get_audio_status");
    const init = fetch.mock.calls[0][1]!;
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer kept");
  });
});

// A failed command reaches the page as a CommandError naming its code and values, whichever
// transport brought it; a failure without a record is "unexpected" with its text as detail.
const record = { error: "二维码端口 `x` 无效。", code: "qr_bad_port", params: { value: "x" } };

describe("command errors", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    window.sessionStorage.clear();
    delete (window as { webkit?: unknown }).webkit;
  });

  async function failure(call: () => Promise<unknown>) {
    const { CommandError } = await import("../../src/api/bridge");
    const err = await call().then(
      () => null,
      (e: unknown) => e,
    );
    expect(err).toBeInstanceOf(CommandError);
    return err as InstanceType<typeof CommandError>;
  }

  it.each([
    { name: "the record", body: JSON.stringify(record), status: 400, expected: { message: record.error, code: record.code, params: record.params } },
    { name: "a bare status", body: "oops", status: 401, expected: { message: "401", code: "unexpected", params: { detail: "401" } } },
  ])("browser mode: $name", async ({ body, status, expected }) => {
    window.history.replaceState(null, "", "/#token=t");
    vi.stubGlobal("fetch", vi.fn(async () => new Response(body, { status })));
    vi.resetModules();
    const bridge = await import("../../src/api/bridge");
    const err = await failure(() => bridge.invoke("connect_with_qr_uri", { uri: "x" }));
    expect({ message: err.message, code: err.code, params: err.params }).toEqual(expected);
    expect(err.status).toBe(status);
  });

  it.each([
    { name: "the record", rejection: JSON.stringify(record), expected: { message: record.error, code: record.code, params: record.params } },
    { name: "a WebKit text", rejection: "handler gone", expected: { message: "handler gone", code: "unexpected", params: { detail: "handler gone" } } },
  ])("window: $name", async ({ rejection, expected }) => {
    (window as { webkit?: unknown }).webkit = {
      messageHandlers: { voxtrel: { postMessage: async () => Promise.reject(new Error(rejection)) } },
    };
    vi.resetModules();
    const bridge = await import("../../src/api/bridge");
    const err = await failure(() => bridge.invoke("connect_with_qr_uri", { uri: "x" }));
    expect({ message: err.message, code: err.code, params: err.params }).toEqual(expected);
  });
});
