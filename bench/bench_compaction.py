"""Compaction and the opening of a compacted database, against replaying the log.

A directory is given a wal.log of n put entries (written directly in the
binary log form, as bench_core.py does) plus a few edges per thousand nodes.
Measured:
  - reopen by replay: opening the directory with everything in the log;
  - compaction: DB.compact() on the opened database;
  - reopen after compaction: the snapshot, topology files and payload file
    are loaded and nothing is replayed;
  - SQLite, for scale: reopening a table of the same rows and reading them.

    python bench/bench_compaction.py [--n 1000000]
"""
import argparse
import os
import shutil
import sqlite3
import tempfile
import time

import velkora

from bench_core import doc, write_binary_log


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1000000)
    args = ap.parse_args()
    n = args.n
    tmp = tempfile.mkdtemp(prefix="velkora_bench_")
    try:
        d = os.path.join(tmp, "db")
        os.makedirs(d)
        write_binary_log(os.path.join(d, "wal.log"), ((f"users/u{i}", doc(i)) for i in range(n)))

        t_replay, db = timed(lambda: velkora.DB(d))
        assert db.node_count() == n
        for i in range(0, n, 1000):
            db.link(f"users/u{i}", f"users/u{(i + 1) % n}", "next")
        t_compact, _ = timed(db.compact)
        db.close()
        t_open, db = timed(lambda: velkora.DB(d))
        assert db.node_count() == n
        assert db.get(f"users/u{n - 1}") is not None
        db.close()

        sq = os.path.join(tmp, "rows.sqlite")
        con = sqlite3.connect(sq, isolation_level=None)
        con.execute("CREATE TABLE nodes (key TEXT PRIMARY KEY, json TEXT)")
        con.execute("BEGIN")
        con.executemany("INSERT INTO nodes VALUES (?, ?)", ((f"users/u{i}", doc(i)) for i in range(n)))
        con.execute("COMMIT")
        con.close()

        def reopen_sqlite():
            c = sqlite3.connect(sq)
            c.execute("SELECT COUNT(*), SUM(LENGTH(json)) FROM nodes").fetchone()
            c.close()
        t_sql, _ = timed(reopen_sqlite)

        print(f"nodes                              {n}")
        print(f"reopen by replaying the log        {t_replay:8.3f} s")
        print(f"compaction                         {t_compact:8.3f} s")
        print(f"reopen after compaction            {t_open:8.3f} s   ({t_replay / t_open:5.1f}x faster than replay)")
        print(f"sqlite reopen and read every row   {t_sql:8.3f} s   (velkora compacted open is "
              f"{t_sql / t_open:5.2f}x sqlite's speed)")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
