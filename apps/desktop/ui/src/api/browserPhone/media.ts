// The browser's capture for the phone page: the microphone through an audio worklet, and the
// camera drawn to a 540 × 960 portrait canvas and sent as JPEG images.
import type { Facing, MediaPort } from "./session";
import { STREAM_RATE, VIDEO_HEIGHT, VIDEO_WIDTH } from "./frames";

const FRAME_PERIOD_MS = 1000 / 30;
const JPEG_QUALITY = 0.7;

// The worklet's module file, bundled on its own; loaded only when capture starts.
async function workletUrl(): Promise<string> {
  return (await import("./capture.worklet.ts?worker&url")).default;
}

export class BrowserMedia implements MediaPort {
  private micStream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private node: AudioWorkletNode | null = null;
  private source: MediaStreamAudioSourceNode | null = null;
  private onBlock: ((samples: Int16Array) => void) | null = null;
  private running = false;
  private cameraStream: MediaStream | null = null;
  private cameraTimer: ReturnType<typeof setInterval> | null = null;

  async requestMicrophone(): Promise<void> {
    if (this.micLive()) {
      // Called from a user gesture: the place where iOS lets a suspended context start.
      await this.context?.resume().catch(() => {});
      return;
    }
    this.micStream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 1 },
      video: false,
    });
    await this.ensureGraph();
  }

  private micLive(): boolean {
    return !!this.micStream && this.micStream.getAudioTracks().some((t) => t.readyState === "live");
  }

  // One context for the page's life: a new one would need a new user gesture on iOS.
  private async ensureGraph(): Promise<void> {
    const stream = this.micStream;
    if (!stream) throw new Error("no microphone");
    if (!this.context) {
      let context: AudioContext;
      try {
        context = new AudioContext({ sampleRate: STREAM_RATE, latencyHint: "interactive" });
      } catch {
        context = new AudioContext({ latencyHint: "interactive" }); // the worklet resamples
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
      await context.close().catch(() => {});
      this.context = null;
      this.node = null;
      const fallback = new AudioContext({ latencyHint: "interactive" });
      await this.loadWorklet(fallback);
      this.node = this.captureNode(fallback);
      this.source = fallback.createMediaStreamSource(stream);
    }
    this.source.connect(this.node);
  }

  // Makes `context` the page's and loads the capture worklet into it.
  private async loadWorklet(context: AudioContext): Promise<void> {
    this.context = context;
    await context.audioWorklet.addModule(await workletUrl());
  }

  // The worklet's node; its blocks reach `onBlock` while audio runs.
  private captureNode(context: AudioContext): AudioWorkletNode {
    const node = new AudioWorkletNode(context, "voxtrel-phone-capture", { numberOfInputs: 1, numberOfOutputs: 0 });
    node.port.onmessage = (ev: MessageEvent<Int16Array>) => {
      if (this.running) this.onBlock?.(ev.data);
    };
    return node;
  }

  async startAudio(onBlock: (samples: Int16Array) => void): Promise<void> {
    this.onBlock = onBlock;
    if (!this.micLive()) {
      this.micStream = null;
      await this.requestMicrophone();
    } else if (!this.source) {
      await this.ensureGraph();
    }
    await this.context?.resume().catch(() => {});
    this.running = true;
  }

  stopAudio(release: boolean): void {
    this.running = false;
    if (!release) return;
    this.source?.disconnect();
    this.source = null;
    this.micStream?.getTracks().forEach((t) => t.stop());
    this.micStream = null;
  }

  audioRunning(): boolean {
    return this.running && this.context?.state === "running";
  }

  cameraAvailable(): boolean {
    return typeof navigator !== "undefined" && !!navigator.mediaDevices?.getUserMedia;
  }

  async startCamera(facing: Exclude<Facing, "off">, onFrame: (jpeg: Uint8Array) => void, wanted: () => boolean): Promise<void> {
    this.stopCamera();
    const stream = await navigator.mediaDevices.getUserMedia({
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
