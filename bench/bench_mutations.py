"""Multi-row INSERT, UPDATE and a transaction of single-row INSERTs against
SQLite, side by side, both on disk.

velkora: one `INSERT INTO items (...) VALUES (...), (...), ...` statement of
all rows, then one `UPDATE items SET flag = 1 WHERE n < 10` (10% of rows),
each through DB.execute on a directory database, then a second UPDATE of
another 10% (`WHERE n >= 90`), whose WHERE finds the value column of `n`
built by the first; then, on a fresh database,
BEGIN, `--txn-rows` one-row INSERTs, COMMIT.
First queries: `SELECT COUNT(*) FROM items WHERE n > 80` right after the
INSERT (against SQLite's right after its own, and against a warm one), after
reopening (the log replayed) and after compacting and reopening.
SQLite: a file database (default journal, synchronous=FULL) with a table
(key TEXT PRIMARY KEY, title TEXT, n INTEGER, score REAL, flag INTEGER);
`executemany` of the same rows in one transaction, then the same UPDATE in
one transaction; then BEGIN, the one-row INSERTs one by one, COMMIT.
A few members of many rows: `UPDATE users SET status = 'done', score = 0.5
WHERE grp = 3` (a tenth of the rows) right after loading `users` (name, grp,
status, score, age, city) at each of `--users-sizes`, in memory and in a
directory, the rows loaded by 5,000-row INSERTs into a declared table, into a
collection without a schema, or (in memory) by one put per row; SQLite: a
table of those columns, in memory or in a file (synchronous=FULL), filled by
`executemany` in one transaction, the UPDATE in a transaction of its own.
A load by put: the same `users` rows, one `DB.put` per row into a database
in memory, against SQLite's `executemany` of them into an in-memory table;
then, each timed on its own, `SELECT COUNT(*) FROM users WHERE grp = 3`
twice after one load and the UPDATE above twice (the second sets other
values) after another, so that each is the first statement after its load;
the first of each against the second and against SQLite's.

    python bench/bench_mutations.py [--rows 100000] [--txn-rows 10000] [--repeat 3]
                                    [--users-sizes 100000 1000000] [--put-sizes 200000 1000000]
"""
import argparse
import json
import os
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
        t = time.perf_counter()
        db.execute("UPDATE items SET flag = 2 WHERE n >= 90")
        t_again = time.perf_counter() - t
        db.close()
    return t_insert, t_update, changed, t_again


COUNT_Q = "SELECT COUNT(*) FROM items WHERE n > 80"


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def warm(fn):
    return min(timed(fn) for _ in range(5))


def run_velkora_first(sql):
    """First COUNT ... WHERE after the INSERT, a warm one, the first after
    reopening (replay) and after compacting and reopening."""
    with tempfile.TemporaryDirectory() as d:
        db = velkora.DB(d + "/db")
        db.execute(sql)
        first = timed(lambda: db.query(COUNT_Q))
        hot = warm(lambda: db.query(COUNT_Q))
        db.close()
        db = velkora.DB(d + "/db")
        replayed = timed(lambda: db.query(COUNT_Q))
        db.compact()
        db.close()
        db = velkora.DB(d + "/db")
        compacted = timed(lambda: db.query(COUNT_Q))
        db.close()
    return first, hot, replayed, compacted


def run_sqlite_first(data):
    with tempfile.TemporaryDirectory() as d:
        con = sqlite3.connect(d + "/db.sqlite", isolation_level=None)
        con.execute("CREATE TABLE items (key TEXT PRIMARY KEY, title TEXT, n INTEGER, score REAL, flag INTEGER)")
        con.execute("BEGIN")
        con.executemany("INSERT INTO items VALUES (?, ?, ?, ?, 0)", data)
        con.execute("COMMIT")
        first = timed(lambda: con.execute("SELECT COUNT(*) FROM items WHERE n > 80").fetchall())
        con.close()
    return first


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
        t = time.perf_counter()
        con.execute("BEGIN")
        con.execute("UPDATE items SET flag = 2 WHERE n >= 90")
        con.execute("COMMIT")
        t_again = time.perf_counter() - t
        con.close()
    return t_insert, t_update, changed, t_again


USERS_UPDATE = "UPDATE users SET status = 'done', score = 0.5 WHERE grp = 3"
USERS_COLUMNS = "name TEXT, grp INTEGER, status TEXT, score REAL, age INTEGER, city TEXT"


def users(n, seed=5):
    rng = random.Random(seed)
    return [(f"u{i}", f"name {i}", i % 10, "new", rng.random(), rng.randrange(90), f"city{rng.randrange(50)}")
            for i in range(n)]


def users_inserts(data):
    out = []
    for start in range(0, len(data), 5000):
        values = ",".join(f"('{k}', '{nm}', {g}, '{st}', {sc:.9f}, {a}, '{c}')"
                          for k, nm, g, st, sc, a, c in data[start:start + 5000])
        out.append("INSERT INTO users (_key, name, grp, status, score, age, city) VALUES " + values)
    return out


def velkora_users_update(data, sqls, form, where):
    """The UPDATE's seconds right after loading, and the rows it changed."""
    with tempfile.TemporaryDirectory() as d:
        db = velkora.DB(os.path.join(d, "db")) if where == "dir" else velkora.DB()
        if form == "put":
            for k, nm, g, st, sc, a, c in data:
                doc = {"_collection": "users", "name": nm, "grp": g, "status": st, "score": sc, "age": a, "city": c}
                db.put("users/" + k, json.dumps(doc))
        else:
            if form == "table":
                db.execute(f"CREATE TABLE users ({USERS_COLUMNS})")
            for sql in sqls:
                db.execute(sql)
        t = time.perf_counter()
        changed = db.execute(USERS_UPDATE)
        elapsed = time.perf_counter() - t
        db.close()
    return elapsed, changed


def sqlite_users_update(data, where):
    with tempfile.TemporaryDirectory() as d:
        con = sqlite3.connect(os.path.join(d, "db.sqlite") if where == "dir" else ":memory:", isolation_level=None)
        con.execute("PRAGMA synchronous=FULL")
        con.execute(f"CREATE TABLE users (key TEXT PRIMARY KEY, {USERS_COLUMNS})")
        con.execute("BEGIN")
        con.executemany("INSERT INTO users VALUES (?, ?, ?, ?, ?, ?, ?)", data)
        con.execute("COMMIT")
        t = time.perf_counter()
        con.execute("BEGIN")
        changed = con.execute(USERS_UPDATE).rowcount
        con.execute("COMMIT")
        elapsed = time.perf_counter() - t
        con.close()
    return elapsed, changed


def bench_users_update(sizes, repeat):
    for n in sizes:
        data = users(n)
        sqls = users_inserts(data)
        for where in ("memory", "dir"):
            theirs = min(sqlite_users_update(data, where) for _ in range(repeat))
            for form in ("table", "collection", "put"):
                # One put per row logs and syncs each: too slow to load in a directory.
                if form == "put" and where == "dir":
                    continue
                ours = min(velkora_users_update(data, sqls, form, where) for _ in range(repeat))
                assert ours[1] == theirs[1], (ours, theirs)
                name = f"UPDATE {ours[1]:,} of {n:,} users, {where}, {form}"
                print(f"{name:<46} velkora {ours[0] * 1e3:8.1f} ms   sqlite {theirs[0] * 1e3:8.1f} ms   "
                      f"velkora/sqlite speed {theirs[0] / ours[0]:5.2f}x  >= 1")


USERS_COUNT = "SELECT COUNT(*) FROM users WHERE grp = 3"
USERS_AGAIN = "UPDATE users SET status = 'again', score = 0.25 WHERE grp = 3"


def put_load(data, statements, run):
    """Seconds of the put load and of each statement after it, in turn."""
    docs = [("users/" + k, json.dumps({"_collection": "users", "name": nm, "grp": g, "status": st, "score": sc,
                                       "age": a, "city": c}))
            for k, nm, g, st, sc, a, c in data]
    db = velkora.DB()
    put = db.put
    t = time.perf_counter()
    for key, doc in docs:
        put(key, doc)
    out = [time.perf_counter() - t]
    for sql in statements:
        out.append(timed(lambda: run(db, sql)))
    db.close()
    return out


def sqlite_put_load(data, statements, run):
    con = sqlite3.connect(":memory:", isolation_level=None)
    con.execute(f"CREATE TABLE users (key TEXT PRIMARY KEY, {USERS_COLUMNS})")
    t = time.perf_counter()
    con.execute("BEGIN")
    con.executemany("INSERT INTO users VALUES (?, ?, ?, ?, ?, ?, ?)", data)
    con.execute("COMMIT")
    out = [time.perf_counter() - t]
    for sql in statements:
        out.append(timed(lambda: run(con, sql)))
    con.close()
    return out


# Each pair runs first after a load of its own: (name, statements, velkora's
# call, SQLite's call).
PUT_LOAD_PAIRS = (
    ("COUNT WHERE grp = 3", (USERS_COUNT, USERS_COUNT), lambda db, sql: db.query(sql),
     lambda con, sql: con.execute(sql).fetchall()),
    ("UPDATE of a tenth", (USERS_UPDATE, USERS_AGAIN), lambda db, sql: db.execute(sql),
     lambda con, sql: (con.execute("BEGIN"), con.execute(sql), con.execute("COMMIT"))),
)


def bench_put_load(sizes, repeat):
    for n in sizes:
        data = users(n)
        loads, sqlite_loads, lines = [], [], []
        for name, statements, ours_run, theirs_run in PUT_LOAD_PAIRS:
            ours, theirs = [], []
            for _ in range(repeat):
                # Interleaved, so that both see the same machine.
                ours.append(put_load(data, statements, ours_run))
                theirs.append(sqlite_put_load(data, statements, theirs_run))
            a = [min(r[i] for r in ours) for i in range(3)]
            b = [min(r[i] for r in theirs) for i in range(3)]
            loads.append(a[0])
            sqlite_loads.append(b[0])
            lines.append(f"  first {name:<20} velkora {a[1] * 1e3:8.1f} ms   second {a[2] * 1e3:8.1f} ms   "
                         f"first/second {a[1] / a[2]:5.2f}  <= 1.5   sqlite {b[1] * 1e3:8.1f} ms   "
                         f"velkora/sqlite speed {b[1] / a[1]:5.2f}x  >= 1")
        a, b = min(loads), min(sqlite_loads)
        print(f"put load of {n:,} users (memory)   velkora {a * 1e3:8.0f} ms   sqlite executemany "
              f"{b * 1e3:8.0f} ms   velkora/sqlite speed {b / a:5.2f}x  >= 0.8")
        print("\n".join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--txn-rows", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--users-sizes", type=int, nargs="+", default=[100000, 1000000])
    ap.add_argument("--put-sizes", type=int, nargs="+", default=[200000, 1000000])
    args = ap.parse_args()
    data = rows(args.rows)
    sql = velkora_insert_sql(data)
    ours = [run_velkora(data, sql) for _ in range(args.repeat)]
    theirs = [run_sqlite(data) for _ in range(args.repeat)]
    assert ours[0][2] == theirs[0][2], (ours[0][2], theirs[0][2])
    n = args.rows
    rows_of = (n, ours[0][2], None, ours[0][2])
    for i, name, goal in ((0, f"INSERT {n:,} rows", ""), (1, f"UPDATE {ours[0][2]:,} rows (first)", ">= 1"),
                          (3, "UPDATE again (column built)", ">= 1")):
        a = min(r[i] for r in ours)
        b = min(r[i] for r in theirs)
        print(f"{name:<30} velkora {a * 1e3:9.1f} ms ({rows_of[i] / a:12,.0f} rows/s)   "
              f"sqlite {b * 1e3:9.1f} ms   velkora/sqlite speed {b / a:5.2f}x  {goal}")
    # Interleaved, best of the repeats for each.
    firsts = []
    sq = []
    for _ in range(args.repeat):
        firsts.append(run_velkora_first(sql))
        sq.append(run_sqlite_first(data))
    best = [min(f[i] for f in firsts) for i in range(4)]
    b = min(sq)
    print(f"{'first COUNT ... WHERE after INSERT':<36} velkora {best[0] * 1e3:8.3f} ms   sqlite {b * 1e3:8.3f} ms   "
          f"velkora/sqlite speed {b / best[0]:6.2f}x  >= 10")
    print(f"{'  against a warm one':<36} warm    {best[1] * 1e3:8.3f} ms   first/warm {best[0] / best[1]:6.2f}  <= 1.5")
    print(f"{'first COUNT after reopening (replay)':<36} velkora {best[2] * 1e3:8.3f} ms   first/warm "
          f"{best[2] / best[1]:6.2f}  <= 1.5")
    print(f"{'first COUNT after compacted reopening':<36} velkora {best[3] * 1e3:8.3f} ms   first/warm "
          f"{best[3] / best[1]:6.2f}  <= 1.5   velkora/sqlite speed {b / best[3]:6.2f}x  >= 10")
    txn = rows(args.txn_rows, seed=7)
    a = min(run_velkora_txn(txn) for _ in range(args.repeat))
    b = min(run_sqlite_txn(txn) for _ in range(args.repeat))
    name = f"COMMIT {args.txn_rows:,} rows"
    print(f"{name:<30} velkora {a * 1e3:9.1f} ms ({args.txn_rows / a:12,.0f} rows/s)   "
          f"sqlite {b * 1e3:9.1f} ms   velkora/sqlite speed {b / a:5.2f}x")
    bench_users_update(args.users_sizes, args.repeat)
    bench_put_load(args.put_sizes, args.repeat)


if __name__ == "__main__":
    main()
