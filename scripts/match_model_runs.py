#!/usr/bin/env python3
"""The random MATCH statements of tests/test_match_model.py at larger
counts: per seed a random graph and its statements, answered by the database
and by the path enumerator of tests/graph_model.py. Prints one line per
failing seed (its first disagreements) and a closing count of statements.

    PYTHONPATH=build/dev python3 scripts/match_model_runs.py --seeds 2000 --statements 250
    PYTHONPATH=build/dev python3 scripts/match_model_runs.py --only disk --seeds 100

Kinds: memory (a fresh in-memory database), indexed (B-tree indexes on the
members the statements test and on `_key`), disk (a directory database:
live, reopened, compacted); churn and churn-disk the same as memory and
disk after a failed transaction was undone and some nodes were removed and
written again with their edges (match_random.Workload.load).
"""
import argparse
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import seed_runs  # noqa: E402
from match_random import LABELS, Workload  # noqa: E402
from velkora import DB  # noqa: E402

STATEMENTS = [0]


def checked(db, w):
    failures = w.check(db)
    STATEMENTS[0] += w.statements
    if failures:
        raise AssertionError(f"{len(failures)} of {w.statements} statements disagree:\n" + "\n".join(failures[:3]))


def run_memory(seed, args, indexed, churn=False):
    w = Workload(seed, statements=args.statements)
    with DB() as db:
        w.load(db, churn=churn)
        if indexed:
            for label in LABELS:
                db.execute(f"CREATE INDEX ON {label} USING btree (m)")
                db.execute(f"CREATE INDEX ON {label} USING btree (_key)")
        checked(db, w)


def run_disk(seed, args, churn=False):
    w = Workload(seed, statements=args.statements // 3)
    with tempfile.TemporaryDirectory() as d:
        with DB(d) as db:
            w.load(db, churn=churn)
            checked(db, w)
        with DB(d) as db:
            checked(db, w)
            db.compact()
            checked(db, w)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=200)
    ap.add_argument("--first-seed", type=int, default=10_000)
    ap.add_argument("--statements", type=int, default=250, help="statements per seed and kind")
    ap.add_argument("--only", choices=["memory", "indexed", "disk", "churn", "churn-disk"])
    args = ap.parse_args()
    kinds = {
        "memory": lambda s: run_memory(s, args, False),
        "indexed": lambda s: run_memory(s, args, True),
        "disk": lambda s: run_disk(s, args),
        "churn": lambda s: run_memory(s, args, False, churn=True),
        "churn-disk": lambda s: run_disk(s, args, churn=True),
    }
    code = seed_runs.run_kinds(kinds, args)
    print(f"{STATEMENTS[0]} statements checked")
    return code


if __name__ == "__main__":
    sys.exit(main())
