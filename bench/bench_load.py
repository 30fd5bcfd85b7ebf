"""Bulk loading: time per 200,000 rows as a collection grows to 3,000,000,
velkora beside SQLite, in memory and in a directory.

Rows go in as 5,000-row statements `INSERT INTO items (_key, title, n,
score, flag) VALUES (...), ...` (SQLite: `executemany` of the same rows into
a table with a primary key on the key).
  autocommit   each statement commits on its own; the time of each 200,000
               rows is printed as the collection grows (SQLite: one
               transaction per statement)
  one txn      BEGIN, every statement, COMMIT: loads of 200k, 1M and 3M
               rows, each printed as its time per 200,000 rows (SQLite: one
               transaction around all rows)
  replay       (directory) the autocommit load's log replayed by reopening
The last lines print the goals: 3M rows in one transaction against 1M, and
velkora against SQLite per row.

    python bench/bench_load.py [--rows 3000000] [--step 200000] [--batch 5000]
                               [--txn-sizes 200000 1000000 3000000]
                               [--where memory dir] [--repeat 1] [--velkora-only]

SQLite comes with Python: --velkora-only changes nothing.
"""
import argparse
import os
import random
import shutil
import sqlite3
import tempfile
import time

import velkora

PEERS = {}


def batch_rows(start, count, seed=42):
    rng = random.Random(seed * 1_000_003 + start)
    return [(f"k{i}", f"title {i} lorem ipsum", rng.randrange(100), rng.random()) for i in range(start, start + count)]


def insert_sql(data):
    values = ",".join(f"('{k}', '{t}', {n}, {s:.9f}, 0)" for k, t, n, s in data)
    return "INSERT INTO items (_key, title, n, score, flag) VALUES " + values


def batches(total, batch):
    for start in range(0, total, batch):
        yield start, min(batch, total - start)


def velkora_autocommit(path, total, step, batch):
    """Seconds per `step` rows, in order, and the replay time of a directory."""
    db = velkora.DB(path) if path else velkora.DB()
    per_step, acc = [], 0.0
    for start, count in batches(total, batch):
        sql = insert_sql(batch_rows(start, count))
        t = time.perf_counter()
        db.execute(sql)
        acc += time.perf_counter() - t
        if (start + count) % step == 0 or start + count == total:
            per_step.append(acc)
            acc = 0.0
    replay = None
    if path:
        db.close()
        t = time.perf_counter()
        db = velkora.DB(path)
        replay = time.perf_counter() - t
        assert db.query("SELECT COUNT(*) AS c FROM items")[0].payload == f'{{"c":{total}}}'
    db.close()
    return per_step, replay


def velkora_txn(path, total, batch):
    """(whole load, COMMIT alone) in seconds."""
    db = velkora.DB(path) if path else velkora.DB()
    sqls = [insert_sql(batch_rows(start, count)) for start, count in batches(total, batch)]
    t = time.perf_counter()
    db.execute("BEGIN")
    for sql in sqls:
        db.execute(sql)
    t_commit = time.perf_counter()
    assert db.execute("COMMIT") == total
    end = time.perf_counter()
    db.close()
    return end - t, end - t_commit


def sqlite_connect(path):
    con = sqlite3.connect(path + "/db.sqlite" if path else ":memory:", isolation_level=None)
    con.execute("CREATE TABLE items (key TEXT PRIMARY KEY, title TEXT, n INTEGER, score REAL, flag INTEGER)")
    return con


def sqlite_autocommit(path, total, step, batch):
    con = sqlite_connect(path)
    per_step, acc = [], 0.0
    for start, count in batches(total, batch):
        data = batch_rows(start, count)
        t = time.perf_counter()
        con.execute("BEGIN")
        con.executemany("INSERT INTO items VALUES (?, ?, ?, ?, 0)", data)
        con.execute("COMMIT")
        acc += time.perf_counter() - t
        if (start + count) % step == 0 or start + count == total:
            per_step.append(acc)
            acc = 0.0
    con.close()
    return per_step


def sqlite_txn(path, total, batch):
    con = sqlite_connect(path)
    data = [batch_rows(start, count) for start, count in batches(total, batch)]
    t = time.perf_counter()
    con.execute("BEGIN")
    for rows in data:
        con.executemany("INSERT INTO items VALUES (?, ?, ?, ?, 0)", rows)
    con.execute("COMMIT")
    elapsed = time.perf_counter() - t
    con.close()
    return elapsed


def scratch():
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    return tempfile.mkdtemp(prefix="velkora-load-", dir=base)


def best(runs):
    return min(runs) if not isinstance(runs[0], list) else [min(x) for x in zip(*runs)]


def in_dir(fn, where):
    """Runs fn(path) with a fresh directory, or fn(None) in memory."""
    if where == "memory":
        return fn(None)
    d = scratch()
    try:
        return fn(d + "/db")
    finally:
        shutil.rmtree(d, ignore_errors=True)


def in_sqlite_dir(fn, where):
    if where == "memory":
        return fn(None)
    d = scratch()
    try:
        return fn(d)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=3_000_000)
    ap.add_argument("--step", type=int, default=200_000)
    ap.add_argument("--batch", type=int, default=5_000)
    ap.add_argument("--txn-sizes", type=int, nargs="+", default=[200_000, 1_000_000, 3_000_000])
    ap.add_argument("--where", nargs="+", default=["memory", "dir"], choices=["memory", "dir"])
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--velkora-only", action="store_true", help="accepted for bench/smoke.py; SQLite still runs")
    args = ap.parse_args()
    step = args.step

    for where in args.where:
        print(f"-- {where}: {args.batch:,}-row INSERT statements, best of {args.repeat}; times per {step:,} rows")
        v_runs, s_runs, replays = [], [], []
        for _ in range(args.repeat):
            # Interleaved, so that both see the same machine.
            per, replay = in_dir(lambda p: velkora_autocommit(p, args.rows, step, args.batch), where)
            v_runs.append(per)
            replays.append(replay)
            s_runs.append(in_sqlite_dir(lambda p: sqlite_autocommit(p, args.rows, step, args.batch), where))
        v, s = best(v_runs), best(s_runs)
        print("autocommit      rows   velkora ms  sqlite ms  sqlite/velkora")
        for i, (a, b) in enumerate(zip(v, s)):
            print(f"{min((i + 1) * step, args.rows):>16,} {a * 1e3:>10.0f} {b * 1e3:>10.0f} {b / a:>10.2f}")
        print(f"  last / first step: velkora {v[-1] / v[0]:.2f}  sqlite {s[-1] / s[0]:.2f}")
        if where == "dir":
            r = min(replays)
            print(f"  replay of {args.rows:,} rows: {r:.2f} s, {r / args.rows * step * 1e3:.0f} ms per {step:,}")

        txn = {}
        print("one transaction rows  velkora ms  (COMMIT)  sqlite ms  sqlite/velkora   per " f"{step:,} rows")
        for size in args.txn_sizes:
            vt, st = [], []
            for _ in range(args.repeat):
                vt.append(in_dir(lambda p: velkora_txn(p, size, args.batch), where))
                st.append(in_sqlite_dir(lambda p: sqlite_txn(p, size, args.batch), where))
            whole = min(x[0] for x in vt)
            commit = min(x[1] for x in vt)
            sq = min(st)
            txn[size] = (whole, sq)
            print(f"{size:>16,} {whole * 1e3:>10.0f} {commit * 1e3:>9.0f} {sq * 1e3:>10.0f} {sq / whole:>10.2f}"
                  f"      velkora {whole / size * step * 1e3:.0f} ms  sqlite {sq / size * step * 1e3:.0f} ms")
        if 1_000_000 in txn and 3_000_000 in txn:
            print(f"  goal: 3M / 1M in one transaction {txn[3_000_000][0] / txn[1_000_000][0]:.2f} (at most 3.3); "
                  f"sqlite / velkora per row at 3M {txn[3_000_000][1] / txn[3_000_000][0]:.2f} (at least 0.83)")


if __name__ == "__main__":
    main()
