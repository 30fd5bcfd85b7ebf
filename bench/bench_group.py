"""GROUP BY with aggregates: velkora against SQLite on the same documents.

SQLite holds each document as JSON text in a column and groups through
json_extract. Both run in memory; each query runs a few times and the best
time counts.

    python bench/bench_group.py [--n 1000000] [--repeat 3]
"""
import argparse
import json
import sqlite3
import time

import velkora

CITIES = 50


def doc(i):
    return json.dumps({"_collection": "users", "name": f"user{i}", "age": i % 90, "city": f"c{i % CITIES}"},
                      separators=(",", ":"))


def best_of(repeat, fn):
    best = float("inf")
    result = None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n = args.n

    t = time.perf_counter()
    db = velkora.DB()
    for i in range(n):
        db.put(f"users/u{i}", doc(i))
    print(f"loaded {n} documents into velkora in {time.perf_counter() - t:.1f} s")
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE users (key TEXT PRIMARY KEY, json TEXT)")
    con.executemany("INSERT INTO users VALUES (?, ?)", ((f"users/u{i}", doc(i)) for i in range(n)))
    con.commit()

    queries = [
        ("GROUP BY city, COUNT(*), AVG(age)",
         "SELECT city, COUNT(*), AVG(age) FROM users GROUP BY city",
         "SELECT json_extract(json, '$.city') AS city, COUNT(*), AVG(json_extract(json, '$.age')) "
         "FROM users GROUP BY city"),
        ("COUNT(*), SUM(age), MAX(age)",
         "SELECT COUNT(*), SUM(age), MAX(age) FROM users",
         "SELECT COUNT(*), SUM(json_extract(json, '$.age')), MAX(json_extract(json, '$.age')) FROM users"),
        ("GROUP BY city HAVING COUNT(*) > n/100",
         f"SELECT city, COUNT(*) AS c FROM users GROUP BY city HAVING COUNT(*) > {n // 100}",
         "SELECT json_extract(json, '$.city') AS city, COUNT(*) AS c FROM users GROUP BY city "
         f"HAVING COUNT(*) > {n // 100}"),
    ]
    # The first query reads the value columns it needs from the documents;
    # the later ones find them built.
    for k, (name, ours_sql, their_sql) in enumerate(queries):
        t = time.perf_counter()
        db.query(ours_sql)
        t_first = time.perf_counter() - t
        t_ours, ours = best_of(args.repeat, lambda: db.query(ours_sql))
        t_sql, theirs = best_of(args.repeat, lambda: con.execute(their_sql).fetchall())
        assert len(ours) == len(theirs), (len(ours), len(theirs))
        ratio = t_sql / t_ours
        goal = "  (goal >= 10)" if k == 0 else ""
        print(f"{name:<40} ({n}) velkora {t_ours * 1e3:9.1f} ms (first run {t_first * 1e3:.1f} ms)  "
              f"sqlite {t_sql * 1e3:9.1f} ms  ratio {ratio:6.2f}{goal}")

    # The grouped answer matches SQLite's.
    ours = {json.loads(h.payload)["city"]: json.loads(h.payload)["count"]
            for h in db.query("SELECT city, COUNT(*) FROM users GROUP BY city")}
    theirs = dict(con.execute("SELECT json_extract(json, '$.city'), COUNT(*) FROM users GROUP BY 1").fetchall())
    assert ours == theirs
    db.close()


if __name__ == "__main__":
    main()
