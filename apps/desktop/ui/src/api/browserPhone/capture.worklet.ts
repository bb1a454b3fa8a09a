// The audio worklet of the browser phone: mixes the microphone to mono, brings it to 48,000 Hz
// (the context may run at the device's rate) and posts 10 ms blocks of 16-bit samples to the
// page. Bundled as its own module file and loaded with audioWorklet.addModule.
import { BlockResampler } from "./frames";

declare const sampleRate: number;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, processor: new () => AudioWorkletProcessor): void;

class PhoneCaptureProcessor extends AudioWorkletProcessor {
  private readonly resampler = new BlockResampler(sampleRate);
  private mono = new Float32Array(128);

  process(inputs: Float32Array[][]): boolean {
    const channels = inputs[0];
    if (!channels || channels.length === 0) return true;
    const n = channels[0].length;
    if (this.mono.length !== n) this.mono = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      let sum = 0;
      for (const ch of channels) sum += ch[i];
      this.mono[i] = sum / channels.length;
    }
    for (const block of this.resampler.push(this.mono)) this.port.postMessage(block, [block.buffer]);
    return true;
  }
}

registerProcessor("voxtrel-phone-capture", PhoneCaptureProcessor);
