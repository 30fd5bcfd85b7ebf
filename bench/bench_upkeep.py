"""Directory upkeep on bench_load.py's rows, velkora beside SQLite and beside a
plain file write.

  load          autocommit 5,000-row INSERTs into a directory up to --rows:
                the whole load against SQLite's (one transaction per
                statement), and the longest single statement on each side,
                per fifth of the load (a stall that grows with the data
                shows as a growing column)
  compact       a fresh process opens the loaded directory and runs
                compact(): its time against writing and syncing the same
                number of bytes (the directory's files after it) with a
                plain file write, and its peak resident memory against the
                resident memory before it (VmHWM after a reset, VmRSS)
  open          a fresh process opens the compacted directory and answers
                SELECT COUNT(*), against a fresh SQLite connection opening
                the loaded table and reading every row
  --edges N     instead: a graph of N edges (a small metadata object each)
                among N / 10 nodes, and one of half that size, compacted and
                then compacted again by a fresh process: its time against a
                plain file write and sync of the directory's bytes, and its
                peak resident memory against the resident memory before it
  --vectors N   instead: N rows with a --dim vector each, then as many rows
                again replaced and removed in --batch-row statements (the
                oldest rows deleted and new ones inserted, or rows written
                again over their keys with new vectors): the whole churn and
                the longest statement per fifth of it, against SQLite (the
                vector as a blob)

    python bench/bench_upkeep.py [--rows 1000000] [--batch 5000] [--repeat 2]
    python bench/bench_upkeep.py --edges 1000000
    python bench/bench_upkeep.py --vectors 200000 [--dim 64] [--batch 2000]
"""
import argparse
import json
import os
import random
import struct
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import velkora

from bench_load import batch_rows, batches, insert_sql


def scratch():
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    return tempfile.mkdtemp(prefix="velkora-upkeep-", dir=base)


def timed_batches(total, batch, prepare, run):
    """Runs run(prepare(start, count)) per batch, timing run alone: (whole load, the
    longest statement per fifth of the load)."""
    whole, longest, fifth = 0.0, [0.0] * 5, max(1, total // 5)
    for start, count in batches(total, batch):
        arg = prepare(start, count)
        t = time.perf_counter()
        run(arg)
        dt = time.perf_counter() - t
        whole += dt
        i = min(4, start // fifth)
        longest[i] = max(longest[i], dt)
    return whole, longest


def load_velkora(path, total, batch):
    """(whole load, the longest statement per fifth of the load)."""
    db = velkora.DB(path)
    out = timed_batches(total, batch, lambda start, count: insert_sql(batch_rows(start, count)), db.execute)
    db.close()
    return out


def load_sqlite(path, total, batch):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("CREATE TABLE items (key TEXT PRIMARY KEY, title TEXT, n INTEGER, score REAL, flag INTEGER)")

    def insert(data):
        con.execute("BEGIN")
        con.executemany("INSERT INTO items VALUES (?, ?, ?, ?, 0)", data)
        con.execute("COMMIT")

    out = timed_batches(total, batch, batch_rows, insert)
    con.close()
    return out


COMPACT_SCRIPT = """
import json, sys, time, velkora
def status(name):
    for line in open("/proc/self/status"):
        if line.startswith(name + ":"):
            return int(line.split()[1]) * 1024
db = velkora.DB(sys.argv[1])
steady = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
t = time.perf_counter()
db.compact()
took = time.perf_counter() - t
peak = status("VmHWM")
db.close()
print(json.dumps({"took": took, "steady": steady, "peak": peak}))
"""

OPEN_SCRIPT = """
import json, resource, sys, time, velkora
t = time.perf_counter()
r = resource.getrusage(resource.RUSAGE_SELF)
db = velkora.DB(sys.argv[1])
n = db.query("SELECT COUNT(*) AS c FROM items")[0].payload
took = time.perf_counter() - t
e = resource.getrusage(resource.RUSAGE_SELF)
db.close()
print(json.dumps({"took": took, "answer": n, "user": e.ru_utime - r.ru_utime, "sys": e.ru_stime - r.ru_stime}))
"""

SQLITE_READ_SCRIPT = """
import json, sqlite3, sys, time
t = time.perf_counter()
con = sqlite3.connect(sys.argv[1])
n = 0
for row in con.execute("SELECT key, title, n, score, flag FROM items"):
    n += 1
took = time.perf_counter() - t
con.close()
print(json.dumps({"took": took, "rows": n}))
"""


def run_script(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *args], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path)
               if os.path.isfile(os.path.join(path, f)))


def plain_write(path, nbytes):
    """Seconds to write and sync `nbytes` to a new file in 1 MiB writes."""
    chunk = b"x" * (1 << 20)
    t = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    left = nbytes
    while left > 0:
        left -= os.write(fd, chunk[:min(left, len(chunk))])
    os.fsync(fd)
    os.close(fd)
    took = time.perf_counter() - t
    os.unlink(path)
    return took


def one_round(rows, batch):
    tmp = scratch()
    try:
        vdir, sq = os.path.join(tmp, "db"), os.path.join(tmp, "db.sqlite")
        v_load, v_longest = load_velkora(vdir, rows, batch)
        s_load, s_longest = load_sqlite(sq, rows, batch)
        c = run_script(COMPACT_SCRIPT, vdir)
        written = dir_bytes(vdir)
        plain = plain_write(os.path.join(tmp, "plain.bin"), written)
        o = run_script(OPEN_SCRIPT, vdir)
        assert json.loads(o["answer"])["c"] == rows, o
        s = run_script(SQLITE_READ_SCRIPT, sq)
        assert s["rows"] == rows
        return dict(v_load=v_load, s_load=s_load, v_longest=v_longest, s_longest=s_longest, compact=c["took"],
                    steady=c["steady"], peak=c["peak"], written=written, plain=plain, open=o["took"],
                    open_user=o["user"], open_sys=o["sys"], sqlite_read=s["took"])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


EDGES_SCRIPT = """
import random, sys, velkora
path, nodes, edges, batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
db = velkora.DB(path)
for start in range(0, nodes, batch):
    db.execute("INSERT INTO users (_key, age) VALUES " +
               ", ".join(f"('u{i}', {i % 90})" for i in range(start, min(nodes, start + batch))))
rng = random.Random(1)
db.execute("BEGIN")
for start in range(0, edges, batch):
    db.execute("INSERT " + ", ".join(
        f"('users/u{rng.randrange(nodes)}')-[:{rng.choice(('follows', 'likes'))} {{w: {rng.randrange(100)}}}]->"
        f"('users/u{rng.randrange(nodes)}')" for _ in range(min(edges - start, batch))))
db.execute("COMMIT")
db.compact()
db.close()
"""


def edge_round(edges, batch):
    tmp = scratch()
    try:
        vdir = os.path.join(tmp, "db")
        subprocess.run([sys.executable, "-c", EDGES_SCRIPT, vdir, str(max(1, edges // 10)), str(edges), str(batch)],
                       check=True)
        c = run_script(COMPACT_SCRIPT, vdir)
        written = dir_bytes(vdir)
        plain = plain_write(os.path.join(tmp, "plain.bin"), written)
        return dict(compact=c["took"], steady=c["steady"], peak=c["peak"], written=written, plain=plain)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main_edges(args):
    for edges in (args.edges // 2, args.edges):
        for _ in range(args.repeat):
            r = edge_round(edges, args.batch)
            print(f"-- {edges:,} edges among {max(1, edges // 10):,} nodes, compacted again")
            print(f"compact        {r['compact']:7.3f} s  plain write+sync of {r['written'] / 2**20:.0f} MiB "
                  f"{r['plain']:6.3f} s  ratio {r['compact'] / r['plain']:6.1f}")
            print(f"  peak RSS {r['peak'] / 2**20:6.0f} MiB  steady {r['steady'] / 2**20:6.0f} MiB  "
                  f"peak/steady {r['peak'] / r['steady']:4.2f}  (goal <= 1.5)")


def vector_rows(start, count, dim, seed):
    rng = random.Random(seed * 1_000_003 + start)
    return [(f"v{i}", i, [round(rng.uniform(-1, 1), 4) for _ in range(dim)]) for i in range(start, start + count)]


def churn_steps(rows, batch):
    """(kind, start) per statement: the first `rows` are loaded, then each
    churn step deletes the oldest `batch` rows and inserts as many new ones
    ("move"), or writes `batch` live rows again with new vectors ("over")."""
    load = [("load", start) for start in range(0, rows, batch)]
    churn, oldest, newest = [], 0, rows
    for i in range(rows // batch):
        if i % 2 == 0:
            churn.append(("move", oldest, newest))
            oldest += batch
            newest += batch
        else:
            churn.append(("over", oldest + (i * 7919 * batch) % (newest - oldest - batch), newest))
    return load, churn


def velkora_vector_sql(kind, start, newest, batch, dim, seed):
    def insert(data):
        return "INSERT INTO items (_key, n, emb) VALUES " + ", ".join(f"('{k}', {n}, {v})" for k, n, v in data)
    if kind == "load":
        return [insert(vector_rows(start, batch, dim, seed))]
    if kind == "move":
        return [f"DELETE FROM items WHERE n >= {start} AND n < {start + batch}",
                insert(vector_rows(newest, batch, dim, seed))]
    return [insert(vector_rows(start, batch, dim, seed + newest))]


def churn_velkora(path, rows, batch, dim):
    db = velkora.DB(path)
    db.execute("CREATE INDEX ON items USING btree (n)")
    load, churn = churn_steps(rows, batch)
    for kind, start in load:
        for q in velkora_vector_sql(kind, start, 0, batch, dim, 1):
            db.execute(q)
    whole, longest, fifth = 0.0, [0.0] * 5, max(1, len(churn) // 5)
    for i, (kind, start, newest) in enumerate(churn):
        for q in velkora_vector_sql(kind, start, newest, batch, dim, 1):
            t = time.perf_counter()
            db.execute(q)
            dt = time.perf_counter() - t
            whole += dt
            longest[min(4, i // fifth)] = max(longest[min(4, i // fifth)], dt)
    db.close()
    return whole, longest


def churn_sqlite(path, rows, batch, dim):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("CREATE TABLE items (key TEXT PRIMARY KEY, n INTEGER, emb BLOB)")
    con.execute("CREATE INDEX items_n ON items (n)")
    pack = struct.Struct(f"<{dim}f").pack

    def put(data):
        con.execute("BEGIN")
        con.executemany("INSERT OR REPLACE INTO items VALUES (?, ?, ?)", [(k, n, pack(*v)) for k, n, v in data])
        con.execute("COMMIT")

    load, churn = churn_steps(rows, batch)
    for kind, start in load:
        put(vector_rows(start, batch, dim, 1))
    whole, longest, fifth = 0.0, [0.0] * 5, max(1, len(churn) // 5)
    for i, (kind, start, newest) in enumerate(churn):
        steps = []
        if kind == "move":
            steps.append(lambda: con.execute("DELETE FROM items WHERE n >= ? AND n < ?", (start, start + batch)))
            steps.append(lambda: put(vector_rows(newest, batch, dim, 1)))
        else:
            steps.append(lambda: put(vector_rows(start, batch, dim, 1 + newest)))
        for step in steps:
            t = time.perf_counter()
            step()
            dt = time.perf_counter() - t
            whole += dt
            longest[min(4, i // fifth)] = max(longest[min(4, i // fifth)], dt)
    con.close()
    return whole, longest


def vector_round(rows, batch, dim):
    tmp = scratch()
    try:
        v = churn_velkora(os.path.join(tmp, "db"), rows, batch, dim)
        files = sorted(os.listdir(os.path.join(tmp, "db")))
        s = churn_sqlite(os.path.join(tmp, "db.sqlite"), rows, batch, dim)
        return v, s, files
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main_vectors(args):
    print(f"-- {args.vectors:,} rows with {args.dim}-float vectors, then as many replaced or removed in "
          f"{args.batch:,}-row statements, {args.repeat} rounds (one line each)")
    for _ in range(args.repeat):
        (v_whole, v_longest), (s_whole, s_longest), _ = vector_round(args.vectors, args.batch, args.dim)
        print(f"churn          velkora {v_whole:7.2f} s  sqlite {s_whole:7.2f} s  "
              f"sqlite/velkora {s_whole / v_whole:5.2f}")
        print("  longest statement per fifth, ms  velkora " + " ".join(f"{x * 1e3:7.0f}" for x in v_longest) +
              "   sqlite " + " ".join(f"{x * 1e3:5.0f}" for x in s_longest))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--batch", type=int, default=5_000)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--velkora-only", action="store_true", help="accepted for bench/smoke.py; SQLite still runs")
    ap.add_argument("--vectors", type=int, default=0)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--edges", type=int, default=0)
    args = ap.parse_args()
    if args.edges:
        main_edges(args)
        return
    if args.vectors:
        if args.batch == 5_000:
            args.batch = 2_000
        main_vectors(args)
        return
    runs = [one_round(args.rows, args.batch) for _ in range(args.repeat)]
    print(f"-- {args.rows:,} rows in {args.batch:,}-row INSERTs, {args.repeat} rounds (one line each)")
    for r in runs:
        print(f"load           velkora {r['v_load']:7.2f} s  sqlite {r['s_load']:7.2f} s  "
              f"sqlite/velkora {r['s_load'] / r['v_load']:5.2f}")
        print("  longest statement per fifth, ms  velkora " +
              " ".join(f"{x * 1e3:7.0f}" for x in r["v_longest"]) +
              "   sqlite " + " ".join(f"{x * 1e3:5.0f}" for x in r["s_longest"]))
        print(f"compact        {r['compact']:7.3f} s  plain write+sync of {r['written'] / 2**20:.0f} MiB "
              f"{r['plain']:6.3f} s  ratio {r['compact'] / r['plain']:6.1f}  (goal <= 10)")
        print(f"  peak RSS {r['peak'] / 2**20:6.0f} MiB  steady {r['steady'] / 2**20:6.0f} MiB  "
              f"peak/steady {r['peak'] / r['steady']:4.2f}  (goal <= 1.5)")
        print(f"open+COUNT     {r['open']:7.3f} s  sqlite open+read every row {r['sqlite_read']:6.3f} s  "
              f"sqlite/velkora {r['sqlite_read'] / r['open']:5.2f}  (goal >= 1.5)")
        # Fresh huge pages of the node map are zeroed by the kernel on first
        # touch; on a virtual machine that system time varies from run to run.
        print(f"  velkora open CPU: user {r['open_user']:6.3f} s  system {r['open_sys']:6.3f} s")


if __name__ == "__main__":
    main()
