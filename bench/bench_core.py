"""Node writes, point reads and reopening: velkora against SQLite, side by side.

SQLite holds the same rows in a table (key TEXT PRIMARY KEY, json TEXT) in WAL
mode; the synced cases use synchronous=FULL so both sides sync every write.

    python bench/bench_core.py [--n 100000] [--synced 500] [--reopen 1000000] [--compacted N]
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import struct
import tempfile
import time
import zlib

import velkora


def doc(i):
    return json.dumps({"_collection": "users", "name": f"user{i}", "age": i % 90, "city": f"c{i % 50}"},
                      separators=(",", ":"))


def stamped_doc(i):
    """doc(i) with the system fields a put adds, as a logged put holds it."""
    return doc(i)[:-1] + (f',"_updated_unix":{1700000000000 + i},"_created_unix":{1700000000000 + i},'
                          f'"_id":"users/u{i}","_key":"u{i}"}}')


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def sqlite_open(path, synchronous):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute(f"PRAGMA synchronous={synchronous}")
    con.execute("CREATE TABLE IF NOT EXISTS nodes (key TEXT PRIMARY KEY, json TEXT)")
    return con


def row(name, ours, theirs, unit, higher_is_better=False):
    ratio = (ours / theirs if higher_is_better else theirs / ours) if ours and theirs else float("inf")
    print(f"{name:<38} velkora {ours:>10.2f} {unit:<6} sqlite {theirs:>10.2f} {unit:<6} "
          f"velkora is {ratio:5.2f}x {'faster' if ratio >= 1 else 'slower'}")


def bench_puts_and_gets(n, tmp):
    keys = [f"users/u{i}" for i in range(n)]
    docs = [doc(i) for i in range(n)]

    db = velkora.DB()
    t_ours = timed(lambda: [db.put(k, d) for k, d in zip(keys, docs)])
    con = sqlite_open(":memory:", "OFF")
    ins = "INSERT OR REPLACE INTO nodes VALUES (?, ?)"
    t_sql = timed(lambda: [con.execute(ins, (k, d)) for k, d in zip(keys, docs)])
    row(f"put, in memory ({n})", n / t_ours / 1e3, n / t_sql / 1e3, "k/s", True)

    probe = random.Random(1).sample(keys, min(n, 100000))
    t_ours = timed(lambda: [db.get(k) for k in probe])
    sel = "SELECT json FROM nodes WHERE key = ?"
    t_sql = timed(lambda: [con.execute(sel, (k,)).fetchone() for k in probe])
    row(f"get, in memory ({len(probe)})", t_ours / len(probe) * 1e6, t_sql / len(probe) * 1e6, "us")


def bench_synced_puts(n, tmp):
    d = os.path.join(tmp, "synced")
    db = velkora.DB(d)
    t_ours = timed(lambda: [db.put(f"k/{i}", doc(i)) for i in range(n)])
    db.close()
    con = sqlite_open(os.path.join(tmp, "synced.sqlite"), "FULL")
    t_sql = timed(lambda: [con.execute("INSERT OR REPLACE INTO nodes VALUES (?, ?)", (f"k/{i}", doc(i)))
                           for i in range(n)])
    con.close()
    row(f"put, directory, synced each ({n})", n / t_ours, n / t_sql, "/s", True)


def write_binary_log(path, entries):
    """A wal.log of put entries (key, JSON text) in the binary form, written directly."""
    with open(path, "wb") as f:
        f.write(b"VLWB" + struct.pack("<I", 1))
        buf = []
        for key, text in entries:
            slug = key.encode()
            payload = text.encode()
            body = b"\x00" + struct.pack("<I", len(slug)) + slug + struct.pack("<I", len(payload)) + payload
            length = struct.pack("<I", len(body))
            buf.append(struct.pack("<I", zlib.crc32(length + body)) + length + body)
            if len(buf) == 10000:
                f.write(b"".join(buf))
                buf.clear()
        f.write(b"".join(buf))


def bench_reopen(n, tmp):
    d = os.path.join(tmp, "reopen")
    os.makedirs(d)
    write_binary_log(os.path.join(d, "wal.log"), ((f"users/u{i}", doc(i)) for i in range(n)))
    db_holder = []
    t_ours = timed(lambda: db_holder.append(velkora.DB(d)))
    assert db_holder[0].node_count() == n
    db_holder[0].close()

    sq = os.path.join(tmp, "reopen.sqlite")
    con = sqlite_open(sq, "NORMAL")
    con.execute("BEGIN")
    con.executemany("INSERT INTO nodes VALUES (?, ?)", ((f"users/u{i}", doc(i)) for i in range(n)))
    con.execute("COMMIT")
    con.close()
    # Reopening SQLite and reading every row back is the nearest equivalent
    # of a replay that rebuilds the whole in-memory state.
    def reopen_sqlite():
        c = sqlite3.connect(sq)
        c.execute("SELECT COUNT(*), SUM(LENGTH(json)) FROM nodes").fetchone()
        c.close()
    t_sql = timed(reopen_sqlite)
    row(f"reopen with {n} puts in the log", t_ours, t_sql, "s")
    print(f"{'  replay rate':<38} {n / t_ours / 1e6:.2f} M entries/s")

    # A log as DB.put writes it (every text stamped), opened once already:
    # the usual reopening of an unchanged directory.
    d = os.path.join(tmp, "reopen_stamped")
    os.makedirs(d)
    write_binary_log(os.path.join(d, "wal.log"), ((f"users/u{i}", stamped_doc(i)) for i in range(n)))
    velkora.DB(d).close()
    t_again = timed(lambda: db_holder.append(velkora.DB(d)))
    assert db_holder[-1].node_count() == n
    db_holder[-1].close()
    row(f"reopen again, {n} stamped puts", t_again, t_sql, "s")
    print(f"{'  replay rate':<38} {n / t_again / 1e6:.2f} M entries/s")


def bench_compacted_reads(n, tmp):
    """Opening a compacted directory (payloads.bin held to its manifest),
    then gets and a whole scan, whose records carry their keys."""
    d = os.path.join(tmp, "compacted")
    os.makedirs(d)
    write_binary_log(os.path.join(d, "wal.log"), ((f"users/u{i}", stamped_doc(i)) for i in range(n)))
    db = velkora.DB(d)
    db.compact()
    db.close()
    holder = []
    t_open = float("inf")
    for _ in range(3):
        if holder:
            holder.pop().close()
        t_open = min(t_open, timed(lambda: holder.append(velkora.DB(d))))
    db = holder[-1]
    sq = os.path.join(tmp, "compacted.sqlite")
    con = sqlite_open(sq, "NORMAL")
    con.execute("BEGIN")
    con.executemany("INSERT INTO nodes VALUES (?, ?)", ((f"users/u{i}", doc(i)) for i in range(n)))
    con.execute("COMMIT")
    t_sql = timed(lambda: sqlite3.connect(sq).execute("SELECT COUNT(*), SUM(LENGTH(json)) FROM nodes").fetchone())
    row(f"reopen of a compacted directory ({n})", t_open, t_sql, "s")
    probe = random.Random(2).sample([f"users/u{i}" for i in range(n)], min(n, 100000))
    t_ours = min(timed(lambda: [db.get(k) for k in probe]) for _ in range(3))
    sel = "SELECT json FROM nodes WHERE key = ?"
    t_sql = min(timed(lambda: [con.execute(sel, (k,)).fetchone() for k in probe]) for _ in range(3))
    row(f"get, compacted directory ({len(probe)})", t_ours / len(probe) * 1e6, t_sql / len(probe) * 1e6, "us")
    t_ours = min(timed(lambda: db.query("SELECT * FROM users")) for _ in range(3))
    t_sql = min(timed(lambda: con.execute("SELECT json FROM nodes").fetchall()) for _ in range(3))
    row(f"SELECT *, compacted directory ({n} rows)", t_ours * 1e3, t_sql * 1e3, "ms")
    db.close()
    con.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--synced", type=int, default=500)
    ap.add_argument("--reopen", type=int, default=1000000)
    ap.add_argument("--compacted", type=int, default=None, help="documents of the compacted directory (--reopen's)")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="velkora_bench_")
    try:
        bench_puts_and_gets(args.n, tmp)
        bench_synced_puts(args.synced, tmp)
        bench_reopen(args.reopen, tmp)
        bench_compacted_reads(args.compacted or args.reopen, tmp)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
