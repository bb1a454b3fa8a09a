// The media frames a browser phone sends as binary WebSocket messages, byte for byte as the
// native phone writes them on its TCP media connections (all numbers little-endian), and the
// resampler that brings any capture rate to the stream's 48,000 Hz. Pure: no browser objects.

export const STREAM_RATE = 48000;
export const BLOCK_SAMPLES = 480; // 10 ms at 48,000 Hz
export const AUDIO_HEADER_BYTES = 36;
export const VIDEO_HEADER_BYTES = 32;
export const AUDIO_CODEC_PCM16LE = 1; // the audio frame header's codec byte
export const FRAME_VERSION = 1;
export const VIDEO_WIDTH = 540;
export const VIDEO_HEIGHT = 960;

const ascii = (text: string) => Array.from(text, (ch) => ch.charCodeAt(0));
const AUDIO_MAGIC = ascii("VXAF");
const VIDEO_MAGIC = ascii("VXVF");

// "VXAF", version, codec, channels, reserved, sample rate u32 @8, sequence u64 @12,
// capture time u64 (ms since the epoch) @20, peak f32 @28, payload length u32 @32, PCM.
export function encodeAudioFrame(frame: {
  sequence: number;
  timestampMs: number;
  peak: number;
  samples: Int16Array;
  sampleRate?: number;
}): Uint8Array {
  const payloadBytes = frame.samples.length * 2;
  const out = new Uint8Array(AUDIO_HEADER_BYTES + payloadBytes);
  const view = new DataView(out.buffer);
  out.set(AUDIO_MAGIC, 0);
  out[4] = FRAME_VERSION;
  out[5] = AUDIO_CODEC_PCM16LE;
  out[6] = 1; // mono
  out[7] = 0;
  view.setUint32(8, frame.sampleRate ?? STREAM_RATE, true);
  view.setBigUint64(12, BigInt(frame.sequence), true);
  view.setBigUint64(20, BigInt(Math.max(0, Math.floor(frame.timestampMs))), true);
  view.setFloat32(28, frame.peak, true);
  view.setUint32(32, payloadBytes, true);
  for (let i = 0; i < frame.samples.length; i++) view.setInt16(AUDIO_HEADER_BYTES + 2 * i, frame.samples[i], true);
  return out;
}

// "VXVF", version, one zero byte, width u16 @6, height u16 @8, sequence u64 @10,
// time u64 @18, payload length u32 @26, two zero bytes, then one JPEG image.
export function encodeVideoFrame(frame: {
  sequence: number;
  timestampMs: number;
  width: number;
  height: number;
  jpeg: Uint8Array;
}): Uint8Array {
  const out = new Uint8Array(VIDEO_HEADER_BYTES + frame.jpeg.length);
  const view = new DataView(out.buffer);
  out.set(VIDEO_MAGIC, 0);
  out[4] = FRAME_VERSION;
  view.setUint16(6, frame.width, true);
  view.setUint16(8, frame.height, true);
  view.setBigUint64(10, BigInt(frame.sequence), true);
  view.setBigUint64(18, BigInt(Math.max(0, Math.floor(frame.timestampMs))), true);
  view.setUint32(26, frame.jpeg.length, true);
  out.set(frame.jpeg, VIDEO_HEADER_BYTES);
  return out;
}

// Largest absolute sample over full scale, as the desktop measures a payload.
export function peakOf(samples: Int16Array): number {
  let largest = 0;
  for (const s of samples) largest = Math.max(largest, Math.abs(s));
  return Math.min(largest / 32767, 1);
}

const toInt16 = (x: number) => Math.round(Math.max(-1, Math.min(1, x)) * 32767);

// Turns float samples at the capture rate into 10 ms blocks of 16-bit samples at 48,000 Hz.
// Linear interpolation between neighbouring input samples; the fractional read position and the
// last input sample carry over from one push to the next, so a stream cut into any pieces gives
// the same output as one long push.
export class BlockResampler {
  private readonly step: number; // input samples per output sample
  private position = 0; // read position, relative to `previous` at 0 and the new input from 1
  private previous = 0;
  private primed = false;
  private block = new Int16Array(BLOCK_SAMPLES);
  private filled = 0;

  constructor(readonly inputRate: number) {
    if (!(inputRate > 0)) throw new Error(`invalid capture rate ${inputRate}`);
    this.step = inputRate / STREAM_RATE;
  }

  // Returns the blocks completed by this input (each a fresh array of 480 samples). Runs on the
  // audio thread for every 128-sample render quantum, so it makes no closures per call.
  push(input: Float32Array): Int16Array[] {
    const done: Int16Array[] = [];
    if (input.length === 0) return done;
    if (this.step === 1) {
      for (let k = 0; k < input.length; k++) this.emit(input[k], done);
      return done;
    }
    if (!this.primed) {
      // The first input sample stands at position 0 (as `previous`).
      this.previous = input[0];
      this.primed = true;
      input = input.subarray(1);
      if (input.length === 0) return done;
    }
    // Sample k of `input` stands at position k + 1; `previous` at 0.
    while (this.position <= input.length) {
      const base = Math.floor(this.position);
      const frac = this.position - base;
      const a = base === 0 ? this.previous : input[base - 1];
      const b = frac === 0 ? a : input[base];
      this.emit(a + (b - a) * frac, done);
      this.position += this.step;
    }
    this.position -= input.length;
    this.previous = input[input.length - 1];
    return done;
  }

  private emit(value: number, done: Int16Array[]) {
    this.block[this.filled++] = toInt16(value);
    if (this.filled === BLOCK_SAMPLES) {
      done.push(this.block);
      this.block = new Int16Array(BLOCK_SAMPLES);
      this.filled = 0;
    }
  }
}
