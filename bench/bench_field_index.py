"""Field B-tree indexes: ORDER BY f LIMIT 10, WHERE f = v and GROUP BY f on
documents with a B-tree on the field, against SQLite with an index on the
same column. Both run in memory; each query runs a few times and the best
time counts. Ratios above 1 mean velkora is slower.

    python bench/bench_field_index.py [--n 1000000] [--repeat 5]
"""
import argparse
import json
import sqlite3
import time

import velkora
from bench_group import best_of

CITIES = 50


def doc(i):
    return {"_collection": "users", "name": f"user{i}", "score": (i * 7919) % 1_000_003, "city": f"c{i % CITIES}"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    n = args.n

    t = time.perf_counter()
    db = velkora.DB()
    for i in range(n):
        db.put(f"users/u{i}", json.dumps(doc(i), separators=(",", ":")))
    db.execute("CREATE INDEX ON users USING btree (score)")
    db.execute("CREATE INDEX ON users USING btree (city)")
    print(f"loaded and indexed {n} documents in velkora in {time.perf_counter() - t:.1f} s")
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE users (key TEXT PRIMARY KEY, name TEXT, score INTEGER, city TEXT)")
    con.executemany("INSERT INTO users VALUES (?, ?, ?, ?)",
                    ((f"users/u{i}", d["name"], d["score"], d["city"]) for i, d in ((i, doc(i)) for i in range(n))))
    con.execute("CREATE INDEX users_score ON users (score)")
    con.execute("CREATE INDEX users_city ON users (city)")
    con.commit()

    probe = doc(n // 2)["score"]
    queries = [
        ("ORDER BY score LIMIT 10",
         "SELECT name, score FROM users ORDER BY score LIMIT 10",
         "SELECT name, score FROM users ORDER BY score LIMIT 10"),
        ("WHERE score = v",
         f"SELECT name, score FROM users WHERE score = {probe}",
         f"SELECT name, score FROM users WHERE score = {probe}"),
        ("GROUP BY city, COUNT(*)",
         "SELECT city, COUNT(*) AS n FROM users GROUP BY city",
         "SELECT city, COUNT(*) AS n FROM users GROUP BY city"),
    ]
    print(f"{'query':28} {'velkora ms':>11} {'sqlite ms':>10} {'ratio':>7}")
    for label, vq, sq in queries:
        tv, rv = best_of(args.repeat, lambda: db.query(vq))
        ts, rs = best_of(args.repeat, lambda: con.execute(sq).fetchall())
        assert len(rv) == len(rs), (label, len(rv), len(rs))
        print(f"{label:28} {tv * 1e3:11.3f} {ts * 1e3:10.3f} {tv / ts:7.2f}")


if __name__ == "__main__":
    main()
