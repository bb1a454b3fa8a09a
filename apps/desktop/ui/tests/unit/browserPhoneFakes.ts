// Stand-ins for the browser's parts under the browser phone back end: a WebSocket the test plays
// the desktop's side of, and the microphone's capture parts (getUserMedia, an AudioContext whose
// resume the test settles or never settles, the worklet's node).
import type { SocketLike } from "../../src/api/browserPhone/session";
import type { CaptureEnv } from "../../src/api/browserPhone/media";

export class FakeSocket implements SocketLike {
  readyState = 0;
  bufferedAmount = 0;
  binaryType = "blob";
  onopen: SocketLike["onopen"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onclose: SocketLike["onclose"] = null;
  onerror: SocketLike["onerror"] = null;
  sent: (string | Uint8Array)[] = [];
  closedWith: number | null = null;
  constructor(readonly url: string) {}
  send(data: string | Uint8Array) {
    if (this.readyState !== 1) throw new Error("not open");
    this.sent.push(data);
  }
  close(code?: number) {
    this.closedWith = code ?? 1005;
    this.readyState = 3;
  }
  // the desktop's side
  accept() {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(body: object) {
    this.onmessage?.({ data: JSON.stringify({ requestId: null, sentAtMs: 1, body }) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({ code: 1006 });
  }
  texts() {
    return this.sent.filter((m): m is string => typeof m === "string").map((m) => JSON.parse(m));
  }
  binaries() {
    return this.sent.filter((m): m is Uint8Array => typeof m !== "string");
  }
}

export class FakeTrack {
  readyState: "live" | "ended" = "live";
  stop() {
    this.readyState = "ended";
  }
}

export class FakeNode {
  port: { onmessage: ((ev: { data: Int16Array }) => void) | null } = { onmessage: null };
  disconnected = false;
  disconnect() {
    this.disconnected = true;
  }
  // The worklet posts one block.
  post(samples: Int16Array) {
    this.port.onmessage?.({ data: samples });
  }
}

// Each resume() call stays open until the test lets the context run (or the context closes,
// which rejects it as browsers do); `open` counts the calls not settled, over all contexts.
export class FakeAudioContext {
  state: "suspended" | "running" | "closed" = "suspended";
  resumeCalls = 0;
  readonly node = new FakeNode();
  audioWorklet = { addModule: async (_url: string) => {} };
  private waiting: { resolve: () => void; reject: (e: Error) => void }[] = [];
  private listeners: (() => void)[] = [];
  constructor(
    private readonly books: CaptureBooks,
    readonly options: AudioContextOptions,
  ) {}
  addEventListener(type: string, listener: () => void) {
    if (type === "statechange") this.listeners.push(listener);
  }
  resume(): Promise<void> {
    this.resumeCalls += 1;
    if (this.state === "running") return Promise.resolve();
    this.books.open += 1;
    this.books.mostOpen = Math.max(this.books.mostOpen, this.books.open);
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }
  close(): Promise<void> {
    this.settle((w) => w.reject(new Error("InvalidStateError")));
    this.setState("closed");
    return Promise.resolve();
  }
  createMediaStreamSource(_stream: unknown) {
    return { connect: () => {}, disconnect: () => {} };
  }
  // The browser lets the audio run (an audio output appeared).
  run() {
    this.setState("running");
    this.settle((w) => w.resolve());
  }
  private settle(how: (w: { resolve: () => void; reject: (e: Error) => void }) => void) {
    this.books.open -= this.waiting.length;
    this.waiting.splice(0).forEach(how);
  }
  private setState(state: FakeAudioContext["state"]) {
    this.state = state;
    this.listeners.forEach((l) => l());
  }
}

export interface CaptureBooks {
  contexts: FakeAudioContext[];
  tracks: FakeTrack[]; // one per microphone request that reached the browser
  open: number; // resume() calls not settled
  mostOpen: number;
}

// The capture's browser parts as fakes, with the books a test reads; `now` is the test's clock.
export function fakeCapture(now: () => number): { env: CaptureEnv; books: CaptureBooks } {
  const books: CaptureBooks = { contexts: [], tracks: [], open: 0, mostOpen: 0 };
  const env: CaptureEnv = {
    getUserMedia: async () => {
      const track = new FakeTrack();
      books.tracks.push(track);
      return { getAudioTracks: () => [track], getTracks: () => [track] } as unknown as MediaStream;
    },
    createContext: (options) => {
      const context = new FakeAudioContext(books, options);
      books.contexts.push(context);
      return context as unknown as AudioContext;
    },
    workletUrl: async () => "capture.worklet.js",
    createCaptureNode: (context) => (context as unknown as FakeAudioContext).node as unknown as AudioWorkletNode,
    now,
  };
  return { env, books };
}
