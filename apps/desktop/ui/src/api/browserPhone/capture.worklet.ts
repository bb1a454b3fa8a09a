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
    // A mono input (the usual microphone) goes to the resampler as it is: it copies what it keeps.
    const input = channels.length === 1 ? channels[0] : this.mix(channels);
    for (const block of this.resampler.push(input)) this.port.postMessage(block, [block.buffer]);
    return true;
  }

  // The channels' mean, into a buffer kept between calls.
  private mix(channels: Float32Array[]): Float32Array {
    const n = channels[0].length;
    if (this.mono.length !== n) this.mono = new Float32Array(n);
    const mono = this.mono;
    mono.set(channels[0]);
    for (let c = 1; c < channels.length; c++) {
      const ch = channels[c];
      for (let i = 0; i < n; i++) mono[i] += ch[i];
    }
    for (let i = 0; i < n; i++) mono[i] /= channels.length;
    return mono;
  }
}

registerProcessor("voxtrel-phone-capture", PhoneCaptureProcessor);
