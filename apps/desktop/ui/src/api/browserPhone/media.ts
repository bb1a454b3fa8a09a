// The browser's capture for the phone page: the microphone through an audio worklet, and the
// camera drawn to a 540 × 960 portrait canvas and sent as JPEG images.
import type { Facing, MediaPort } from "./session";
import { STREAM_RATE, VIDEO_HEIGHT, VIDEO_WIDTH } from "./frames";

const FRAME_PERIOD_MS = 1000 / 30;
const JPEG_QUALITY = 0.7;
// Capture wanted this long on a context that does not run: the browser is holding the audio back
// (Firefox keeps a context suspended while the phone has no audio output).
export const AUDIO_HELD_AFTER_MS = 5000;
const MIC_CONSTRAINTS: MediaStreamConstraints = {
  audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 1 },
  video: false,
};

// The browser's parts the microphone capture uses; the page passes the real ones, tests fakes.
export interface CaptureEnv {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  createContext(options: AudioContextOptions): AudioContext;
  // The module file of ./capture.worklet.ts, for audioWorklet.addModule.
  workletUrl(): Promise<string>;
  createCaptureNode(context: AudioContext): AudioWorkletNode;
  now(): number;
}

const browserEnv: CaptureEnv = {
  getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
  createContext: (options) => new AudioContext(options),
  // Bundled on its own; loaded only when capture starts.
  workletUrl: async () => (await import("./capture.worklet.ts?worker&url")).default,
  createCaptureNode: (context) => new AudioWorkletNode(context, "voxtrel-phone-capture", { numberOfInputs: 1, numberOfOutputs: 0 }),
  now: () => Date.now(),
};

export class BrowserMedia implements MediaPort {
  private micStream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private node: AudioWorkletNode | null = null;
  private source: MediaStreamAudioSourceNode | null = null;
  private onBlock: ((samples: Int16Array) => void) | null = null;
  private running = false; // blocks are wanted
  // The context's resume() call that has not settled yet. A context the browser holds suspended
  // never settles it, so every later wish to resume joins this one instead of adding a call.
  private resuming: Promise<void> | null = null;
  // Since when blocks have been wanted from a context that does not run; null while it runs.
  private waitingSince: number | null = null;
  private restarting: Promise<void> | null = null;
  private cameraStream: MediaStream | null = null;
  private cameraTimer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly env: CaptureEnv = browserEnv) {}

  async requestMicrophone(): Promise<void> {
    if (this.restarting) return this.restarting;
    if (this.audioHeld()) {
      // The user's retry of audio the browser holds back: a new microphone stream, context and
      // worklet, as if capture started for the first time.
      this.restarting = this.restart().finally(() => {
        this.restarting = null;
      });
      return this.restarting;
    }
    if (this.micLive()) {
      // Called from a user gesture: the place where iOS lets a suspended context start.
      this.resume();
      return;
    }
    this.micStream = await this.env.getUserMedia(MIC_CONSTRAINTS);
    await this.ensureGraph();
  }

  private async restart(): Promise<void> {
    this.tearDown();
    this.micStream = await this.env.getUserMedia(MIC_CONSTRAINTS);
    await this.ensureGraph();
    if (this.running) this.run();
  }

  // Lets go of the microphone stream, the worklet and the context.
  private tearDown(): void {
    this.source?.disconnect();
    this.source = null;
    if (this.node) {
      this.node.port.onmessage = null;
      this.node.disconnect();
    }
    this.node = null;
    this.micStream?.getTracks().forEach((t) => t.stop());
    this.micStream = null;
    const context = this.context;
    this.context = null;
    this.resuming = null;
    this.waitingSince = null;
    // Not waited for: a held context may not settle its close either.
    void context?.close().catch(() => {});
  }

  private micLive(): boolean {
    return !!this.micStream && this.micStream.getAudioTracks().some((t) => t.readyState === "live");
  }

  // One context for the page's life (but for a retry of held audio): a new one would need a new
  // user gesture on iOS.
  private async ensureGraph(): Promise<void> {
    const stream = this.micStream;
    if (!stream) throw new Error("no microphone");
    if (!this.context) {
      let context: AudioContext;
      try {
        context = this.env.createContext({ sampleRate: STREAM_RATE, latencyHint: "interactive" });
      } catch {
        context = this.env.createContext({ latencyHint: "interactive" }); // the worklet resamples
      }
      await this.loadWorklet(context);
    }
    const context = this.context!;
    this.node ??= this.captureNode(context);
    this.source?.disconnect();
    try {
      this.source = context.createMediaStreamSource(stream);
    } catch {
      // Firefox refuses a stream at another rate than the context's: run at the device's rate
      // and let the worklet resample.
      void context.close().catch(() => {});
      this.context = null;
      this.node = null;
      const fallback = this.env.createContext({ latencyHint: "interactive" });
      await this.loadWorklet(fallback);
      this.node = this.captureNode(fallback);
      this.source = fallback.createMediaStreamSource(stream);
    }
    this.source.connect(this.node);
  }

  // Makes `context` the page's and loads the capture worklet into it.
  private async loadWorklet(context: AudioContext): Promise<void> {
    this.context = context;
    this.resuming = null;
    context.addEventListener("statechange", () => {
      if (this.context === context) this.noteState();
    });
    await context.audioWorklet.addModule(await this.env.workletUrl());
  }

  // The worklet's node; its blocks reach `onBlock` while audio runs.
  private captureNode(context: AudioContext): AudioWorkletNode {
    const node = this.env.createCaptureNode(context);
    node.port.onmessage = (ev: MessageEvent<Int16Array>) => {
      if (this.running && this.node === node) this.onBlock?.(ev.data);
    };
    return node;
  }

  // Asks the context to run, unless a call is still open.
  private resume(): void {
    const context = this.context;
    if (!context || context.state === "running" || context.state === "closed" || this.resuming) return;
    const call: Promise<void> = context
      .resume()
      .catch(() => {})
      .finally(() => {
        if (this.resuming === call) this.resuming = null;
      });
    this.resuming = call;
  }

  // Blocks wanted from now on: starts the wait for a context that does not run yet.
  private run(): void {
    this.running = true;
    this.noteState();
    this.resume();
  }

  private noteState(): void {
    if (!this.running || this.context?.state === "running") this.waitingSince = null;
    else this.waitingSince ??= this.env.now();
  }

  async startAudio(onBlock: (samples: Int16Array) => void): Promise<void> {
    this.onBlock = onBlock;
    if (this.restarting) await this.restarting;
    if (!this.micLive()) {
      this.micStream = null;
      await this.requestMicrophone();
    } else if (!this.source) {
      await this.ensureGraph();
    }
    // The resume is not waited for: a held context never answers, and the capture command
    // would hang with it. Blocks flow once the context runs.
    this.run();
  }

  stopAudio(release: boolean): void {
    this.running = false;
    this.waitingSince = null;
    if (!release) return;
    this.source?.disconnect();
    this.source = null;
    this.micStream?.getTracks().forEach((t) => t.stop());
    this.micStream = null;
  }

  audioRunning(): boolean {
    return this.running && this.context?.state === "running";
  }

  audioHeld(): boolean {
    return (
      this.running &&
      this.context?.state !== "running" &&
      this.waitingSince !== null &&
      this.env.now() - this.waitingSince >= AUDIO_HELD_AFTER_MS
    );
  }

  cameraAvailable(): boolean {
    return typeof navigator !== "undefined" && !!navigator.mediaDevices?.getUserMedia;
  }

  async startCamera(facing: Exclude<Facing, "off">, onFrame: (jpeg: Uint8Array) => void, wanted: () => boolean): Promise<void> {
    this.stopCamera();
    const stream = await this.env.getUserMedia({
      video: { facingMode: { ideal: facing }, width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { max: 30 } },
      audio: false,
    });
    this.cameraStream = stream;
    const video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    await video.play();
    const canvas = document.createElement("canvas");
    canvas.width = VIDEO_WIDTH;
    canvas.height = VIDEO_HEIGHT;
    const g = canvas.getContext("2d", { alpha: false });
    let encoding = false;
    this.cameraTimer = setInterval(() => {
      if (encoding || !g || !wanted() || video.videoWidth === 0) return;
      // Cover the portrait frame: scale the picture to fill it and crop what sticks out.
      const scale = Math.max(VIDEO_WIDTH / video.videoWidth, VIDEO_HEIGHT / video.videoHeight);
      const w = video.videoWidth * scale;
      const h = video.videoHeight * scale;
      g.drawImage(video, (VIDEO_WIDTH - w) / 2, (VIDEO_HEIGHT - h) / 2, w, h);
      encoding = true;
      canvas.toBlob(
        (blob) => {
          if (!blob) {
            encoding = false;
            return;
          }
          void blob
            .arrayBuffer()
            .then((bytes) => onFrame(new Uint8Array(bytes)))
            .finally(() => {
              encoding = false;
            });
        },
        "image/jpeg",
        JPEG_QUALITY,
      );
    }, FRAME_PERIOD_MS);
  }

  stopCamera(): void {
    if (this.cameraTimer !== null) clearInterval(this.cameraTimer);
    this.cameraTimer = null;
    this.cameraStream?.getTracks().forEach((t) => t.stop());
    this.cameraStream = null;
  }
}
