"""Per-call cost of put, get and contains from Python: velkora's in-memory DB
against the same loop over an in-memory sqlite3 table and over a plain dict.
Every put stores a new key.

    python bench/py_overhead.py [N]
"""
import json
import sqlite3
import sys
import time

import velkora

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
REPEATS = 3


def best_ns_per_call(fn, items, repeats=REPEATS):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter_ns()
        fn(items)
        best = min(best, (time.perf_counter_ns() - t0) / len(items))
    return best


def velkora_ops():
    db = velkora.DB()
    put, get, contains = db.put, db.get, db.contains

    def do_put(items):
        for k, v in items:
            put(k, v)

    def do_get(items):
        for k, _ in items:
            get(k)

    def do_contains(items):
        for k, _ in items:
            contains(k)

    return do_put, do_get, do_contains


def sqlite_ops():
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE nodes (key TEXT PRIMARY KEY, json TEXT)")
    cur = con.cursor()
    put_sql = "INSERT OR REPLACE INTO nodes (key, json) VALUES (?, ?)"
    get_sql = "SELECT json FROM nodes WHERE key = ?"
    has_sql = "SELECT 1 FROM nodes WHERE key = ?"

    def do_put(items):
        for k, v in items:
            cur.execute(put_sql, (k, v))

    def do_get(items):
        for k, _ in items:
            cur.execute(get_sql, (k,)).fetchone()

    def do_contains(items):
        for k, _ in items:
            cur.execute(has_sql, (k,)).fetchone() is not None

    return do_put, do_get, do_contains


def dict_ops():
    d = {}

    def do_put(items):
        for k, v in items:
            d[k] = v

    def do_get(items):
        for k, _ in items:
            d.get(k)

    def do_contains(items):
        for k, _ in items:
            k in d

    return do_put, do_get, do_contains


def measure(make_ops, items):
    """Best per-call time of put (into a new, empty store each round), then
    get and contains over the filled store."""
    put_ns = float("inf")
    for _ in range(REPEATS):
        do_put, do_get, do_contains = make_ops()
        put_ns = min(put_ns, best_ns_per_call(do_put, items, repeats=1))
    return put_ns, best_ns_per_call(do_get, items), best_ns_per_call(do_contains, items)


def main():
    items = [(f"users/u{i}", json.dumps({"_collection": "users", "name": f"user {i}", "age": i % 90}))
             for i in range(N)]
    results = {name: measure(make, items) for name, make in
               (("velkora", velkora_ops), ("sqlite3", sqlite_ops), ("dict", dict_ops))}
    print(f"per-call time in ns, {N} keys, best of {REPEATS}")
    print(f"{'op':<10}{'velkora':>10}{'sqlite3':>10}{'dict':>10}{'vk/sqlite':>12}{'vk/dict':>10}")
    for i, op in enumerate(("put", "get", "contains")):
        vk, sq, dc = (results[name][i] for name in ("velkora", "sqlite3", "dict"))
        print(f"{op:<10}{vk:>10.0f}{sq:>10.0f}{dc:>10.0f}{vk / sq:>12.2f}{vk / dc:>10.1f}")


if __name__ == "__main__":
    main()
