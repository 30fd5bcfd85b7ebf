#!/usr/bin/env python3
"""The random runs of tests/test_text_upkeep.py at larger sizes: more seeds
and longer write sequences, in memory and in a directory. Prints one line per
failing seed, the number of index answers compared with a fresh build, and a
closing count.

    PYTHONPATH=build/dev python3 scripts/text_upkeep_routes.py --seeds 100 --steps 300
    PYTHONPATH=build/dev python3 scripts/text_upkeep_routes.py --only disk --seeds 20
"""
import argparse
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import text_upkeep_check  # noqa: E402
import seed_runs  # noqa: E402


def run(seed, steps, on_disk, check_every):
    with tempfile.TemporaryDirectory() as d:
        routes = text_upkeep_check.TextRoutes(seed, directory=pathlib.Path(d) / "db" if on_disk else None)
        routes.run(steps, check_every=check_every)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--first-seed", type=int, default=1000)
    ap.add_argument("--steps", type=int, default=300, help="write steps per run")
    ap.add_argument("--check-every", type=int, default=1, help="steps between comparisons")
    ap.add_argument("--only", choices=["memory", "disk"])
    args = ap.parse_args()
    kinds = {kind: (lambda s, d=(kind == "disk"): run(s, args.steps, d, args.check_every)) for kind in ("memory", "disk")}
    code = seed_runs.run_kinds(kinds, args)
    print(f"{text_upkeep_check.TextRoutes.comparisons} index answers compared with a fresh build")
    return code


if __name__ == "__main__":
    sys.exit(main())
