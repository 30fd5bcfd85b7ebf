#!/usr/bin/env python3
"""The random runs of tests/test_vector_routes.py at larger sizes: more seeds
and longer write sequences, in memory and in a directory. Prints one line per
failing seed and a closing count.

    PYTHONPATH=build/dev python3 scripts/vector_routes.py --seeds 200 --steps 400
    PYTHONPATH=build/dev python3 scripts/vector_routes.py --only disk --seeds 50
"""
import argparse
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import vector_routes  # noqa: E402


def run(seed, steps, on_disk):
    with tempfile.TemporaryDirectory() as d:
        vector_routes.VectorRoutes(seed, pathlib.Path(d) if on_disk else None).run(steps)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--first-seed", type=int, default=1000)
    ap.add_argument("--steps", type=int, default=400, help="write steps per run")
    ap.add_argument("--only", choices=["memory", "disk"])
    args = ap.parse_args()

    passed = failed = 0
    for name, on_disk in (("memory", False), ("disk", True)):
        if args.only and name != args.only:
            continue
        t0 = time.time()
        for seed in range(args.first_seed, args.first_seed + args.seeds):
            try:
                run(seed, args.steps, on_disk)
                passed += 1
            except Exception as e:  # noqa: BLE001 - every failure is reported with its seed
                failed += 1
                print(f"{name} seed {seed}: {type(e).__name__}: {str(e)[:2000]}", flush=True)
        print(f"{name}: {args.seeds} seeds in {time.time() - t0:.1f} s", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
