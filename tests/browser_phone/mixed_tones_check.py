#!/usr/bin/env python3
"""The levels of given sine components in a recording that mixes several (a browser's mock
microphone), where tone_check.py's zero crossings would measure the mix.

    mixed_tones_check.py RAW_S16LE_MONO_48K TOLERANCE_DB FREQUENCY_HZ:AMPLITUDE...

Measures each component's amplitude in every 100 ms block that carries sound by a single-bin DFT
(Goertzel) at its frequency, and takes the median over the blocks, so that bursts and the
stream's start do not bend the result. A block holds a whole number of periods of each component
(multiples of 10 Hz): a component 5 Hz away already reads about 4 dB low.
Prints the figures and "ok"/"FAILED"; exits 1 when a component is out of tolerance.
"""
import array
import math
import statistics
import sys

RATE = 48000
BLOCK = RATE // 10


def amplitude(block, frequency):
    coefficient = 2 * math.cos(2 * math.pi * frequency / RATE)
    s1 = s2 = 0.0
    for v in block:
        s1, s2 = v + coefficient * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / len(block)


def main():
    path, tolerance_db = sys.argv[1], float(sys.argv[2])
    components = [tuple(float(x) for x in arg.split(":")) for arg in sys.argv[3:]]
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    values = [s / 32768.0 for s in samples]
    blocks = [values[i:i + BLOCK] for i in range(0, len(values) - BLOCK + 1, BLOCK)]
    blocks = [b for b in blocks if max(abs(v) for v in b) >= 0.01]  # silence: before the stream
    if len(blocks) < 10:
        print(f"FAILED: only {len(blocks)} blocks with sound in {len(values) / RATE:.1f} s")
        return 1
    ok = True
    figures = []
    for frequency, want in components:
        got = statistics.median(amplitude(b, frequency) for b in blocks)
        db = 20 * math.log10(max(got, 1e-9) / want)
        ok = ok and abs(db) <= tolerance_db
        figures.append(f"{frequency:g} Hz at {got:.3f} ({db:+.2f} dB against {want:.3f})")
    print(f"{'ok' if ok else 'FAILED'}: {', '.join(figures)}, tolerance ± {tolerance_db:g} dB, "
          f"{len(blocks)} blocks")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
