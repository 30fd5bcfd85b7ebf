#!/usr/bin/env python3
"""The rewritings of tests/metamorphic.py at scale: per seed a random graph
and its statements, each rewritten (AND orders, sources reordered, tests
moved, WITH stages, quoted names, VECTOR_NEAR in either order, keyword
collection names) and answered also by the path enumerator and numpy,
on each route. Prints the first disagreements and, per rewrite
kind, the pairs compared, the disagreements and the pairs whose first
answer held rows.

    python3 scripts/metamorphic_runs.py --seeds 200 --statements 100
    python3 scripts/metamorphic_runs.py --routes reopened,compacted --first-seed 5000 --seeds 50
    python3 scripts/metamorphic_runs.py --without vector_and --seeds 20

Routes: memory (an in-memory database), reopened (a directory database
written, closed and opened again), compacted (that database after
compact()). Odd seeds also answer with B-tree indexes on the members the
statements test. --jobs runs seeds in that many processes (at most 2 on a
shared machine).
"""
import argparse
import json
import pathlib
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from match_random import LABELS  # noqa: E402
from metamorphic import EXTRA_FORMS, KINDS, Tally, Workload  # noqa: E402
from velkora import DB  # noqa: E402

ROUTES = ("memory", "reopened", "compacted")


def indexed(db):
    for label in LABELS:
        db.execute(f"CREATE INDEX ON {label} USING btree (m)")
        db.execute(f"CREATE INDEX ON {label} USING btree (_key)")


def run_seed(seed, statements, routes, forms):
    """The tally of one seed over the routes asked for."""
    tally = Tally(keep=5)
    w = Workload(seed, statements=statements, forms=forms)
    if "memory" in routes:
        with DB() as db:
            w.load(db)
            if seed % 2:
                indexed(db)
            w.check(db, tally)
    if "reopened" in routes or "compacted" in routes:
        with tempfile.TemporaryDirectory() as d:
            with DB(d) as db:
                w.load(db)
                if seed % 2:
                    indexed(db)
            with DB(d) as db:
                if "reopened" in routes:
                    w.check(db, tally)
                if "compacted" in routes:
                    db.compact()
                    w.check(db, tally)
    return tally


def run_chunk(args):
    first, count, statements, routes, forms = args
    tally = Tally(keep=5)
    for seed in range(first, first + count):
        try:
            tally.merge(run_seed(seed, statements, routes, forms))
        except Exception as e:  # noqa: BLE001 - reported with its seed
            tally.add("error", False, f"seed {seed}: {type(e).__name__}: {e}")
    return tally


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=100)
    ap.add_argument("--first-seed", type=int, default=20_000)
    ap.add_argument("--statements", type=int, default=100, help="statements per seed and route")
    ap.add_argument("--routes", default=",".join(ROUTES))
    ap.add_argument("--without", action="append", default=[], choices=EXTRA_FORMS,
                    help="leave out that form and its data")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--chunk", type=int, default=10, help="seeds per task")
    ap.add_argument("--json", help="write the totals there")
    args = ap.parse_args()
    routes = tuple(r for r in args.routes.split(",") if r)
    if any(r not in ROUTES for r in routes):
        ap.error(f"routes are {', '.join(ROUTES)}")
    tasks = [(s, min(args.chunk, args.first_seed + args.seeds - s), args.statements, routes,
              tuple(f for f in EXTRA_FORMS if f not in args.without))
             for s in range(args.first_seed, args.first_seed + args.seeds, args.chunk)]
    t0 = time.time()
    total = Tally(keep=20)
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        for tally in pool.map(run_chunk, tasks):
            total.merge(tally)
    for f in total.failures:
        print(f, "\n", flush=True)
    print(f"{args.seeds} seeds from {args.first_seed}, routes {','.join(routes)}, {time.time() - t0:.0f} s")
    print(f"{'kind':<14}{'pairs':>10}{'disagree':>10}{'with rows':>11}")
    for kind in KINDS + ("error",):
        if total.pairs[kind]:
            print(f"{kind:<14}{total.pairs[kind]:>10}{total.failed[kind]:>10}{total.answered[kind]:>11}")
    pairs = sum(v for k, v in total.pairs.items() if k != "error")
    print(f"{'all':<14}{pairs:>10}{sum(total.failed.values()):>10}{sum(total.answered.values()):>11}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({k: [total.pairs[k], total.failed[k], total.answered[k]]
                                                       for k in total.pairs}))
    return 1 if sum(total.failed.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
