"""Compaction and the opening of a compacted database, against replaying the log.

A directory is given a wal.log of n put entries (written directly in the
binary log form, as bench_core.py does) plus a few edges per thousand nodes.
Measured:
  - reopen by replay: opening the directory with everything in the log;
  - compaction: DB.compact() on the opened database;
  - reopen after compaction (best of three): the snapshot and topology
    files are loaded, the typed cells filled from the payload file, and
    nothing is replayed;
  - SQLite, for scale: reopening a table of the same rows and reading them;
  - the first `SELECT COUNT(*) FROM users WHERE age > 80` after the
    compacted reopening against a warm one, and against SQLite's first after
    reopening a typed table of the same rows (key, name, age, city);
  - the resident memory of a fresh process after the compacted opening;
  - descriptors: a fresh process compacts a directory of --fd-rows rows
    (with a GIN index) --compactions times in a row, a put between two:
    the descriptors it holds (and those of them naming a deleted file)
    right after the first compaction and after the last (and 0.2 s later,
    once the replaced files' closing apart from the call had time), at
    most, and after close(); and the time per compaction.

    python bench/bench_compaction.py [--n 1000000] [--compactions 1000] [--fd-rows 2000]
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import velkora

from bench_core import doc, write_binary_log


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


COUNT_Q = "SELECT COUNT(*) FROM users WHERE age > 80"

RSS_SCRIPT = """
import sys, velkora
db = velkora.DB(sys.argv[1])
print(int(open("/proc/self/statm").read().split()[1]) * 4096)
"""


def rss_after_opening(d):
    """Resident bytes of a fresh process that opened `d`, less those of one
    that only imported the module."""
    def run(code, *args):
        return int(subprocess.run([sys.executable, "-c", code, *args], check=True, capture_output=True,
                                  text=True).stdout)
    base = run("import velkora; print(int(open('/proc/self/statm').read().split()[1]) * 4096)")
    return run(RSS_SCRIPT, d) - base


DESCRIPTORS_SCRIPT = r"""
import json, os, sys, time, velkora
path, rounds, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def held():
    fds = deleted = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        fds += 1
        deleted += target.endswith(" (deleted)")
    return fds, deleted

start = held()
db = velkora.DB(path)
db.execute("CREATE INDEX ON c USING gin (t)")
db.execute("INSERT INTO c (_key, n, t) VALUES " + ",".join(f"('k{i}', {i}, 'word{i % 97} text')" for i in range(rows)))
counts, settled, failed = [], {}, None
took = 0.0
for k in range(rounds):
    db.put(f"c/p{k}", '{"n": 1}')
    t = time.perf_counter()
    try:
        db.compact()
    except OSError as e:
        failed = f"compaction {k + 1}: {e}"
        break
    took += time.perf_counter() - t
    counts.append(held())
    if k in (0, rounds - 1):
        # What the files the compaction replaced still hold once their
        # closing, apart from the call, had time.
        time.sleep(0.2)
        settled[k + 1] = held()
try:
    db.close()
except OSError:
    pass
print(json.dumps({"start": start, "counts": counts, "settled": settled, "closed": held(), "failed": failed,
                  "per_compaction": took / max(1, len(counts))}))
"""


def main_descriptors(args):
    tmp = tempfile.mkdtemp(prefix="velkora_bench_")
    try:
        out = subprocess.run([sys.executable, "-c", DESCRIPTORS_SCRIPT, os.path.join(tmp, "db"),
                              str(args.compactions), str(args.fd_rows)], check=True, capture_output=True, text=True)
        r = json.loads(out.stdout)
    finally:
        shutil.rmtree(tmp)
    counts = r["counts"]
    print(f"-- descriptors of a process compacting {args.fd_rows:,} rows {args.compactions:,} times in a row "
          f"(held, of them deleted files)")
    print(f"before opening                     {r['start'][0]:5} {r['start'][1]:5}")
    for k in sorted({1, 10, 100, len(counts)}):
        if 0 < k <= len(counts):
            settled = r["settled"].get(str(k))
            also = f"   0.2 s later {settled[0]:5} {settled[1]:5}" if settled else ""
            print(f"after compaction {k:<17} {counts[k - 1][0]:5} {counts[k - 1][1]:5}{also}")
    if counts:
        print(f"most after a compaction            {max(c[0] for c in counts):5} {max(c[1] for c in counts):5}")
    print(f"after close()                      {r['closed'][0]:5} {r['closed'][1]:5}")
    if r["failed"]:
        print(f"failed at {r['failed']}")
    print(f"per compaction                     {r['per_compaction'] * 1e3:8.2f} ms")
    print("  goal: the count after the last compaction equals the count after the first (settled)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1000000)
    ap.add_argument("--compactions", type=int, default=1000)
    ap.add_argument("--fd-rows", type=int, default=2000)
    args = ap.parse_args()
    main_descriptors(args)
    n = args.n
    tmp = tempfile.mkdtemp(prefix="velkora_bench_")
    try:
        d = os.path.join(tmp, "db")
        os.makedirs(d)
        write_binary_log(os.path.join(d, "wal.log"), ((f"users/u{i}", doc(i)) for i in range(n)))

        t_replay, db = timed(lambda: velkora.DB(d))
        assert db.node_count() == n
        for i in range(0, n, 1000):
            db.link(f"users/u{i}", f"users/u{(i + 1) % n}", "next")
        t_compact, _ = timed(db.compact)
        db.close()
        opens = []
        for _ in range(3):
            t, db = timed(lambda: velkora.DB(d))
            opens.append(t)
            assert db.node_count() == n
            assert db.get(f"users/u{n - 1}") is not None
            db.close()
        t_open = min(opens)
        firsts = []
        for _ in range(3):
            db = velkora.DB(d)
            firsts.append(timed(lambda: db.query(COUNT_Q))[0])
            t_warm = min(timed(lambda: db.query(COUNT_Q))[0] for _ in range(5))
            db.close()
        t_first = min(firsts)
        rss = rss_after_opening(d)

        sq = os.path.join(tmp, "rows.sqlite")
        con = sqlite3.connect(sq, isolation_level=None)
        con.execute("CREATE TABLE nodes (key TEXT PRIMARY KEY, json TEXT)")
        con.execute("BEGIN")
        con.executemany("INSERT INTO nodes VALUES (?, ?)", ((f"users/u{i}", doc(i)) for i in range(n)))
        con.execute("COMMIT")
        con.close()

        def reopen_sqlite():
            c = sqlite3.connect(sq)
            c.execute("SELECT COUNT(*), SUM(LENGTH(json)) FROM nodes").fetchone()
            c.close()
        t_sql, _ = timed(reopen_sqlite)

        typed = os.path.join(tmp, "typed.sqlite")
        con = sqlite3.connect(typed, isolation_level=None)
        con.execute("CREATE TABLE users (key TEXT PRIMARY KEY, name TEXT, age INTEGER, city TEXT)")
        con.execute("BEGIN")
        con.executemany("INSERT INTO users VALUES (?, ?, ?, ?)",
                        ((f"users/u{i}", f"user{i}", i % 90, f"c{i % 50}") for i in range(n)))
        con.execute("COMMIT")
        con.close()
        sql_firsts = []
        for _ in range(3):
            c = sqlite3.connect(typed)
            sql_firsts.append(timed(lambda: c.execute(COUNT_Q).fetchall())[0])
            c.close()
        t_sql_first = min(sql_firsts)

        print(f"nodes                              {n}")
        print(f"reopen by replaying the log        {t_replay:8.3f} s")
        print(f"compaction                         {t_compact:8.3f} s")
        print(f"reopen after compaction            {t_open:8.3f} s   ({t_replay / t_open:5.1f}x faster than replay)")
        print(f"sqlite reopen and read every row   {t_sql:8.3f} s   (velkora compacted open is "
              f"{t_sql / t_open:5.2f}x sqlite's speed)")
        print(f"compacted open per row             {t_open / n * 1e9:8.0f} ns")
        print(f"first COUNT after compacted reopen {t_first * 1e3:8.3f} ms   warm {t_warm * 1e3:.3f} ms   "
              f"first/warm {t_first / t_warm:5.2f}  <= 1.5")
        print(f"sqlite first COUNT after reopening {t_sql_first * 1e3:8.3f} ms   velkora/sqlite speed "
              f"{t_sql_first / t_first:6.2f}x  >= 10")
        print(f"resident memory after compacted open {rss / 2**20:6.1f} MiB")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
