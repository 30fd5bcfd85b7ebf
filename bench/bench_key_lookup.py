"""The first `_key` look-up of a collection against a warm one and against
SQLite's first primary-key look-up, at two sizes.

velkora: `INSERT INTO u (_key, name, n) VALUES ...` of all rows (in
statements of 50,000), then `SELECT _key FROM u WHERE _key = 'k5'`: the
first one and a warm one, in a directory right after loading, after
compact(), and after reopening; in memory, the first
`UPDATE u SET m = 1 WHERE _key = 'k5'` after loading. "first after w's"
is u's first look-up right after one in a one-row collection w: the part of
the first call that is u's own, without the cold caches every first query of
a state meets (about 0.1 ms after compact() or an opening, whatever the
collection). Last, the rows an
UPDATE moves in the member order (by a scalar, a vector, NULL): none should.
SQLite: a file database with a table (k TEXT PRIMARY KEY, name TEXT,
n INTEGER), `executemany` of the same rows in one transaction, then the first
`SELECT k FROM u WHERE k = ?`.

Goal: the first look-up within 2x of the warm one plus one record read, and
within 1 ms at 1,000,000 rows, in every state. Also timed: `SELECT _key FROM
u` over every row in each state (the keys answer it; no state reads the
records) beside SQLite's `SELECT k FROM u`.

    python bench/bench_key_lookup.py [--sizes 200000 1000000] [--repeat 3]
"""
import argparse
import sqlite3
import tempfile
import time

import velkora

CHUNK = 50000
QUERY = "SELECT _key FROM u WHERE _key = 'k5'"


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def load(db, n):
    for start in range(0, n, CHUNK):
        values = ",".join(f"('k{i}', 'name {i}', {i % 100})" for i in range(start, min(n, start + CHUNK)))
        db.execute("INSERT INTO u (_key, name, n) VALUES " + values)


def first_and_warm(db, warm_code):
    """The first look-up of u and a warm one; with `warm_code`, a look-up in
    the small collection w runs first, so that only what is u's own is
    first."""
    if warm_code:
        db.query("SELECT _key FROM w WHERE _key = 'k1'")
    first, hits = timed(lambda: db.query(QUERY))
    assert [h.payload for h in hits] == ['{"_key":"k5"}'], hits
    warm = min(timed(lambda: db.query(QUERY))[0] for _ in range(5))
    return first, warm


def all_keys(db, n):
    """`SELECT _key FROM u` over every row, timed."""
    took, hits = timed(lambda: db.query("SELECT _key FROM u"))
    assert len(hits) == n
    return took


def run_directory(n, warm_code):
    with tempfile.TemporaryDirectory() as d:
        db = velkora.DB(d + "/db")
        load(db, n)
        db.execute("INSERT INTO w (_key, name, n) VALUES ('k1', 'one', 1)")
        loaded = first_and_warm(db, warm_code) + (all_keys(db, n),)
        db.compact()
        compacted = first_and_warm(db, warm_code) + (all_keys(db, n),)
        db.close()
        opening, db = timed(lambda: velkora.DB(d + "/db"))
        reopened = first_and_warm(db, warm_code) + (all_keys(db, n),)
        db.close()
    return loaded, compacted, reopened, opening


def run_memory_update(n):
    db = velkora.DB()
    load(db, n)
    first, count = timed(lambda: db.execute("UPDATE u SET m = 1 WHERE _key = 'k5'"))
    assert count == 1
    warm = min(timed(lambda: db.execute("UPDATE u SET m = 2 WHERE _key = 'k5'"))[0] for _ in range(5))
    return first, warm


def run_sqlite(n):
    with tempfile.TemporaryDirectory() as d:
        con = sqlite3.connect(d + "/db.sqlite", isolation_level=None)
        con.execute("CREATE TABLE u (k TEXT PRIMARY KEY, name TEXT, n INTEGER)")
        con.execute("BEGIN")
        con.executemany("INSERT INTO u VALUES (?, ?, ?)", ((f"k{i}", f"name {i}", i % 100) for i in range(n)))
        con.execute("COMMIT")
        first, got = timed(lambda: con.execute("SELECT k FROM u WHERE k = ?", ("k5",)).fetchall())
        assert got == [("k5",)]
        scan, rows = timed(lambda: con.execute("SELECT k FROM u").fetchall())
        assert len(rows) == n
        con.close()
    return first, scan


def moved_rows(n):
    """Rows whose place in the member order an UPDATE of one row changes,
    for each kind of assignment: live, reopened and compacted."""
    out = {}
    with tempfile.TemporaryDirectory() as d:
        db = velkora.DB(d + "/db")
        load(db, min(n, 1000))
        for name, value in (("scalar", "7"), ("vector", "[0.5, 0.25, 1.0]"), ("NULL", "NULL")):
            order = [h.payload for h in db.query("SELECT _key FROM u")]
            db.execute(f"UPDATE u SET v = {value} WHERE _key = 'k3'")
            moved = []
            for state in ("live", "compacted", "reopened"):
                if state == "compacted":
                    db.compact()
                elif state == "reopened":
                    db.close()
                    db = velkora.DB(d + "/db")
                now = [h.payload for h in db.query("SELECT _key FROM u")]
                moved.append(sum(a != b for a, b in zip(order, now)))
            out[name] = moved
        db.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[200000, 1000000])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    for n in args.sizes:
        dirs = [run_directory(n, False) for _ in range(args.repeat)]
        warmed = [run_directory(n, True) for _ in range(args.repeat)]
        mems = [run_memory_update(n) for _ in range(args.repeat)]
        sqs = [run_sqlite(n) for _ in range(args.repeat)]
        sq = min(s[0] for s in sqs)
        sq_scan = min(s[1] for s in sqs)
        print(f"{n:,} rows; sqlite first primary-key look-up {sq * 1e3:.3f} ms")
        for i, state in enumerate(("directory, after loading", "after compact()", "after reopening")):
            first = min(r[i][0] for r in dirs)
            warm = min(r[i][1] for r in dirs + warmed)
            own = min(r[i][0] for r in warmed)
            print(f"  {state:<26} first {first * 1e3:7.3f} ms  warm {warm * 1e3:6.3f} ms  first/sqlite "
                  f"{first / sq:5.2f}  goal: first <= 1 ms;  first after w's {own * 1e3:6.3f} ms  "
                  f"first/warm {own / warm:5.2f}")
        print(f"  {'(the reopening itself':<28} {min(r[3] for r in dirs) * 1e3:8.1f} ms)")
        scans = [min(r[i][2] for r in dirs + warmed) for i in range(3)]
        print(f"  {'SELECT _key FROM u, all rows':<28} after loading {scans[0] * 1e3:7.1f} ms  after compact() "
              f"{scans[1] * 1e3:7.1f} ms  after reopening {scans[2] * 1e3:7.1f} ms  sqlite SELECT k "
              f"{sq_scan * 1e3:7.1f} ms  reopened/loaded {scans[2] / scans[0]:5.2f}  goal: about 1")
        first = min(m[0] for m in mems)
        warm = min(m[1] for m in mems)
        print(f"  {'in memory, first UPDATE':<28} first {first * 1e3:8.3f} ms  warm {warm * 1e3:7.3f} ms  "
              f"first/warm {first / warm:6.2f}")
    for name, moved in moved_rows(args.sizes[0]).items():
        print(f"rows moved by an UPDATE setting a {name:<7} live/compacted/reopened: "
              f"{'/'.join(map(str, moved))}   goal: 0")


if __name__ == "__main__":
    main()
