#!/usr/bin/env python3
"""Ctrl-C at random moments into every long route (tests/interrupt_check.py):
opening a directory with a large log or a large compacted one (2M rows),
walks and their rows, MATCH with a start condition, WITH stages (and pairs or
counts carried over 500,000 nodes), shortest paths (none, and one of a
million hops), multi-source FROM, GROUP BY over a million distinct texts,
CREATE INDEX ... USING search, a chain of a million AND-ed conditions, an IN
list of five million values, COUNT(*) of 20,000 rows under 20,000 AND-ed
conditions or an IN list of a million values, ORDER BY 20,000 keys, UPDATE
(of every row, and of 10,000 members of 2,000 rows), compaction, and remote
reads from a stalling server. Prints per route how the trials ended
and the latencies from the signal to KeyboardInterrupt (p50, p95, p99, max),
and fails when a signal was lost, a state check failed, or a latency passed
--limit-ms.

    PYTHONPATH=build/dev python3 scripts/interrupt_routes.py --trials 500
    PYTHONPATH=build/dev python3 scripts/interrupt_routes.py --only open multi_from --trials 40
"""
import argparse
import contextlib
import pathlib
import random
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import interrupt_check  # noqa: E402


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--trials", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--scale", type=float, default=1.0, help="size of the databases (1: the full routes)")
    ap.add_argument("--only", nargs="*", choices=interrupt_check.ROUTES)
    ap.add_argument("--limit-ms", type=float, default=250.0, help="the latency no trial may pass")
    ap.add_argument("--verbose", action="store_true", help="one line per trial")
    args = ap.parse_args()

    t0 = time.time()
    with contextlib.ExitStack() as stack:
        found = interrupt_check.routes(stack, args.scale, args.only)
        for r in found:
            print(f"{r.name}: signals {r.delays[0]:.2f}-{r.delays[1]:.2f} s into the call", flush=True)
        outcomes = interrupt_check.run_trials(found, args.trials, random.Random(args.seed),
                                              log=print if args.verbose else None)
    bad = 0
    print(f"{'route':22} {'trials':>6} {'stopped':>7} {'late':>5} {'after':>5} {'lost':>5} "
          f"{'p50 ms':>7} {'p95 ms':>7} {'p99 ms':>7} {'max ms':>7} {'>100':>5} {'>250':>5}")
    every = []
    for name, got in outcomes.items():
        lat = [o.latency * 1000 for o in got if o.kind in ("stopped", "late")]
        every.extend(lat)
        kinds = {k: sum(o.kind == k for o in got) for k in ("stopped", "late", "after", "lost")}
        over = sum(x > args.limit_ms for x in lat)
        bad += kinds["lost"] + over
        print(f"{name:22} {len(got):6} {kinds['stopped']:7} {kinds['late']:5} {kinds['after']:5} {kinds['lost']:5} "
              f"{percentile(lat, 0.5):7.1f} {percentile(lat, 0.95):7.1f} {percentile(lat, 0.99):7.1f} "
              f"{max(lat, default=float('nan')):7.1f} "
              f"{sum(x > 100 for x in lat):5} {sum(x > 250 for x in lat):5}")
        for o in got:
            if o.kind == "lost" or (o.latency is not None and o.latency * 1000 > args.limit_ms):
                print(f"    {name}: {o}")
    print(f"all: {len(every)} stopped or late, p50 {percentile(every, 0.5):.1f} ms, p95 {percentile(every, 0.95):.1f} ms, "
          f"p99 {percentile(every, 0.99):.1f} ms, "
          f"max {max(every, default=float('nan')):.1f} ms; {time.time() - t0:.0f} s")
    print(f"{bad} trials lost or over {args.limit_ms:.0f} ms")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
