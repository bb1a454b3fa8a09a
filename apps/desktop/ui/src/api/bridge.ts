// The one module that knows how the page reaches the back end. Two transports, one interface:
//   - in the desktop window, the WebKit script message handler `voxtrel`:
//       window.webkit.messageHandlers.voxtrel.postMessage({command, args}) -> Promise<reply>
//     The reply is the command's JSON value; an error rejects it with the error record
//     {error, code, params} as JSON text.
//     Raw bytes (the camera preview) come through the page's own scheme:
//       POST /api/invoke/get_video_preview with the argument object as JSON body.
//   - in a browser (browser mode), HTTP on the page's own origin:
//       POST /api/invoke/<command>, body = argument object, "Authorization: Bearer <token>",
//     with the token taken from the URL fragment "#token=…".
//   - on a phone's browser (the page served over https by the desktop's phone server): the
//     browser phone back end (./browserPhone), which keeps the phone's session itself over one
//     WebSocket to the serving desktop and captures with the browser.
// Nothing else in the page knows which one is in use. Shell facilities (window, version,
// updates) are commands too, named with a "shell_" prefix.

import { createBrowserPhone } from "./browserPhone";
import type { ArgsParameter, BytesCommandName, CommandResult, JsonCommandName } from "./commands";
import { fragmentWithout } from "./fragment";
import type { BrowserPhone } from "./browserPhone/session";

interface WebKitHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebKitHandler | undefined> };
  }
}

export const MESSAGE_HANDLER = "voxtrel";
const TOKEN_STORAGE_KEY = "voxtrel.bridge.token";

// A failed command: `message` is the back end's text (shown as it is in Simplified Chinese),
// `code` and `params` name it for the catalogue of every other language (docs/COMMANDS.md).
// Failures that carry no record (no back end, a bare HTTP status) are "unexpected".
export class CommandError extends Error {
  readonly code: string;
  readonly params: Record<string, unknown>;
  constructor(
    message: string,
    readonly status?: number,
    code?: string,
    params?: Record<string, unknown>,
  ) {
    super(message);
    this.name = "CommandError";
    this.code = code ?? "unexpected";
    this.params = params ?? { detail: message };
  }
}

interface ErrorRecord {
  error: string;
  code?: string;
  params?: Record<string, unknown>;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The back end's error record, if `value` is one.
function errorRecord(value: unknown): ErrorRecord | null {
  if (!isRecord(value) || typeof value.error !== "string") return null;
  return {
    error: value.error,
    code: typeof value.code === "string" && value.code !== "" ? value.code : undefined,
    params: isRecord(value.params) ? value.params : undefined,
  };
}

function fromRecord(record: ErrorRecord, status?: number): CommandError {
  return new CommandError(record.error, status, record.code, record.params);
}

interface Transport {
  invoke(command: string, args: object | undefined): Promise<unknown>;
  invokeBytes(command: string, args: object | undefined): Promise<Uint8Array>;
}

function webkitHandler(): WebKitHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.[MESSAGE_HANDLER];
}

// Rewrites the current history entry without the fragment's token (other fragment parts stay), so
// that neither the address bar, a bookmark nor the history keeps it.
function forgetTokenInAddress(): void {
  const url = window.location.pathname + window.location.search + fragmentWithout(window.location.hash, "token");
  try {
    window.history.replaceState(window.history.state, "", url);
  } catch {
    /* no history (an opaque document): nothing to rewrite */
  }
}

// The token arrives once in the fragment; it is kept for this tab so that a reload or a route
// change that drops the fragment keeps working, and removed from the visible address.
function readToken(): string | null {
  if (typeof window === "undefined") return null;
  const match = /(?:^#|&)token=([^&]+)/.exec(window.location.hash);
  if (match) {
    const token = decodeURIComponent(match[1]);
    try {
      window.sessionStorage.setItem(TOKEN_STORAGE_KEY, token);
    } catch {
      /* storage off: the token lives in this page only */
    }
    forgetTokenInAddress();
    return token;
  }
  try {
    return window.sessionStorage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    return null;
  }
}

// An in-page back end's failure (a rejected handler promise, a thrown error) as the page sees it:
// one that already names its code keeps it.
function asCommandError(err: unknown): CommandError {
  if (err instanceof CommandError) return err;
  return new CommandError(err instanceof Error ? err.message : String(err));
}

// The window's rejection: WebKit gives an Error made of one text, the error record as JSON.
function fromWindowRejection(err: unknown): CommandError {
  const text = err instanceof Error ? err.message : String(err);
  try {
    const record = errorRecord(JSON.parse(text));
    if (record) return fromRecord(record);
  } catch {
    /* not a record (a WebKit failure of its own): the text as it is */
  }
  return new CommandError(text);
}

function decodeReply(reply: unknown): unknown {
  return reply === undefined ? null : reply;
}

async function errorFromResponse(response: Response): Promise<CommandError> {
  const statusLine = `${response.status} ${response.statusText}`.trim();
  try {
    const record = errorRecord(await response.json());
    if (record && record.error !== "") return fromRecord(record, response.status);
  } catch {
    /* not JSON: keep the status line */
  }
  return new CommandError(statusLine, response.status);
}

function httpTransport(headers: Record<string, string>): Transport["invokeBytes"] {
  return async (command, args) => {
    const response = await fetch(`/api/invoke/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...headers },
      body: JSON.stringify(args ?? {}),
    });
    if (!response.ok) throw await errorFromResponse(response);
    return new Uint8Array(await response.arrayBuffer());
  };
}

let phone: BrowserPhone | null = null;

function makeTransport(): Transport | null {
  const handler = webkitHandler();
  if (handler) {
    return {
      invoke: async (command, args) => {
        try {
          return decodeReply(await handler.postMessage({ command, args: args ?? {} }));
        } catch (err) {
          throw fromWindowRejection(err);
        }
      },
      invokeBytes: httpTransport({}),
    };
  }
  // Browser mode is plain http on 127.0.0.1; only the desktop's phone server speaks https.
  if (typeof window !== "undefined" && window.location.protocol === "https:") {
    phone = createBrowserPhone();
    const p = phone;
    return {
      invoke: async (command, args) => {
        try {
          return decodeReply(await p.invoke(command, (args ?? {}) as Record<string, unknown>));
        } catch (err) {
          throw asCommandError(err);
        }
      },
      invokeBytes: async () => new Uint8Array(0),
    };
  }
  const token = readToken();
  if (token) {
    const headers = { Authorization: `Bearer ${token}` };
    const bytes = httpTransport(headers);
    return {
      invoke: async (command, args) => {
        const raw = await bytes(command, args);
        const text = new TextDecoder().decode(raw);
        return text === "" ? null : JSON.parse(text);
      },
      invokeBytes: bytes,
    };
  }
  return null;
}

let transport: Transport | null | undefined;
function current(): Transport | null {
  if (transport === undefined) transport = makeTransport();
  return transport;
}

// True when a back end answers this page: the window's handler or a browser-mode token.
export function inShell(): boolean {
  return current() !== null;
}

// True in the desktop window (WebKitGTK's message handler), false in a browser: the window's
// own parts (its buttons) exist only there.
export function inWindow(): boolean {
  return webkitHandler() !== undefined;
}

// The browser phone back end when this page runs on a phone's browser, else null: for the parts
// of the page that exist only there (the certificate notes, the resumed-session notice).
export function browserPhone(): BrowserPhone | null {
  current();
  return phone;
}

// Calls a command of the map in ./commands: its name gives the argument and the result types.
export async function invoke<K extends JsonCommandName>(command: K, ...args: ArgsParameter<K>): Promise<CommandResult<K>> {
  const t = current();
  if (!t) throw new CommandError("backend unavailable");
  return (await t.invoke(command, args[0] as object | undefined)) as CommandResult<K>;
}

// A command that answers raw bytes (the camera preview).
export async function invokeBytes<K extends BytesCommandName>(command: K, ...args: ArgsParameter<K>): Promise<Uint8Array> {
  const t = current();
  if (!t) throw new CommandError("backend unavailable");
  return t.invokeBytes(command, args[0] as object | undefined);
}
