#!/usr/bin/env python3
"""The CPU books of common.sh: the nanosecond figure between two samples of a process, when the
clock-tick figure stands in for it, and the threads' shares and wake-ups."""
import os
import subprocess
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TICK_NS = 1_000_000_000 // os.sysconf("SC_CLK_TCK")


def books(function, *args):
    """Runs FUNCTION of common.sh with ARGS and returns what it printed."""
    script = f'ROOT="$1"; shift; source "$ROOT/tools/measure/common.sh"; {function} "$@"'
    done = subprocess.run(["bash", "-c", script, "books", str(ROOT), *args], check=True,
                          capture_output=True, text=True)
    return done.stdout


def sample(ticks_ns, threads):
    """A cpu_sample line: the tick books, then TID:RUN_NS:SLICES:NAME for each thread."""
    return " ".join([str(ticks_ns)] + [f"{tid}:{run}:{slices}:{name}"
                                      for tid, run, slices, name in threads])


class SpentBetweenSamples(unittest.TestCase):
    def test_exact_figure_or_the_ticks(self):
        start = sample(10 * TICK_NS, [(1, 50_000_000, 10, "main"), (2, 40_000_000, 5, "audio")])
        cases = [
            # name, second sample, expected ns
            ("every thread kept: the exact sum", sample(
                12 * TICK_NS, [(1, 51_500_000, 20, "main"), (2, 41_000_000, 9, "audio")]),
             2_500_000),
            ("a thread that started since counts whole", sample(
                12 * TICK_NS, [(1, 51_000_000, 20, "main"), (2, 40_000_000, 5, "audio"),
                               (3, 700_000, 3, "worker")]),
             1_700_000),
            ("a thread that ended: the ticks", sample(
                14 * TICK_NS, [(1, 51_000_000, 20, "main")]),
             4 * TICK_NS),
            ("one that came and went unseen: the ticks", sample(
                19 * TICK_NS, [(1, 50_100_000, 11, "main"), (2, 40_100_000, 6, "audio")]),
             9 * TICK_NS),
        ]
        for name, end, expected in cases:
            with self.subTest(name):
                self.assertEqual(int(books("cpu_spent_ns", start, end)), expected)

    def test_a_missing_sample_gives_nothing(self):
        self.assertEqual(books("cpu_spent_ns", "", sample(0, [(1, 5, 1, "main")])), "")

    def test_a_live_process_is_read_in_nanoseconds(self):
        line = books("cpu_sample", str(os.getpid())).split()
        self.assertGreaterEqual(len(line), 2)
        tid, run, slices, name = line[1].split(":")
        self.assertEqual(int(tid), os.getpid())
        self.assertGreater(int(run), 0)
        self.assertGreater(int(slices), 0)
        self.assertTrue(name)


class ThreadShares(unittest.TestCase):
    def test_largest_first_with_wake_ups_and_idle_threads_left_out(self):
        start = sample(0, [(1, 0, 0, "main"), (2, 0, 0, "audio"), (3, 0, 0, "idle")])
        end = sample(0, [(1, 20_000_000, 200, "main"), (2, 60_000_000, 1000, "audio"),
                         (3, 0, 0, "idle"), (4, 2_000_000, 40, "worker")])
        self.assertEqual(books("thread_shares", start, end, "10"),
                         "audio 0.600 % 100/s, main 0.200 % 20/s, worker 0.020 % 4/s")


if __name__ == "__main__":
    unittest.main()
