"""Single-row writes to a collection with one text index, against SQLite's
FTS5 (trigram and unicode61 tokenizers) on the same documents, side by side.

For each size and each index kind (gin, gist, bm25, search, and none for
reference) a velkora database (in memory, or in a directory with --dir)
gets one collection `u` of short documents {_key, bio, n}, loaded by multi-row
INSERTs before the index is declared. Then, one statement at a time through
DB.execute:

  insert   INSERT INTO u (_key, bio, n) VALUES (new key, new text, 0)
  update   UPDATE u SET bio = <new text> WHERE _key = <existing key>
  other    UPDATE u SET n = {i + 1} WHERE _key = <existing key>  (not the indexed member)
  remove   DB.remove('u/<existing key>')
  delete   DELETE FROM u WHERE _key = <existing key>

FTS5 gets a virtual table (bio) in an in-memory SQLite database (a file with
--dir), keyed by rowid, loaded in one transaction, and the same writes in
autocommit: INSERT with a new rowid, UPDATE bio by rowid, DELETE by rowid
(for both remove and delete; it has no member outside the text, so `other`
is not timed there).

Printed per size: the mean time of one write in ms (and the slowest one),
and FTS5's time over velkora's (the speed of velkora relative to FTS5: above
1 is faster). Writes are timed one by one; the mean covers every write, so
the occasional folding of the keyword index's change set is in it. One
untimed INSERT goes first (its time is printed): the first write after a
declaration.

    python bench/bench_text_upkeep.py [--sizes 10000 100000 1000000] [--writes 300] [--dir]
"""
import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import time

import velkora

KINDS = ("none", "gin", "gist", "bm25", "search")
OPS = ("insert", "update", "other", "remove", "delete")
SYLLABLES = ("ka", "lo", "mi", "ren", "to", "sa", "vel", "dor", "qu", "is", "nar", "pe", "tul", "ex", "bri", "on")



def time_writes(plans, writes):
    """Mean and longest time in ms of `writes` calls of each plan, in OPS order."""
    out = {}
    for op in OPS:
        if op not in plans:
            continue
        times = []
        for i in range(writes):
            t = time.perf_counter()
            plans[op](i)
            times.append(time.perf_counter() - t)
        out[op] = (statistics.fmean(times) * 1e3, max(times) * 1e3)
    return out

def vocabulary(n, rng):
    words = set()
    while len(words) < n:
        words.add("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4))))
    return sorted(words)


class Texts:
    def __init__(self, seed=7):
        self.rng = random.Random(seed)
        self.words = vocabulary(20000, self.rng)

    def text(self):
        return " ".join(self.rng.choice(self.words) for _ in range(self.rng.randint(6, 14)))


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


def load_velkora(db, n, texts):
    chunk = 20000
    for lo in range(0, n, chunk):
        rows = ",".join(f"('k{i}', {sql_text(texts[i])}, 0)" for i in range(lo, min(n, lo + chunk)))
        db.execute("INSERT INTO u (_key, bio, n) VALUES " + rows)


def velkora_writes(db, n, writes, gen, rng):
    """Mean and slowest ms per op; keys touched are distinct per op."""
    picks = rng.sample(range(n), 4 * writes)
    plans = {
        "insert": lambda i: db.execute(f"INSERT INTO u (_key, bio, n) VALUES ('new{i}', {sql_text(gen.text())}, 0)"),
        "update": lambda i: db.execute(f"UPDATE u SET bio = {sql_text(gen.text())} WHERE _key = 'k{picks[i]}'"),
        "other": lambda i: db.execute(f"UPDATE u SET n = {i + 1} WHERE _key = 'k{picks[writes + i]}'"),
        "remove": lambda i: db.remove(f"u/k{picks[2 * writes + i]}"),
        "delete": lambda i: db.execute(f"DELETE FROM u WHERE _key = 'k{picks[3 * writes + i]}'"),
    }
    return time_writes(plans, writes)


def run_velkora(kind, n, texts, writes, directory):
    with tempfile.TemporaryDirectory() as d:
        db = velkora.DB(os.path.join(d, "db")) if directory else velkora.DB()
        db.execute("CREATE TABLE u (bio TEXT, n INTEGER)")
        load_velkora(db, n, texts)
        if kind != "none":
            db.execute(f"CREATE INDEX ON u USING {kind} (bio)")
        # Untimed: the first write after the declaration.
        t = time.perf_counter()
        db.execute(f"INSERT INTO u (_key, bio, n) VALUES ('first', {sql_text(texts[0])}, 0)")
        first = (time.perf_counter() - t) * 1e3
        res = velkora_writes(db, n, writes, Texts(seed=99), random.Random(5))
        res["first"] = first
        db.close()
    return res


def run_fts5(tokenizer, n, texts, writes, directory):
    with tempfile.TemporaryDirectory() as d:
        con = sqlite3.connect(os.path.join(d, "fts.db") if directory else ":memory:", isolation_level=None)
        con.execute(f"CREATE VIRTUAL TABLE u USING fts5(bio, tokenize='{tokenizer}')")
        con.execute("BEGIN")
        con.executemany("INSERT INTO u (rowid, bio) VALUES (?, ?)", ((i + 1, t) for i, t in enumerate(texts[:n])))
        con.execute("COMMIT")
        gen = Texts(seed=99)
        rng = random.Random(5)
        picks = rng.sample(range(1, n + 1), 4 * writes)
        plans = {
            "insert": lambda i: con.execute("INSERT INTO u (rowid, bio) VALUES (?, ?)", (n + 1 + i, gen.text())),
            "update": lambda i: con.execute("UPDATE u SET bio = ? WHERE rowid = ?", (gen.text(), picks[i])),
            "remove": lambda i: con.execute("DELETE FROM u WHERE rowid = ?", (picks[2 * writes + i],)),
            "delete": lambda i: con.execute("DELETE FROM u WHERE rowid = ?", (picks[3 * writes + i],)),
        }
        out = time_writes(plans, writes)
        con.close()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000, 1000000])
    ap.add_argument("--writes", type=int, default=300, help="writes timed per operation")
    ap.add_argument("--kinds", nargs="+", default=list(KINDS), choices=KINDS)
    ap.add_argument("--dir", action="store_true", help="directory databases and an SQLite file")
    args = ap.parse_args()

    gen = Texts()
    texts = [gen.text() for _ in range(max(args.sizes))]
    means = {}
    for n in args.sizes:
        writes = min(args.writes, n // 5)
        fts = {tok: run_fts5(tok, n, texts, writes, args.dir) for tok in ("trigram", "unicode61")}
        print(f"\n{n} rows, {writes} writes per operation, ms per write: mean (slowest)")
        print(f"{'':16s}" + "".join(f"{op:>20s}" for op in OPS))
        for tok, res in fts.items():
            print(f"{'fts5 ' + tok:16s}" + "".join(
                f"{res[op][0]:11.4f} ({res[op][1]:6.2f})" if op in res else f"{'-':>20s}" for op in OPS))
        for kind in args.kinds:
            t = time.perf_counter()
            res = run_velkora(kind, n, texts, writes, args.dir)
            means[(kind, n)] = res
            print(f"{'velkora ' + kind:16s}" + "".join(f"{res[op][0]:11.4f} ({res[op][1]:6.2f})" for op in OPS)
                  + f"   [first write {res['first']:.1f} ms; {time.perf_counter() - t:.0f} s]", flush=True)
        # FTS5 time over velkora time: velkora's speed relative to FTS5.
        for tok in fts:
            line = f"{'fts5 ' + tok + '/v':16s}"
            for op in OPS:
                if op not in fts[tok]:
                    line += f"{'-':>20s}"
                    continue
                worst = min(fts[tok][op][0] / means[(k, n)][op][0] for k in args.kinds if k != "none")
                line += f"{worst:20.2f}"
            print(line + "   (least over the indexed kinds)")
    if len(args.sizes) > 1:
        lo, hi = min(args.sizes), max(args.sizes)
        print(f"\nmean at {hi} rows over mean at {lo} rows")
        for kind in args.kinds:
            print(f"{kind:16s}" + "".join(f"{means[(kind, hi)][op][0] / means[(kind, lo)][op][0]:20.2f}" for op in OPS))


if __name__ == "__main__":
    main()
