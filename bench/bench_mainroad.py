"""The main road, side by side with SQLite and DuckDB.

Puts, overwrites, filtered scans, reopening and memory per node on the same
~170-byte documents. SQLite holds them as JSON text in a table (key TEXT
PRIMARY KEY, json TEXT) read with json_extract; DuckDB gets a typed table.
Ratios are peer time / velkora time: above 1 means velkora is faster.
--velkora-only leaves DuckDB out (SQLite still runs).

    python bench/bench_mainroad.py [--sizes 200000 1000000] [--repeat 3] [--velkora-only]
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import peers
import velkora
from bench_core import write_binary_log

PEERS = {"duckdb": "requirements-mainroad.txt"}

COUNT_Q = "SELECT COUNT(*) FROM users WHERE age > 80"
STAR_Q = "SELECT * FROM users WHERE age > 80"
LIMIT_Q = "SELECT * FROM users WHERE age > 80 LIMIT 1000"
SQL_COUNT = "SELECT COUNT(*) FROM nodes WHERE json_extract(json, '$.age') > 80"
SQL_STAR = "SELECT key, json FROM nodes WHERE json_extract(json, '$.age') > 80"
SQL_LIMIT = SQL_STAR + " LIMIT 1000"


def doc(i, rng):
    return json.dumps({"_collection": "users", "name": f"user{i}", "age": rng.randrange(100),
                       "city": f"city{rng.randrange(200)}", "score": rng.random(),
                       "bio": "lorem ipsum dolor sit amet " * 3}, separators=(",", ":"))


def make_docs(n):
    rng = random.Random(42)
    return [(f"users/u{i}", doc(i, rng)) for i in range(n)]


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def best(fn, repeat):
    return min(timed(fn) for _ in range(repeat))


def row(name, ours, peer_name, theirs, unit, lower_is_better=True, goal=""):
    if ours and theirs:
        ratio = theirs / ours if lower_is_better else ours / theirs
        r = f"{ratio:8.3f}"
    else:
        r = "       -"
    print(f"{name:<44} velkora {ours:>11.3f} {unit:<5} {peer_name:<8} {theirs:>11.3f} {unit:<5} ratio {r}  {goal}",
          flush=True)


def bench_in_memory(n, docs, repeat, with_duckdb):
    db = velkora.DB()
    t_ours = timed(lambda: [db.put(k, d) for k, d in docs])
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE nodes (key TEXT PRIMARY KEY, json TEXT)")
    t_sql = timed(lambda: con.executemany("INSERT OR REPLACE INTO nodes VALUES (?, ?)", docs))
    row("in-memory put loop", t_ours / n * 1e6, "sqlite", t_sql / n * 1e6, "us", goal=">= 1.0")

    ddb = None
    if with_duckdb:
        import duckdb

        ddb = duckdb.connect()
        with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
            f.write("\n".join(d for _, d in docs))
        ddb.execute(f"CREATE TABLE users AS SELECT * FROM read_json('{f.name}', format='newline_delimited')")
        os.unlink(f.name)

    a = best(lambda: db.query(COUNT_Q), repeat)
    b = best(lambda: con.execute(SQL_COUNT).fetchall(), repeat)
    row("SELECT COUNT(*) WHERE age > 80", a * 1e3, "sqlite", b * 1e3, "ms", goal=">= 20")
    if ddb is not None:
        c = best(lambda: ddb.execute("SELECT COUNT(*) FROM users WHERE age > 80").fetchall(), repeat)
        row("  (typed table)", a * 1e3, "duckdb", c * 1e3, "ms", goal=">= 0.5")
    nrows = len(db.query(STAR_Q))
    a = best(lambda: db.query(STAR_Q), repeat)
    b = best(lambda: con.execute(SQL_STAR).fetchall(), repeat)
    row(f"SELECT * WHERE age > 80 ({nrows} rows)", a * 1e3, "sqlite", b * 1e3, "ms", goal=">= 2")
    a = best(lambda: db.query(LIMIT_Q), repeat)
    b = best(lambda: con.execute(SQL_LIMIT).fetchall(), repeat)
    row("SELECT * WHERE age > 80 LIMIT 1000", a * 1e3, "sqlite", b * 1e3, "ms", goal=">= 2")

    # Overwrites of existing keys in the n-member collection.
    rng = random.Random(7)
    m = 2000 if n <= 200000 else 1000
    picks = [docs[rng.randrange(n)] for _ in range(m)]
    t_ours = timed(lambda: [db.put(k, d) for k, d in picks])
    ins = "INSERT OR REPLACE INTO nodes VALUES (?, ?)"
    t_sql = timed(lambda: [con.execute(ins, kd) for kd in picks])
    row(f"overwrite of an existing key ({n}-member coll)", t_ours / m * 1e6, "sqlite", t_sql / m * 1e6, "us",
        goal=">= 2")
    a_mem = best(lambda: db.query(COUNT_Q), repeat)
    con.close()
    # The texts as a logged put holds them: stamped with the system fields.
    stamped = [(k, db.get(k)) for k, _ in docs]
    db.close()
    return a_mem, stamped


def bench_reopen(n, docs, repeat, tmp, a_mem):
    d = os.path.join(tmp, "reopen")
    os.makedirs(d)
    write_binary_log(os.path.join(d, "wal.log"), docs)
    holder = []
    t_ours = timed(lambda: holder.append(velkora.DB(d)))
    db = holder[0]
    assert db.node_count() == n

    sq = os.path.join(tmp, "reopen.sqlite")
    con = sqlite3.connect(sq)
    con.execute("CREATE TABLE nodes (key TEXT PRIMARY KEY, json TEXT)")
    con.executemany("INSERT INTO nodes VALUES (?, ?)", docs)
    con.commit()
    con.close()

    def reopen_sqlite():
        c = sqlite3.connect(sq)
        c.execute("SELECT COUNT(*), SUM(LENGTH(json)) FROM nodes").fetchone()
        c.close()

    t_sql = timed(reopen_sqlite)
    row(f"reopen (replay) of {n} logged puts", t_ours, "sqlite", t_sql, "s", goal=">= 1M entries/s")
    print(f"{'  replay rate':<44} {n / t_ours / 1e6:.2f} M entries/s", flush=True)
    a = best(lambda: db.query(COUNT_Q), repeat)
    row("scan right after reopening (COUNT age>80)", a * 1e3, "in-mem", a_mem * 1e3, "ms",
        goal="same as in memory (1.0)")
    db.close()
    shutil.rmtree(d)
    os.unlink(sq)


MEMORY_PROBE = r"""
import json, os, sqlite3, sys
import velkora
def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
what, n = sys.argv[1], int(sys.argv[2])
def pairs():  # made inside the measure, so that the dict is charged for its strings
    for i in range(n):
        yield f"users/u{i}", json.dumps({"_collection": "users", "n": i}, separators=(",", ":"))
before = rss()
if what == "velkora":
    db = velkora.DB()
    for k, d in pairs():
        db.put(k, d)
elif what == "dict":
    db = {}
    for k, d in pairs():
        db[k] = d
elif what == "sqlite":
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE nodes (key TEXT PRIMARY KEY, json TEXT)")
    db.executemany("INSERT INTO nodes VALUES (?, ?)", pairs())
elif what == "overwrite":
    db = velkora.DB()
    d = json.dumps({"_collection": "users", "n": 0})
    for _ in range(n):
        db.put("users/one", d)
print(rss() - before)
"""


def probe(what, n):
    out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, what, str(n)], check=True,
                         capture_output=True, text=True, env=os.environ)
    return int(out.stdout.strip())


def bench_memory(n):
    ours = probe("velkora", n) / n
    dict_b = probe("dict", n) / n
    sql_b = probe("sqlite", n) / n
    row("RSS per small node", ours, "dict", dict_b, "B", goal="<= dict (1.0)")
    row("  ", ours, "sqlite", sql_b, "B")
    grew = probe("overwrite", n) / 2**20
    print(f"{f'memory after {n} overwrites of one key':<44} velkora {grew:>11.1f} MiB  (goal: bounded by live data)",
          flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[200000, 1000000])
    ap.add_argument("--repeat", type=int, default=3)
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_duckdb = peers.wanted(PEERS, args.velkora_only)
    tmp = tempfile.mkdtemp(prefix="velkora_mainroad_")
    try:
        for n in args.sizes:
            print(f"-- {n:,} documents", flush=True)
            docs = make_docs(n)
            a_mem, stamped = bench_in_memory(n, docs, args.repeat, with_duckdb)
            del docs
            bench_reopen(n, stamped, args.repeat, tmp, a_mem)
            del stamped
            bench_memory(n)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
