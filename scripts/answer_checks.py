#!/usr/bin/env python3
"""The differential runs of tests/test_graph_keys.py (carried nodes and key
pins against a path enumerator), tests/test_value_order.py (every ordering
route against Python's sorted) and tests/test_path_counts.py (path counts
against exact counts) over more seeds. Prints one line per failing seed and a
closing count.

    PYTHONPATH=build/dev python3 scripts/answer_checks.py --seeds 200
    PYTHONPATH=build/dev python3 scripts/answer_checks.py --only order --seeds 500
"""
import argparse
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import test_graph_keys as graph_keys  # noqa: E402
import test_path_counts as path_counts  # noqa: E402
import test_value_order as value_order  # noqa: E402
from velkora import DB  # noqa: E402
import seed_runs  # noqa: E402


def keys_run(seed):
    docs, edges, gone = graph_keys.make_graph(seed)
    db = DB()
    graph_keys.load(db, docs, edges, gone)
    model = graph_keys.Model(db, docs, edges, gone)
    graph_keys.check_graph(db, model, seed)
    db.execute("CREATE INDEX ON c USING btree (_key)")
    graph_keys.check_graph(db, model, seed)


def order_run(seed):
    docs = value_order.make_docs(seed, containers=seed % 2 == 0, n=random.Random(seed).randrange(2, 120))
    db = DB()
    value_order.load(db, docs)
    value_order.check_routes(db, docs, random.Random(seed))
    db.execute("CREATE INDEX ON o USING btree (v)")
    value_order.check_routes(db, docs, random.Random(seed))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--first-seed", type=int, default=1000)
    ap.add_argument("--only", choices=["keys", "order", "counts"])
    args = ap.parse_args()

    kinds = {"keys": keys_run, "order": order_run, "counts": path_counts.test_counts_exact_or_refused}
    return seed_runs.run_kinds(kinds, args)


if __name__ == "__main__":
    sys.exit(main())
