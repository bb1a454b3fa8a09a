// The browser phone's media framing and resampling, checked against the byte layout the desktop
// reads (audio: 36-byte "VXAF" header; video: 32-byte "VXVF" header; little-endian numbers), and
// against the golden frames that the desktop's own frame writer and reader are tested with.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { BlockResampler, encodeAudioFrame, encodeVideoFrame, peakOf } from "../../src/api/browserPhone/frames";

describe("audio frame", () => {
  it("writes the header fields at their offsets and the samples after them", () => {
    const samples = Int16Array.from({ length: 480 }, (_, i) => (i % 2 === 0 ? i : -i));
    const bytes = encodeAudioFrame({ sequence: 0x0102030405, timestampMs: 1_700_000_000_123, peak: 0.5, samples });
    const view = new DataView(bytes.buffer);
    expect(bytes.length).toBe(36 + 960);
    expect(Array.from(bytes.slice(0, 8))).toEqual([0x56, 0x58, 0x41, 0x46, 1, 1, 1, 0]);
    expect(view.getUint32(8, true)).toBe(48000);
    expect(view.getBigUint64(12, true)).toBe(0x0102030405n);
    expect(view.getBigUint64(20, true)).toBe(1_700_000_000_123n);
    expect(view.getFloat32(28, true)).toBe(0.5);
    expect(view.getUint32(32, true)).toBe(960);
    expect(view.getInt16(36, true)).toBe(0);
    expect(view.getInt16(36 + 2 * 3, true)).toBe(-3);
    expect(view.getInt16(36 + 2 * 479, true)).toBe(-479);
  });

  it("measures the peak over full scale", () => {
    expect(peakOf(new Int16Array(480))).toBe(0);
    expect(peakOf(Int16Array.from([0, -16384, 100]))).toBeCloseTo(16384 / 32767, 6);
    expect(peakOf(Int16Array.from([-32768]))).toBe(1);
  });
});

type GoldenAudio = {
  name: string;
  sequence: number;
  timestampMs: number;
  sampleRate: number;
  channels: number;
  peak: number;
  samples: number[];
  frame: string;
};
type GoldenVideo = {
  name: string;
  width: number;
  height: number;
  sequence: number;
  timestampMs: number;
  payload: string;
  frame: string;
};
const golden = JSON.parse(
  readFileSync(new URL("../../../../../libs/voxt_media_format/tests/golden_frames.json", import.meta.url), "utf8"),
) as { audio: GoldenAudio[]; video: GoldenVideo[] };
const hex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
const fromHex = (text: string) => Uint8Array.from(text.match(/../g) ?? [], (pair) => parseInt(pair, 16));

describe("golden frames shared with the desktop", () => {
  it("has cases of both kinds", () => {
    expect(golden.audio.length).toBeGreaterThan(0);
    expect(golden.video.length).toBeGreaterThan(0);
  });

  it.each(golden.audio.map((c) => [c.name, c] as const))("audio: %s", (_name, c) => {
    // The page sends mono only; a golden case with more channels would need a writer that can.
    expect(c.channels).toBe(1);
    const bytes = encodeAudioFrame({
      sequence: c.sequence,
      timestampMs: c.timestampMs,
      peak: c.peak,
      samples: Int16Array.from(c.samples),
      sampleRate: c.sampleRate,
    });
    expect(hex(bytes)).toBe(c.frame);
  });

  it.each(golden.video.map((c) => [c.name, c] as const))("video: %s", (_name, c) => {
    const bytes = encodeVideoFrame({
      sequence: c.sequence,
      timestampMs: c.timestampMs,
      width: c.width,
      height: c.height,
      jpeg: fromHex(c.payload),
    });
    expect(hex(bytes)).toBe(c.frame);
  });
});

describe("video frame", () => {
  it("writes the header fields at their offsets and the JPEG after them", () => {
    const jpeg = Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9]);
    const bytes = encodeVideoFrame({ sequence: 7, timestampMs: 1234567890123, width: 540, height: 960, jpeg });
    const view = new DataView(bytes.buffer);
    expect(bytes.length).toBe(32 + jpeg.length);
    expect(Array.from(bytes.slice(0, 6))).toEqual([0x56, 0x58, 0x56, 0x46, 1, 0]);
    expect(view.getUint16(6, true)).toBe(540);
    expect(view.getUint16(8, true)).toBe(960);
    expect(view.getBigUint64(10, true)).toBe(7n);
    expect(view.getBigUint64(18, true)).toBe(1234567890123n);
    expect(view.getUint32(26, true)).toBe(jpeg.length);
    expect(Array.from(bytes.slice(30, 32))).toEqual([0, 0]);
    expect(Array.from(bytes.slice(32))).toEqual(Array.from(jpeg));
  });
});

const sine = (rate: number, hz: number, start: number, n: number) =>
  Float32Array.from({ length: n }, (_, i) => 0.5 * Math.sin((2 * Math.PI * hz * (start + i)) / rate));

function resampleAll(rate: number, seconds: number, piece: number): Int16Array[] {
  const r = new BlockResampler(rate);
  const total = Math.round(rate * seconds);
  const blocks: Int16Array[] = [];
  for (let at = 0; at < total; at += piece) blocks.push(...r.push(sine(rate, 1000, at, Math.min(piece, total - at))));
  return blocks;
}

describe("resampler", () => {
  it.each([
    [44100, 128],
    [48000, 128],
    [96000, 128],
    [16000, 160],
  ])("turns %i Hz into 10 ms blocks of 480 samples at 48 kHz", (rate, piece) => {
    const blocks = resampleAll(rate, 1, piece);
    // One second in: 100 blocks, give or take the sample that is still between two inputs.
    expect(blocks.length).toBeGreaterThanOrEqual(99);
    expect(blocks.length).toBeLessThanOrEqual(100);
    for (const b of blocks) expect(b.length).toBe(480);
  });

  it("keeps the tone's frequency and level from 44.1 kHz", () => {
    const samples = Int16Array.from(resampleAll(44100, 1, 128).flatMap((b) => Array.from(b)));
    // Zero crossings upwards over the first 48,000 samples: 1,000 for a 1 kHz tone.
    let ups = 0;
    for (let i = 1; i < samples.length; i++) if (samples[i - 1] < 0 && samples[i] >= 0) ups++;
    expect(Math.abs(ups - samples.length / 48)).toBeLessThanOrEqual(1);
    expect(peakOf(samples)).toBeGreaterThan(0.49);
    expect(peakOf(samples)).toBeLessThanOrEqual(0.5);
    // At 48,000 Hz, sample i of the output is the tone at i / 48,000 s.
    for (const i of [0, 1, 100, 4801, 20000]) expect(samples[i] / 32767).toBeCloseTo(0.5 * Math.sin((2 * Math.PI * 1000 * i) / 48000), 2);
  });

  it("gives the same output however the input is cut", () => {
    const whole = resampleAll(44100, 0.5, 22050).flatMap((b) => Array.from(b));
    const pieces = resampleAll(44100, 0.5, 37).flatMap((b) => Array.from(b));
    expect(pieces).toEqual(whole);
  });
});
