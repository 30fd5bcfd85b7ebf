"""Multi-row INSERT, UPDATE and a transaction of single-row INSERTs against
SQLite, side by side, both on disk.

velkora: one `INSERT INTO items (...) VALUES (...), (...), ...` statement of
all rows, then one `UPDATE items SET flag = 1 WHERE n < 10` (10% of rows),
each through DB.execute on a directory database; then, on a fresh database,
BEGIN, `--txn-rows` one-row INSERTs, COMMIT.
SQLite: a file database (default journal, synchronous=FULL) with a table
(key TEXT PRIMARY KEY, title TEXT, n INTEGER, score REAL, flag INTEGER);
`executemany` of the same rows in one transaction, then the same UPDATE in
one transaction; then BEGIN, the one-row INSERTs one by one, COMMIT.

    python bench/bench_mutations.py [--rows 100000] [--txn-rows 10000] [--repeat 3]
"""
import argparse
import random
import sqlite3
import tempfile
import time

import velkora


def rows(n, seed=42):
    rng = random.Random(seed)
    return [(f"k{i}", f"title {i} lorem ipsum", rng.randrange(100), rng.random()) for i in range(n)]


def velkora_insert_sql(data):
    values = ",".join(f"('{k}', '{t}', {n}, {s:.9f}, 0)" for k, t, n, s in data)
    return "INSERT INTO items (_key, title, n, score, flag) VALUES " + values


def run_velkora(data, sql):
    with tempfile.TemporaryDirectory() as d:
        db = velkora.DB(d + "/db")
        t = time.perf_counter()
        assert db.execute(sql) == len(data)
        t_insert = time.perf_counter() - t
        t = time.perf_counter()
        changed = db.execute("UPDATE items SET flag = 1 WHERE n < 10")
        t_update = time.perf_counter() - t
        db.close()
    return t_insert, t_update, changed


def run_velkora_txn(data):
    with tempfile.TemporaryDirectory() as d:
        db = velkora.DB(d + "/db")
        sql = "INSERT INTO items (_key, title, n, score, flag) VALUES ($1, $2, $3, $4, 0)"
        t = time.perf_counter()
        db.execute("BEGIN")
        for row in data:
            db.execute(sql, list(row))
        assert db.execute("COMMIT") == len(data)
        elapsed = time.perf_counter() - t
        db.close()
    return elapsed


def run_sqlite_txn(data):
    with tempfile.TemporaryDirectory() as d:
        con = sqlite3.connect(d + "/db.sqlite", isolation_level=None)
        con.execute("PRAGMA synchronous=FULL")
        con.execute("CREATE TABLE items (key TEXT PRIMARY KEY, title TEXT, n INTEGER, score REAL, flag INTEGER)")
        t = time.perf_counter()
        con.execute("BEGIN")
        for row in data:
            con.execute("INSERT INTO items VALUES (?, ?, ?, ?, 0)", row)
        con.execute("COMMIT")
        elapsed = time.perf_counter() - t
        con.close()
    return elapsed


def run_sqlite(data):
    with tempfile.TemporaryDirectory() as d:
        con = sqlite3.connect(d + "/db.sqlite", isolation_level=None)
        con.execute("PRAGMA synchronous=FULL")
        con.execute("CREATE TABLE items (key TEXT PRIMARY KEY, title TEXT, n INTEGER, score REAL, flag INTEGER)")
        t = time.perf_counter()
        con.execute("BEGIN")
        con.executemany("INSERT INTO items VALUES (?, ?, ?, ?, 0)", data)
        con.execute("COMMIT")
        t_insert = time.perf_counter() - t
        t = time.perf_counter()
        con.execute("BEGIN")
        changed = con.execute("UPDATE items SET flag = 1 WHERE n < 10").rowcount
        con.execute("COMMIT")
        t_update = time.perf_counter() - t
        con.close()
    return t_insert, t_update, changed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--txn-rows", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    data = rows(args.rows)
    sql = velkora_insert_sql(data)
    ours = [run_velkora(data, sql) for _ in range(args.repeat)]
    theirs = [run_sqlite(data) for _ in range(args.repeat)]
    assert ours[0][2] == theirs[0][2], (ours[0][2], theirs[0][2])
    n = args.rows
    for i, name in ((0, f"INSERT {n:,} rows"), (1, f"UPDATE {ours[0][2]:,} rows")):
        a = min(r[i] for r in ours)
        b = min(r[i] for r in theirs)
        print(f"{name:<24} velkora {a * 1e3:9.1f} ms ({n / a if i == 0 else ours[0][2] / a:12,.0f} rows/s)   "
              f"sqlite {b * 1e3:9.1f} ms   velkora/sqlite speed {b / a:5.2f}x")
    txn = rows(args.txn_rows, seed=7)
    a = min(run_velkora_txn(txn) for _ in range(args.repeat))
    b = min(run_sqlite_txn(txn) for _ in range(args.repeat))
    name = f"COMMIT {args.txn_rows:,} rows"
    print(f"{name:<24} velkora {a * 1e3:9.1f} ms ({args.txn_rows / a:12,.0f} rows/s)   "
          f"sqlite {b * 1e3:9.1f} ms   velkora/sqlite speed {b / a:5.2f}x")


if __name__ == "__main__":
    main()
