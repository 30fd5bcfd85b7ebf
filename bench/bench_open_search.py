"""Opening a directory with a keyword `search` index beside the same
directory without it.

Two directories get the same `--rows` rows of `items` (a title holding a
word of its own and a few shared ones), loaded by 5,000-row INSERTs; one
then declares `CREATE INDEX ON items USING search (title)`. Both are
compacted and opened once, so that the next openings load the saved files.
Each figure runs in a process of its own, the two directories interleaved:
the opening (DB(path)), the first and a second `SEARCH` query after it
(one that names a row's own word, one that needs a typo's neighbours), and
the closing. Printed: best of `--repeat`, and with-index / without.

    python bench/bench_open_search.py [--rows 200000 1000000] [--repeat 3]
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

WORDS = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "theta"]
QUERIES = ["SELECT _key FROM items WHERE SEARCH('w77x')",
           "SELECT _key FROM items WHERE SEARCH('gamma recrd') LIMIT 10"]


def make(path, rows, index):
    import velkora

    db = velkora.DB(path)
    rng = random.Random(1)
    for start in range(0, rows, 5000):
        values = ",".join(f"('k{i}', 'w{i}x {WORDS[rng.randrange(8)]} {WORDS[rng.randrange(8)]} record', {i % 100})"
                          for i in range(start, min(rows, start + 5000)))
        db.execute("INSERT INTO items (_key, title, n) VALUES " + values)
    if index:
        db.execute("CREATE INDEX ON items USING search (title)")
    db.compact()
    db.close()
    velkora.DB(path).close()


def child(path):
    import velkora

    def timed(fn):
        t = time.perf_counter()
        out = fn()
        return time.perf_counter() - t, out

    opened, db = timed(lambda: velkora.DB(path))
    queries = []
    for sql in QUERIES:
        first, rows = timed(lambda: db.query(sql))
        second, again = timed(lambda: db.query(sql))
        assert [h.slug for h in rows] == [h.slug for h in again]
        queries.append((first, second))
    closed, _ = timed(db.close)
    print(json.dumps({"open": opened, "queries": queries, "close": closed}))


def run(path):
    out = subprocess.run([sys.executable, __file__, "--child", path], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[200000, 1000000])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    for rows in args.rows:
        tmp = tempfile.mkdtemp(prefix="velkora-open-search-", dir=base)
        try:
            dirs = {"without": os.path.join(tmp, "plain"), "search": os.path.join(tmp, "search")}
            for label, path in dirs.items():
                make(path, rows, label == "search")
            best = {}
            for _ in range(args.repeat):
                for label, path in dirs.items():
                    r = run(path)
                    b = best.setdefault(label, r)
                    b["open"] = min(b["open"], r["open"])
                    b["close"] = min(b["close"], r["close"])
                    b["queries"] = [(min(x[0], y[0]), min(x[1], y[1])) for x, y in zip(b["queries"], r["queries"])]
            w, s = best["without"], best["search"]
            print(f"-- {rows:,} rows, best of {args.repeat}")
            print(f"open   without index {w['open'] * 1e3:8.1f} ms   with search index {s['open'] * 1e3:8.1f} ms   "
                  f"with/without {s['open'] / w['open']:5.2f}  <= 1.5")
            print(f"close  without index {w['close'] * 1e3:8.1f} ms   with search index {s['close'] * 1e3:8.1f} ms")
            for sql, (first, second) in zip(QUERIES, s["queries"]):
                print(f"  {sql[sql.index('SEARCH'):]:<32} first {first * 1e3:8.2f} ms   second {second * 1e3:8.2f} ms"
                      f"   first/second {first / second:5.2f}")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
