#!/usr/bin/env python3
"""The runs of tests/test_vector_removal.py at larger sizes: each route takes
20, 50, 80 and 95 % of the rows' vectors, and every measure's recall@1 (each
remaining row's own vector, a sample of them) and recall@10 (fresh queries)
against numpy is printed per state (in memory; a directory live, compacted
and reopened, reopened with the removals in its log). Closes with the worst
of each (route, measure) after 80 %, and fails when one misses the goal
(recall@1 0.99, recall@10 0.95).

    PYTHONPATH=build/dev python3 scripts/vector_removal_recall.py
    PYTHONPATH=build/dev python3 scripts/vector_removal_recall.py --n 20000 --dim 64 --routes delete null
"""
import argparse
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import vector_removal  # noqa: E402

SHARES = (0.2, 0.5, 0.8, 0.95)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=5000, help="rows")
    ap.add_argument("--dim", type=int, default=32)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--samples", type=int, default=300, help="rows asked for their own vector per check")
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--per-statement", type=int, default=20, help="rows taken per statement")
    ap.add_argument("--routes", nargs="+", choices=vector_removal.ROUTES, default=list(vector_removal.ROUTES))
    args = ap.parse_args()

    worst = {}
    for route in args.routes:
        with tempfile.TemporaryDirectory() as d:
            started = time.time()
            run = vector_removal.Removal(route, pathlib.Path(d), n=args.n, dim=args.dim, seed=args.seed,
                                         samples=args.samples, queries=args.queries,
                                         per_statement=args.per_statement)
            try:
                for share in SHARES:
                    for state, measures in run.step(share).items():
                        print(f"{route:8} {share:4.0%} {state:24}" + "".join(
                            f"  {name} {one:.3f}/{ten:.3f}" for name, (one, ten) in measures.items()), flush=True)
                        if share > 0.8:
                            continue
                        for name, (one, ten) in measures.items():
                            w = worst.setdefault((route, name), [1.0, 1.0])
                            w[0], w[1] = min(w[0], one), min(w[1], ten)
            finally:
                run.close()
            print(f"{route}: {time.time() - started:.1f} s", flush=True)
    print("worst up to 80 % taken (recall@1 / recall@10):")
    failed = 0
    for (route, name), (one, ten) in sorted(worst.items()):
        miss = one < 0.99 or ten < 0.95
        failed += miss
        print(f"  {route:8} {name:6} {one:.3f} / {ten:.3f}{'  MISSES THE GOAL' if miss else ''}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
