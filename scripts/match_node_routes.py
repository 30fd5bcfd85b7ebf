#!/usr/bin/env python3
"""The random runs of tests/test_match_node_tests.py over many seeds: tests on
single nodes of MATCH patterns on every route against the paths of the
enumerator of tests/graph_model.py, and counts from every node, in memory and
in a compacted, reopened directory.
Prints one line per failing seed, the statements checked and a closing count.

    PYTHONPATH=build/dev python3 scripts/match_node_routes.py --seeds 200
    PYTHONPATH=build/dev python3 scripts/match_node_routes.py --only disk --seeds 20
"""
import argparse
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import node_tests_check  # noqa: E402
import seed_runs  # noqa: E402

statements = 0


def run(seed, on_disk):
    global statements
    if not on_disk:
        statements += node_tests_check.run_seed(seed)
        return
    with tempfile.TemporaryDirectory() as d:
        statements += node_tests_check.run_seed(seed, str(pathlib.Path(d) / "db"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--first-seed", type=int, default=1000)
    ap.add_argument("--only", choices=["memory", "disk"])
    args = ap.parse_args()
    kinds = {kind: (lambda s, d=(kind == "disk"): run(s, d)) for kind in ("memory", "disk")}
    code = seed_runs.run_kinds(kinds, args)
    print(f"{statements} statements checked")
    return code


if __name__ == "__main__":
    sys.exit(main())
