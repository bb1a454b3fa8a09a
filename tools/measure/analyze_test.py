#!/usr/bin/env python3
"""analyze.py on small recordings: which onset is which click, the figures of a run, the clicks
after a stall, the minutes of a drift run, a peer's own underflow count, and the floor chosen
from three runs."""
import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ANALYZE = Path(__file__).resolve().parent / "analyze.py"
START_MS = 1_000_000.0


def write_onsets(path, latencies_by_index, period_ms):
    with open(path, "w", encoding="utf-8") as out:
        out.write("anchor spread_ms=0.1\n")
        for index, latency in latencies_by_index.items():
            out.write(f"onset ms={START_MS + index * period_ms + latency:.3f}\n")


class Analyze(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.dir = Path(directory.name)
        self.results = self.dir / "results.jsonl"

    def clicks(self, name, latencies, period_ms=300.0, expected=None, extra=()):
        onsets = self.dir / f"{name}.txt"
        write_onsets(onsets, latencies, period_ms)
        subprocess.run([sys.executable, ANALYZE, "clicks", "--name", name,
                        "--start-ms", str(START_MS), "--period-ms", str(period_ms),
                        "--expected", str(expected or len(latencies)), "--onsets", onsets,
                        "--results", self.results, *extra], check=True)
        return json.loads(self.results.read_text(encoding="utf-8").splitlines()[-1])

    def test_run_figures_and_missing_clicks(self):
        # 20 clicks, two lost, one with a repair echo later in its period (not a click).
        latencies = {i: 20.0 + (i % 5) for i in range(20) if i not in (7, 8)}
        onsets = self.dir / "echo.txt"
        write_onsets(onsets, latencies, 300.0)
        with open(onsets, "a", encoding="utf-8") as out:
            out.write(f"onset ms={START_MS + 3 * 300.0 + 200.0:.3f}\n")
        subprocess.run([sys.executable, ANALYZE, "clicks", "--name", "run", "--start-ms",
                        str(START_MS), "--period-ms", "300", "--expected", "20", "--onsets",
                        onsets, "--results", self.results], check=True)
        run = json.loads(self.results.read_text(encoding="utf-8"))
        self.assertEqual((run["clicks"], run["expected"]), (18, 20))
        self.assertAlmostEqual(run["median_ms"], 22.0, places=2)
        self.assertAlmostEqual(run["p95_ms"], 24.0, places=2)
        self.assertAlmostEqual(run["max_ms"], 24.0, places=2)

    def test_clicks_after_a_stall(self):
        # Stalls every 3 s: clicks in the first 2 s after each are late; the rest are not.
        # The first 3 s (before the first stall) do not count either.
        cases = [
            ("recovered", {i: (80.0 if (i * 300) % 3000 < 2000 else 40.0) for i in range(60)},
             40.0),
            ("not recovered", {i: 80.0 - (i % 10) for i in range(60)}, 72.0),
        ]
        for name, latencies, settled in cases:
            with self.subTest(name):
                run = self.clicks(name.replace(" ", "-"), latencies,
                                  extra=["--stall-every-ms", "3000"])
                # Sent 2 s or more after a stall: indices 7, 8, 9 of each 10, from the second
                # period of 3 s on.
                self.assertEqual(run["after_stall_clicks"], 3 * 5)
                self.assertAlmostEqual(run["after_stall_median_ms"], settled, places=2)

    def test_minutes_of_a_drift_run(self):
        # Three minutes of clicks every second, each minute 2 ms later than the one before.
        latencies = {i: 30.0 + 2.0 * (i // 60) for i in range(180)}
        run = self.clicks("drift", latencies, period_ms=1000.0, extra=["--drift"])
        self.assertEqual([round(m, 2) for m in run["minute_medians_ms"]], [30.0, 32.0, 34.0])
        self.assertAlmostEqual(run["largest_departure_ms"], 4.0, places=2)

    def test_a_peers_own_count_of_queue_underflows(self):
        latencies = {i: 25.0 for i in range(10)}
        self.assertEqual(self.clicks("pipe", latencies,
                                     extra=["--output-underflows", "7"])["output_underflows"], 7)
        self.assertIsNone(self.clicks("plain", latencies).get("output_underflows"))

    def test_the_floor_is_the_lowest_of_its_runs(self):
        floors = self.dir / "floors.jsonl"
        with open(floors, "w", encoding="utf-8") as out:
            for median in (15.5, 8.3, 9.1):
                out.write(json.dumps({"name": "floor", "median_ms": median}) + "\n")
        subprocess.run([sys.executable, ANALYZE, "floor", floors, self.results], check=True,
                       capture_output=True)
        self.assertEqual(json.loads(self.results.read_text(encoding="utf-8"))["median_ms"], 8.3)


if __name__ == "__main__":
    unittest.main()
