"""A long SET list and a long IN list at growing sizes, against SQLite: the
cost of both grows with the list's length, not its square.

SET: `UPDATE t SET m0 = 0, m1 = 1, ..., m{k-1} = k-1` of one row (and of
--rows rows), the first time (the members are added) and again (they are
replaced); SQLite updates a table of k INTEGER columns (under 2,000: its
column limit), each statement a text of its own, as velkora parses each.
Beyond that velkora alone, per 1,000 items.
IN: `SELECT COUNT(*) FROM t WHERE i IN (...)` and `SELECT _key ...` with k
values, over --in-rows rows (one value in each 20 listed matches a row);
SQLite: a table (key TEXT PRIMARY KEY, i INTEGER) and the same IN list.

    python bench/bench_long_lists.py [--set-sizes 400 1600] [--set-alone 10000 40000]
                                     [--in-sizes 10000 40000] [--in-rows 20000] [--repeat 3]
"""
import argparse
import sqlite3
import time

import velkora


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def set_list(k, run=0):
    return ", ".join(f"m{j} = {j + run}" for j in range(k))


def velkora_set(k, rows, repeat):
    """(first UPDATE, again): the best of `repeat` fresh databases each."""
    firsts, agains = [], []
    for _ in range(repeat):
        db = velkora.DB()
        db.execute("INSERT INTO t (_key, i) VALUES " + ",".join(f"('r{r}', {r})" for r in range(rows)))
        first, again = f"UPDATE t SET {set_list(k)}", f"UPDATE t SET {set_list(k, 1)}"
        t = time.perf_counter()
        assert db.execute(first) == rows
        firsts.append(time.perf_counter() - t)
        t = time.perf_counter()
        db.execute(again)
        agains.append(time.perf_counter() - t)
        db.close()
    return min(firsts), min(agains)


def sqlite_set(k, rows, repeat):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (key TEXT PRIMARY KEY, " + ", ".join(f"m{j} INTEGER" for j in range(k)) + ")")
    con.executemany("INSERT INTO t (key) VALUES (?)", [(f"r{r}",) for r in range(rows)])
    times = []
    for run in range(repeat):
        # A statement text of its own each time, as velkora parses each.
        sql = f"UPDATE t SET {set_list(k, run)}"
        t = time.perf_counter()
        con.execute(sql)
        times.append(time.perf_counter() - t)
    con.close()
    return min(times)


def in_list(k):
    # Every 20th value names a row.
    return ",".join(str(j // 20 if j % 20 == 0 else -j) for j in range(k))


def run_in(k, rows, repeat):
    db = velkora.DB()
    db.execute("INSERT INTO t (_key, i) VALUES " + ",".join(f"('r{r}', {r})" for r in range(rows)))
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (key TEXT PRIMARY KEY, i INTEGER)")
    con.executemany("INSERT INTO t VALUES (?, ?)", [(f"r{r}", r) for r in range(rows)])
    values = in_list(k)
    matched = min(rows, (k + 19) // 20)
    count = f"SELECT COUNT(*) AS c FROM t WHERE i IN ({values})"
    assert db.query(count)[0].payload == '{"c":%d}' % matched
    assert len(db.query(f"SELECT _key FROM t WHERE i IN ({values})")) == matched
    assert con.execute(f"SELECT COUNT(*) FROM t WHERE i IN ({values})").fetchall() == [(matched,)]
    out = []
    for ours, theirs in ((count, f"SELECT COUNT(*) FROM t WHERE i IN ({values})"),
                         (f"SELECT _key FROM t WHERE i IN ({values})", f"SELECT key FROM t WHERE i IN ({values})")):
        out.append((best(lambda: db.query(ours), repeat), best(lambda: con.execute(theirs).fetchall(), repeat)))
    db.close()
    con.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set-sizes", type=int, nargs="+", default=[400, 1600])
    ap.add_argument("--set-alone", type=int, nargs="+", default=[10000, 40000])
    ap.add_argument("--rows", type=int, default=100)
    ap.add_argument("--in-sizes", type=int, nargs="+", default=[10000, 40000])
    ap.add_argument("--in-rows", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    for rows in (1, args.rows):
        print(f"-- SET list, {rows} row{'s' if rows > 1 else ''}")
        for k in args.set_sizes:
            first, again = velkora_set(k, rows, args.repeat)
            theirs = sqlite_set(k, rows, args.repeat)
            print(f"{k:>6,} items   velkora first {first * 1e3:8.2f} ms  again {again * 1e3:8.2f} ms   "
                  f"sqlite {theirs * 1e3:8.2f} ms   velkora/sqlite speed {theirs / again:5.2f}x")
        for k in args.set_alone:
            first, again = velkora_set(k, rows, args.repeat)
            print(f"{k:>6,} items   velkora first {first * 1e3:8.2f} ms  again {again * 1e3:8.2f} ms   "
                  f"({again * 1e3 / k * 1000:6.2f} ms per 1,000 items)")
    print(f"-- IN list over {args.in_rows:,} rows")
    for k in args.in_sizes:
        (count, theirs_count), (keys, theirs_keys) = run_in(k, args.in_rows, args.repeat)
        print(f"{k:>7,} values  COUNT  velkora {count * 1e3:8.2f} ms   sqlite {theirs_count * 1e3:8.2f} ms   "
              f"velkora/sqlite speed {theirs_count / count:5.2f}x")
        print(f"{k:>7,} values  _key   velkora {keys * 1e3:8.2f} ms   sqlite {theirs_keys * 1e3:8.2f} ms   "
              f"velkora/sqlite speed {theirs_keys / keys:5.2f}x")


if __name__ == "__main__":
    main()
