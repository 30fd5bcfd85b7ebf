"""A one-transaction load in a fresh process beside the same load in a
process that first loaded a large directory and opened it again.

Each figure runs in a process of its own: BEGIN, `--rows` rows as 5,000-row
INSERT statements (as bench_load.py writes them), COMMIT, in memory and in a
directory. "after reopen": the process first loads `--before` rows into a
directory by autocommit statements, closes it, opens it again (the log
replayed) and closes it. bench_load.py measures its one-transaction rows in
such a process. Printed: the statements' time (queued), the COMMIT's, and
after / fresh of the whole.

    python bench/bench_load_after_reopen.py [--rows 3000000] [--before 3000000] [--repeat 2]
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_load  # noqa: E402


def child(where, rows, before):
    import velkora

    if before:
        def load(path):
            db = velkora.DB(path)
            for start, count in bench_load.batches(before, 5_000):
                db.execute(bench_load.insert_sql(bench_load.batch_rows(start, count)))
            db.close()
            velkora.DB(path).close()

        bench_load.in_dir(load, "dir")

    def txn(path):
        whole, commit = bench_load.velkora_txn(path, rows, 5_000)
        return whole - commit, commit

    print(json.dumps(bench_load.in_dir(txn, where)))


def run(where, rows, before):
    out = subprocess.run([sys.executable, __file__, "--child", where, str(rows), str(before)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=3_000_000)
    ap.add_argument("--before", type=int, default=3_000_000)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    print(f"one transaction of {args.rows:,} rows; best of {args.repeat}")
    print("where   process        queued ms  COMMIT ms  whole ms  after/fresh")
    for where in ("memory", "dir"):
        best = {}
        for _ in range(args.repeat):
            # Interleaved, so that both see the same machine.
            for label, before in (("fresh", 0), ("after reopen", args.before)):
                q, c = run(where, args.rows, before)
                if label not in best or q + c < sum(best[label]):
                    best[label] = (q, c)
        fresh = sum(best["fresh"])
        for label, (q, c) in best.items():
            print(f"{where:<7} {label:<13} {q * 1e3:>10.0f} {c * 1e3:>10.0f} {(q + c) * 1e3:>9.0f} "
                  f"{(q + c) / fresh:>10.2f}")


if __name__ == "__main__":
    main()
