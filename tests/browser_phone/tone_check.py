#!/usr/bin/env python3
"""Frequency and level of a recorded tone.

    tone_check.py RAW_S16LE_MONO_48K FREQUENCY_HZ TOLERANCE_HZ EXPECTED_PEAK TOLERANCE_DB

Measures each 100 ms block that carries sound by its zero crossings (interpolated) and its peak,
and takes the medians, so that a short gap (the stream starting) does not bend the result.
Prints the figures and "ok"/"FAILED"; exits 1 when out of tolerance.
"""
import array
import math
import statistics
import sys

path, want_hz, tol_hz, want_peak, tol_db = (sys.argv[1], float(sys.argv[2]), float(sys.argv[3]),
                                            float(sys.argv[4]), float(sys.argv[5]))
RATE = 48000
BLOCK = RATE // 10
samples = array.array("h")
with open(path, "rb") as f:
    samples.frombytes(f.read())
values = [s / 32768.0 for s in samples]

frequencies, peaks = [], []
for start in range(0, len(values) - BLOCK, BLOCK):
    block = values[start:start + BLOCK]
    peak = max(abs(v) for v in block)
    if peak < 0.01:
        continue  # silence: before the stream started
    crossings = []
    for i in range(1, len(block)):
        a, b = block[i - 1], block[i]
        if a < 0 <= b:
            crossings.append(i - 1 + (-a) / (b - a))
    if len(crossings) < 3:
        continue
    periods = (crossings[-1] - crossings[0]) / (len(crossings) - 1)
    frequencies.append(RATE / periods)
    peaks.append(peak)

if len(frequencies) < 10:
    print(f"FAILED: only {len(frequencies)} blocks with sound in {len(values) / RATE:.1f} s")
    sys.exit(1)
hz = statistics.median(frequencies)
peak = statistics.median(peaks)
db = 20 * math.log10(peak / want_peak)
ok = abs(hz - want_hz) <= tol_hz and abs(db) <= tol_db
print(f"{'ok' if ok else 'FAILED'}: tone {hz:.2f} Hz (want {want_hz:.0f} ± {tol_hz:g}), "
      f"peak {peak:.3f} ({db:+.2f} dB against {want_peak:.3f}, tolerance ± {tol_db:g} dB), "
      f"{len(frequencies)} blocks")
sys.exit(0 if ok else 1)
