"""Plain SELECT against SQLite on the same generated documents, side by side.

SQLite holds the documents as JSON text in a table (key TEXT PRIMARY KEY,
json TEXT) and reads fields with json_extract.

    python bench/bench_select.py [--sizes 100000 1000000] [--repeat 3]
"""
import argparse
import json
import random
import sqlite3
import time

import velkora

QUERIES = [
    ("filtered scan (age > 80)",
     "SELECT * FROM users WHERE age > 80",
     "SELECT key, json FROM nodes WHERE json_extract(json, '$.age') > 80"),
    ("ORDER BY score LIMIT 10",
     "SELECT * FROM users ORDER BY score DESC LIMIT 10",
     "SELECT key, json FROM nodes ORDER BY json_extract(json, '$.score') DESC LIMIT 10"),
    ("filter, one member (age > 80)",
     "SELECT name FROM users WHERE age > 80",
     "SELECT json_extract(json, '$.name') FROM nodes WHERE json_extract(json, '$.age') > 80"),
    ("projection of three fields",
     "SELECT name, age, city FROM users",
     "SELECT json_extract(json, '$.name'), json_extract(json, '$.age'), json_extract(json, '$.city') FROM nodes"),
]


def doc(i, rng):
    return json.dumps({"_collection": "users", "name": f"user{i}", "age": rng.randrange(100),
                       "city": f"city{rng.randrange(200)}", "score": rng.random(),
                       "bio": "lorem ipsum dolor sit amet " * 3}, separators=(",", ":"))


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def run(n, repeat):
    rng = random.Random(42)
    docs = [(f"users/u{i}", doc(i, rng)) for i in range(n)]
    db = velkora.DB()
    for k, d in docs:
        db.put(k, d)
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE nodes (key TEXT PRIMARY KEY, json TEXT)")
    con.executemany("INSERT INTO nodes VALUES (?, ?)", docs)

    print(f"-- {n:,} documents")
    for name, ours, theirs in QUERIES:
        a = best(lambda: db.query(ours), repeat)
        b = best(lambda: con.execute(theirs).fetchall(), repeat)
        print(f"{name:<30} velkora {a * 1e3:9.1f} ms   sqlite {b * 1e3:9.1f} ms   velkora is {b / a:5.2f}x "
              f"{'faster' if b >= a else 'slower'}")
    keys = [f"u{rng.randrange(n)}" for _ in range(10000)]
    a = best(lambda: [db.query("SELECT * FROM users WHERE _key = $1", [k]) for k in keys], 1)
    b = best(lambda: [con.execute("SELECT key, json FROM nodes WHERE key = ?", ("users/" + k,)).fetchall()
                      for k in keys], 1)
    print(f"{'key lookup (per query)':<30} velkora {a / len(keys) * 1e6:9.1f} us   sqlite {b / len(keys) * 1e6:9.1f} us   "
          f"velkora is {b / a:5.2f}x {'faster' if b >= a else 'slower'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[100000, 1000000])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    for n in args.sizes:
        run(n, args.repeat)


if __name__ == "__main__":
    main()
