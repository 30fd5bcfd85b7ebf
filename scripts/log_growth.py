#!/usr/bin/env python3
"""The size of a directory's log under a load that only inserts: documents
go in by `put` or by multi-row INSERT until the payloads reach the size
asked, and every automatic compaction is reported with the log's size just
before it against the size it waits for, the larger of 64 MiB and
payloads.bin as the compaction before wrote it. Ends with the opening time
of the directory as the load left it and after compact().

    PYTHONPATH=build/dev python3 scripts/log_growth.py --mb 1024
    PYTHONPATH=build/dev python3 scripts/log_growth.py --mb 300 --rows 1
"""
import argparse
import json
import os
import sys
import tempfile
import time

import velkora

MIB = 1 << 20
THRESHOLD = 64 * MIB


def size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", type=int, default=1024, help="documents to insert, in MiB of payloads.bin")
    ap.add_argument("--rows", type=int, default=16, help="rows per INSERT statement (1: one put each)")
    ap.add_argument("--doc", type=int, default=1000, help="bytes of text per document")
    ap.add_argument("--dir", help="where to make the database (default: a temporary directory)")
    args = ap.parse_args()

    work = args.dir or tempfile.mkdtemp(prefix="velkora_log_growth_")
    path = os.path.join(work, "db")
    wal, payloads = os.path.join(path, "wal.log"), os.path.join(path, "payloads.bin")
    db = velkora.DB(path)
    text = "x" * args.doc
    due = THRESHOLD
    before = size(wal)
    largest_statement = 0
    worst = None  # the most the log held past the size it waited for
    n = statements = 0
    t0 = time.time()
    print("statement  log before it (MiB)  waited for (MiB)  payloads written (MiB)")
    while size(payloads) < args.mb * MIB:
        if args.rows == 1:
            db.put(f"docs/d{n}", json.dumps({"_collection": "docs", "n": n, "text": text}))
        else:
            values = ", ".join(f"('d{n + i}', {n + i}, '{text}')" for i in range(args.rows))
            db.execute(f"INSERT INTO docs (_key, n, text) VALUES {values}")
        n += args.rows
        statements += 1
        log = size(wal)
        if log >= before:
            largest_statement = max(largest_statement, log - before)
            before = log
            continue
        # This statement ended with a compaction: the log held `before` plus
        # the statement's own entries, at most the largest statement's.
        over = before + largest_statement - due
        worst = over if worst is None else max(worst, over)
        written = size(payloads)
        print(f"{statements:9d}  {before / MIB:19.1f}  {due / MIB:16.1f}  {written / MIB:22.1f}")
        due = max(THRESHOLD, written)
        before = log
    elapsed = time.time() - t0
    log_left, data = size(wal), size(payloads)
    db.close()
    t = time.time()
    velkora.DB(path).close()
    opening = time.time() - t
    db = velkora.DB(path)
    db.compact()
    db.close()
    t = time.time()
    velkora.DB(path).close()
    compacted_opening = time.time() - t
    print(f"{n} documents in {statements} statements, {elapsed:.0f} s; payloads.bin {data / MIB:.0f} MiB, "
          f"wal.log {log_left / MIB:.0f} MiB at the end")
    if worst is not None:
        print(f"the log held at most {worst / 1024:.1f} KiB past the size it waited for "
              f"(a statement logs up to {largest_statement / 1024:.1f} KiB)")
    print(f"opening as left: {opening:.2f} s; after compact(): {compacted_opening:.2f} s")
    if not args.dir:
        import shutil
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
