#!/usr/bin/env python3
"""The random runs of tests/test_failed_units.py at larger sizes: more seeds
and more units, in memory and in a directory. Prints one line per failing
seed, then the units run (failed, rolled back, committed) and the answers
compared with the unit's start, a fresh build and the reopened database.

    python3 scripts/failed_units.py --seeds 200 --units 60
    python3 scripts/failed_units.py --only directory --seeds 50
"""
import argparse
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import seed_runs  # noqa: E402
import unit_undo_check  # noqa: E402

TOTALS = {}


def run(seed, units, on_disk):
    with tempfile.TemporaryDirectory() as d:
        check = unit_undo_check.UnitUndo(seed, pathlib.Path(d) if on_disk else None)
        try:
            check.run(units)
        finally:
            for k, v in check.counts.items():
                TOTALS[k] = TOTALS.get(k, 0) + v


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--first-seed", type=int, default=1000)
    ap.add_argument("--units", type=int, default=60, help="units per run")
    ap.add_argument("--only", choices=["memory", "directory"])
    args = ap.parse_args()
    code = seed_runs.run_kinds({"memory": lambda s: run(s, args.units, False),
                                "directory": lambda s: run(s, args.units, True)}, args)
    print(", ".join(f"{k} {v}" for k, v in TOTALS.items()))
    return code


if __name__ == "__main__":
    sys.exit(main())
