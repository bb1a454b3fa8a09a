#!/usr/bin/env python3
"""Turns the recorder's click onsets into latency figures, and the figures into a table.

  analyze.py clicks --name NAME --start-ms T --period-ms P --expected N --onsets FILE
                    [--receiver-log FILE] --results FILE
      appends one JSON line for the run to FILE
  analyze.py floor FLOORS RESULTS
      appends the floor run of FLOORS with the lowest median to RESULTS; a writer that woke
      late at its start keeps a backlog queued for the whole run, which is not the server's
  analyze.py table FILE
      prints the runs of FILE, with each network run set against the first run (the floor)

A click's send time is the start of the click train plus its index times the period; the
index of an onset is the number of whole periods between the start and the onset, which holds
while the latency stays below one period.
"""
import argparse
import json
import math
import sys


def percentile(values, fraction):
    """Nearest-rank percentile of a sorted list."""
    if not values:
        return math.nan
    rank = max(1, math.ceil(fraction * len(values)))
    return values[rank - 1]


def read_onsets(path):
    onsets = []
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("onset ms="):
                onsets.append(float(line.split("=", 1)[1]))
    return onsets


def parse_counters(line):
    counters = {}
    for field in line.split()[1:]:
        key, _, value = field.partition("=")
        counters[key] = int(value) if value.lstrip("-").isdigit() else value
    return counters


def all_counters(path):
    """Every counters line of a receiver log, oldest first, as dicts of ints."""
    with open(path, encoding="utf-8") as lines:
        return [parse_counters(line) for line in lines if line.startswith("counters ")]


def receiver_counters(path):
    """The receiver's last counters line as a dict of ints (device kept as text)."""
    counters = all_counters(path)
    return counters[-1] if counters else {}


def settled_counters(path, first_frame_ms, settle_ms):
    """Underrun and dropped samples counted after the stream's first settle_ms."""
    lines = all_counters(path)
    if not lines:
        return {}
    at_settle = next((c for c in lines if c.get("now_ms", 0) >= first_frame_ms + settle_ms),
                     lines[-1])
    return {key: lines[-1].get(key, 0) - at_settle.get(key, 0)
            for key in ("underruns", "dropped_samples")}


def minute_medians(latencies_by_index, period_ms):
    """The median latency of each whole minute of clicks, in order."""
    per_minute = int(60_000 // period_ms)
    indices = sorted(latencies_by_index)
    minutes = []
    for start in range(0, (indices[-1] + 1) if indices else 0, per_minute):
        values = sorted(latencies_by_index[i] for i in indices if start <= i < start + per_minute)
        if len(values) >= per_minute // 2:
            minutes.append(percentile(values, 0.5))
    return minutes


def clicks(args):
    onsets = read_onsets(args.onsets)
    latencies = {}
    for onset in onsets:
        since = onset - args.start_ms
        if since < 0:
            continue
        index = int(since // args.period_ms)
        # The first onset of a period is the click; a later one would be an echo of a repair.
        latencies.setdefault(index, since - index * args.period_ms)
    values = sorted(latencies.values())
    record = {
        "name": args.name,
        "clicks": len(values),
        "expected": args.expected,
        "median_ms": percentile(values, 0.5),
        "p95_ms": percentile(values, 0.95),
        "max_ms": values[-1] if values else math.nan,
    }
    if args.receiver_log:
        counters = receiver_counters(args.receiver_log)
        for key in ("underruns", "dropped_samples", "frames_received", "sequence_gaps",
                    "output_underflows", "queue_peak_ms"):
            record[key] = counters.get(key)
    if args.output_underflows is not None:
        record["output_underflows"] = args.output_underflows
    if args.stall_every_ms:
        # Clicks sent 2 s or more after the last stall (the sender stalls every stall_every_ms
        # of its stream, the first time one period in): is the buffer back where it was?
        settled = sorted(latency for index, latency in latencies.items()
                         if index * args.period_ms >= args.stall_every_ms
                         and (index * args.period_ms) % args.stall_every_ms >= 2_000)
        record["after_stall_median_ms"] = percentile(settled, 0.5)
        record["after_stall_clicks"] = len(settled)
    if args.drift:
        minutes = minute_medians(latencies, args.period_ms)
        record["minute_medians_ms"] = minutes
        record["largest_departure_ms"] = (max(abs(m - minutes[0]) for m in minutes)
                                          if minutes else math.nan)
        if args.receiver_log:
            record["after_10s"] = settled_counters(args.receiver_log, args.start_ms, 10_000)
    with open(args.results, "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")
    return 0


def floor(args):
    with open(args.floors, encoding="utf-8") as lines:
        runs = [json.loads(line) for line in lines if line.strip()]
    if not runs:
        print("no floor runs")
        return 1
    best = min(runs, key=lambda run: run["median_ms"])
    medians = ", ".join(f"{run['median_ms']:.1f}" for run in runs)
    print(f"floor runs, median ms: {medians}; the lowest is the floor")
    with open(args.results, "a", encoding="utf-8") as out:
        out.write(json.dumps(best) + "\n")
    return 0


def cell(value, width, digits=1):
    if value is None:
        return "-".rjust(width)
    if isinstance(value, float):
        return ("nan" if math.isnan(value) else f"{value:.{digits}f}").rjust(width)
    return str(value).rjust(width)


def table(args):
    with open(args.results, encoding="utf-8") as lines:
        runs = [json.loads(line) for line in lines if line.strip()]
    if not runs:
        print("no runs")
        return 1
    # Each row is set against the floor above it: the first row, or a later block's own floor
    # (its name ends like the first one's).
    floor = None if args.no_floor else runs[0]
    floor_suffix = None if floor is None else floor["name"].split(": ", 1)[-1]
    name_width = max(38, *(len(run["name"]) + 2 for run in runs))
    header = (f"{'run':<{name_width}}{'clicks':>9}{'median':>8}{'p95':>8}{'max':>8}"
              f"{'med-floor':>10}{'med/floor':>10}{'underruns':>10}{'dropped':>9}"
              f"{'out-uflow':>10}")
    print(header)
    print("-" * len(header))
    for run in runs:
        if "note" in run:
            print(f"{run['name']:<{name_width}}  {run['note']}")
            continue
        if floor is not None and run is not runs[0] and run["name"].endswith(": " + floor_suffix):
            floor = run
        is_floor = floor is None or run is floor
        diff = None if is_floor else run["median_ms"] - floor["median_ms"]
        ratio = None
        if not is_floor and floor["median_ms"] > 0:
            ratio = run["median_ms"] / floor["median_ms"]
        print(f"{run['name']:<{name_width}}"
              f"{cell(str(run['clicks']) + '/' + str(run['expected']), 9)}"
              f"{cell(run['median_ms'], 8)}{cell(run['p95_ms'], 8)}{cell(run['max_ms'], 8)}"
              f"{cell(diff, 10)}{cell(ratio, 10, 2)}"
              f"{cell(run.get('underruns'), 10)}{cell(run.get('dropped_samples'), 9)}"
              f"{cell(run.get('output_underflows'), 10)}")
    for run in runs:
        if "minute_medians_ms" in run:
            minutes = ", ".join(f"{m:.1f}" for m in run["minute_medians_ms"])
            after = run.get("after_10s", {})
            print(f"{run['name']}: median of each minute {minutes} ms; largest departure from "
                  f"the first minute {run['largest_departure_ms']:.1f} ms; after the first 10 s "
                  f"{after.get('underruns', '-')} underrun and {after.get('dropped_samples', '-')}"
                  " dropped samples")
    by_name = {run["name"]: run for run in runs if "median_ms" in run}
    for run in runs:
        if "after_stall_median_ms" in run:
            jitter = by_name.get(run["name"].replace("jitter 20 + stall 100 ms/3 s", "jitter 0-20 ms"))
            beside = (f"; its jitter case {jitter['median_ms']:.1f} ms" if jitter else "")
            print(f"{run['name']}: {run['after_stall_clicks']} clicks sent 2 s or more after a "
                  f"stall, median {run['after_stall_median_ms']:.1f} ms{beside}")
    print("times in ms from the click's send time to its arrival at the sink monitor;"
          " 'dropped' counts samples the engine discarded to keep its buffer bounded;"
          " 'out-uflow' counts times the server found the output stream's queue empty")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("clicks")
    one.add_argument("--name", required=True)
    one.add_argument("--start-ms", type=float, required=True)
    one.add_argument("--period-ms", type=float, required=True)
    one.add_argument("--expected", type=int, required=True)
    one.add_argument("--onsets", required=True)
    one.add_argument("--receiver-log")
    one.add_argument("--output-underflows", type=int,
                     help="times the output stream ran dry, for a peer with no receiver log")
    one.add_argument("--drift", action="store_true",
                     help="also the median of each minute and the counters after 10 s")
    one.add_argument("--stall-every-ms", type=float,
                     help="the sender stalled this often: the median of the clicks 2 s after")
    one.add_argument("--results", required=True)
    lowest = commands.add_parser("floor")
    lowest.add_argument("floors")
    lowest.add_argument("results")
    many = commands.add_parser("table")
    many.add_argument("--no-floor", action="store_true",
                      help="no run is the floor: print no comparison columns")
    many.add_argument("results")
    args = parser.parse_args()
    return {"clicks": clicks, "floor": floor, "table": table}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
