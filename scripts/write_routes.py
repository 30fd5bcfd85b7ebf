#!/usr/bin/env python3
"""The differential runs of tests/test_write_routes.py and
tests/test_payload_reclaim.py at larger sizes: more seeds, longer write
sequences, more keys. Prints one line per failing seed and a closing count.

    PYTHONPATH=build/dev python3 scripts/write_routes.py --seeds 200 --steps 400
    PYTHONPATH=build/dev python3 scripts/write_routes.py --only payloads --seeds 50
"""
import argparse
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import payload_model  # noqa: E402
import route_check  # noqa: E402
import seed_runs  # noqa: E402


def run_routes(seed, args, on_disk):
    with tempfile.TemporaryDirectory() as d:
        r = route_check.Routes(seed, keys_per_collection=args.keys, directory=pathlib.Path(d) if on_disk else None)
        try:
            r.run(args.steps)
        finally:
            r.indexed.close()
            r.plain.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--first-seed", type=int, default=1000)
    ap.add_argument("--steps", type=int, default=400, help="write steps per route run")
    ap.add_argument("--keys", type=int, default=40, help="keys per collection in route runs")
    ap.add_argument("--ops", type=int, default=400, help="operations per payload run")
    ap.add_argument("--only", choices=["memory", "disk", "payloads"])
    args = ap.parse_args()

    kinds = {
        "memory": lambda s: run_routes(s, args, False),
        "disk": lambda s: run_routes(s, args, True),
        "payloads": lambda s: payload_model.run(s, args.ops, check_every=5),
    }
    return seed_runs.run_kinds(kinds, args)


if __name__ == "__main__":
    sys.exit(main())
