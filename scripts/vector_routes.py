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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import vector_routes  # noqa: E402
import seed_runs  # noqa: E402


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

    return seed_runs.run_kinds({"memory": lambda s: run(s, args.steps, False), "disk": lambda s: run(s, args.steps, True)}, args)


if __name__ == "__main__":
    sys.exit(main())
