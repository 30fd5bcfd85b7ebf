"""Vector search after histories of writes, against numpy's exact search, a
graph built afresh over the same rows, and hnswlib: a table.

  PYTHONPATH=build/rel python3 bench/bench_vector_history.py [--n 6000]
      [--dims 8 16 32 64 128] [--kinds gaussian clustered] [--histories ...]
      [--queries 200] [--selves 300] [--velkora-only]

For each kind of vectors (Gaussian; 40 clusters, as embeddings group) and
dimension, each history runs on a table with an HNSW index in memory and in
a directory (its graph read back from a compaction before the history):
  - random, region, oldest, newest: DELETE of 20, 50, 80 and 95 % of the
    rows, at random, the rows nearest one row, the oldest or the newest
    first, a hundred rows per statement;
  - churn: 30 rounds of 10 % deleted and as many new rows inserted;
  - moved: 30 rounds of 10 % of the rows given new vectors (UPDATE, one
    row per statement);
  - rewritten: 30 rounds of 10 % of the rows written again with new
    vectors (INSERT of their keys, a hundred per statement);
  - equal: a tenth of the rows share one vector; then half the rows deleted;
  - rolled back: 60 % of the rows deleted in a transaction whose COMMIT
    fails, 30 % in one rolled back; then 30 % deleted.
At each point every measure (<=> cosine, <-> L2, <#> dot product) is asked,
with the query step's beam, in each state: memory, the directory live, the
directory reopened (its log replayed), compacted and reopened. Columns per
measure: recall@1 and recall@10 of fresh queries and self-hit (each row's own
vector at LIMIT 1), against numpy over the rows left (a row at the k-th
distance counts). Each point also gives the same of a graph built afresh
(CREATE INDEX over the rows left) and of hnswlib over them (spaces cosine,
l2 and ip, M 16, ef_construction 200, ef as the query step's beam: 50, and
100 by the dot product). A state more than 0.02 below the fresh build is
marked; the closing lines count the marks and the hnswlib rows ours falls
below.
"""
import argparse
import os
import sys
import tempfile
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

import peers  # noqa: E402
from velkora import DB  # noqa: E402

PEERS = {"hnswlib": "requirements-vector.txt"}

SCHEMA = ("CREATE TABLE t (n INTEGER, emb VECTOR)", "CREATE INDEX ON t USING hnsw (emb)")
# Operator, hnswlib space, the query step's beam, numpy distance (smaller is nearer).
MEASURES = {
    "cos": ("<=>", "cosine", 50, lambda b, q: 1.0 - (b @ q) / (np.linalg.norm(b, axis=1) * np.linalg.norm(q))),
    "l2": ("<->", "l2", 50, lambda b, q: ((b - q) ** 2).sum(axis=1)),
    "dot": ("<#>", "ip", 100, lambda b, q: -(b @ q)),
}
SHARES = (0.2, 0.5, 0.8, 0.95)
HISTORIES = ("random", "region", "oldest", "newest", "churn", "moved", "rewritten", "equal", "rolled back")
GOAL = 0.02


def vectors(rng, n, dim, kind):
    if kind == "gaussian":
        return np.round(rng.normal(size=(n, dim)), 4).astype(np.float32)
    centres = np.random.default_rng(7).normal(0.0, 1.0, (40, dim))
    return np.round(centres[rng.integers(0, 40, n)] + 0.7 * rng.normal(size=(n, dim)), 4).astype(np.float32)


def insert(db, keys, vecs, per=200):
    for at in range(0, len(keys), per):
        part = range(at, min(len(keys), at + per))
        db.execute("INSERT INTO t (_key, n, emb) VALUES " + ", ".join(
            f"(${2 * j + 1}, {keys[i]}, ${2 * j + 2})" for j, i in enumerate(part)),
            [x for i in part for x in (str(keys[i]), vecs[i].tolist())])


def delete(db, keys, per=100):
    for at in range(0, len(keys), per):
        db.execute(f"DELETE FROM t WHERE n IN ({', '.join(map(str, keys[at:at + per]))})")


class Run:
    """One history on a database in memory and one in a directory; `rows`
    is what both hold (key -> vector)."""

    def __init__(self, tmp, n, dim, kind, seed):
        self.tmp, self.n, self.dim, self.kind = tmp, n, dim, kind
        self.rng = np.random.default_rng(seed)
        self.rows = {}
        self.next = 0
        self.memory = DB()
        self.disk = DB(os.path.join(tmp, "db"))
        for db in (self.memory, self.disk):
            for sql in SCHEMA:
                db.execute(sql)

    @property
    def dbs(self):
        return (self.memory, self.disk)

    def add(self, count, vecs=None):
        vecs = vectors(self.rng, count, self.dim, self.kind) if vecs is None else vecs
        keys = list(range(self.next, self.next + count))
        self.next += count
        for db in self.dbs:
            insert(db, keys, vecs)
        self.rows.update(zip(keys, vecs))

    def remove(self, keys):
        for db in self.dbs:
            delete(db, keys)
        for k in keys:
            del self.rows[k]

    def start(self, vecs=None):
        """The rows, then the directory's graph read back from a compaction,
        and every measure asked once, so that the graphs the orders by <->
        and <#> walk are kept up from then on."""
        self.add(self.n, vecs)
        self.disk = self.reopen(compact=True)
        for db in self.dbs:
            for op, _, _, _ in MEASURES.values():
                db.query(f"SELECT _key FROM t ORDER BY emb {op} $1 LIMIT 1", [[0.0] * self.dim])

    def reopen(self, compact):
        if compact:
            self.disk.compact()
        self.disk.close()
        return DB(os.path.join(self.tmp, "db"))

    def random_keys(self, share):
        keys = list(self.rows)
        return [keys[i] for i in self.rng.permutation(len(keys))[:int(round(share * len(keys)))]]

    def close(self):
        for db in self.dbs:
            db.close()


def steps(run, history):
    """Runs `history` on `run`, yielding a label at each point to measure."""
    if history in ("random", "region", "oldest", "newest"):
        run.start()
        keys = list(run.rows)
        if history == "random":
            keys = [keys[i] for i in run.rng.permutation(len(keys))]
        elif history == "region":
            base = np.array([run.rows[k] for k in keys], dtype=np.float64)
            keys = [keys[i] for i in np.argsort(((base - base[0]) ** 2).sum(axis=1))]
        elif history == "newest":
            keys = keys[::-1]
        done = 0
        for share in SHARES:
            upto = int(share * len(keys))
            run.remove(keys[done:upto])
            done = upto
            yield f"{share:.0%}"
    elif history in ("churn", "moved", "rewritten"):
        run.start()
        for _ in range(30):
            keys = run.random_keys(0.1)
            if history == "churn":
                run.remove(keys)
                run.add(len(keys))
                continue
            vecs = vectors(run.rng, len(keys), run.dim, run.kind)
            for db in run.dbs:
                if history == "moved":
                    for k, v in zip(keys, vecs):
                        db.execute(f"UPDATE t SET emb = $1 WHERE n = {k}", [v.tolist()])
                else:
                    insert(db, keys, vecs, per=100)
            run.rows.update(zip(keys, vecs))
        yield "30 rounds"
    elif history == "equal":
        same = vectors(run.rng, 1, run.dim, run.kind)
        vecs = vectors(run.rng, run.n, run.dim, run.kind)
        vecs[run.rng.permutation(run.n)[:run.n // 10]] = same
        run.start(vecs)
        yield "a tenth equal"
        run.remove(run.random_keys(0.5))
        yield "half deleted"
    elif history == "rolled back":
        run.start()
        for db in run.dbs:
            # The deletes run at COMMIT, whose last statement fails: they are
            # undone, the graph's changes with them.
            db.execute("BEGIN")
            delete(db, run.random_keys(0.6))
            db.execute("INSERT INTO t (_key, n, emb) VALUES ('x', 'not a number', [1])")
            try:
                db.execute("COMMIT")
            except OSError:
                pass
            db.execute("BEGIN")
            delete(db, run.random_keys(0.3))
            db.execute("ROLLBACK")
        yield "undone"
        run.remove(run.random_keys(0.3))
        yield "30 % deleted"


def measured(ask, rows, queries, selves, name):
    """(recall@1, recall@10, self-hit) of `ask(q, k)` (ids, nearest first)
    against numpy over `rows`."""
    keys = np.array(list(rows))
    base = np.array([rows[k] for k in keys], dtype=np.float64)
    dist = MEASURES[name][3]
    position = {k: i for i, k in enumerate(keys)}

    def within(got, d, k):
        k = min(k, len(keys))
        bound = np.partition(d, k - 1)[k - 1]
        bound += 1e-5 * (1.0 + abs(bound))
        return sum(d[position[g]] <= bound for g in got[:k]) / k

    one = ten = own = 0.0
    for q in queries:
        d = dist(base, q.astype(np.float64))
        got = ask(q, 10)
        one += within(got, d, 1)
        ten += within(got, d, 10)
    for k in selves:
        v = rows[k]
        own += within(ask(v, 1), dist(base, v.astype(np.float64)), 1)
    return one / len(queries), ten / len(queries), own / len(selves)


def velkora_ask(db, name):
    op = MEASURES[name][0]

    def ask(q, k):
        return [int(h.slug.split("/")[1]) for h in db.query(f"SELECT _key FROM t ORDER BY emb {op} $1 LIMIT {k}",
                                                           [q.tolist()])]
    return ask


def fresh_db(rows, dim):
    db = DB()
    db.execute(SCHEMA[0])
    keys = sorted(rows)
    insert(db, keys, np.array([rows[k] for k in keys]))
    db.execute(SCHEMA[1])
    return db


def hnswlib_asks(rows, dim):
    import hnswlib

    keys = np.array(sorted(rows))
    base = np.array([rows[k] for k in keys])
    asks = {}
    for name, (_, space, ef, _) in MEASURES.items():
        index = hnswlib.Index(space=space, dim=dim)
        index.init_index(max_elements=len(keys), ef_construction=200, M=16)
        index.set_num_threads(1)
        index.add_items(base, keys)
        index.set_ef(ef)

        def ask(q, k, index=index):
            return list(index.knn_query(q, k=min(k, len(keys)), num_threads=1)[0][0])
        asks[name] = ask
    return asks


def point(run, queries, selves_count, with_peers):
    """{state: {measure: (recall@1, recall@10, self-hit)}} at this point;
    the directory ends compacted and reopened."""
    rows = run.rows
    keys = list(rows)
    selves = [keys[i] for i in run.rng.permutation(len(keys))[:selves_count]]

    def all_measures(asks):
        return {name: measured(asks[name], rows, queries, selves, name) for name in MEASURES}

    out = {"memory": all_measures({m: velkora_ask(run.memory, m) for m in MEASURES}),
           "live": all_measures({m: velkora_ask(run.disk, m) for m in MEASURES})}
    run.disk = run.reopen(compact=False)
    out["reopened"] = all_measures({m: velkora_ask(run.disk, m) for m in MEASURES})
    run.disk = run.reopen(compact=True)
    out["compacted"] = all_measures({m: velkora_ask(run.disk, m) for m in MEASURES})
    fresh = fresh_db(rows, run.dim)
    out["fresh"] = all_measures({m: velkora_ask(fresh, m) for m in MEASURES})
    fresh.close()
    if with_peers:
        out["hnswlib"] = all_measures(hnswlib_asks(rows, run.dim))
    return out


def cells(r):
    return "  ".join(f"{one:.3f} {ten:.3f} {own:.3f}" for one, ten, own in r.values())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=6000, help="rows each history starts with")
    ap.add_argument("--dims", type=int, nargs="+", default=[8, 16, 32, 64, 128])
    ap.add_argument("--kinds", nargs="+", choices=["gaussian", "clustered"], default=["gaussian", "clustered"])
    ap.add_argument("--histories", nargs="+", choices=HISTORIES, default=list(HISTORIES))
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--selves", type=int, default=300, help="rows asked for with their own vector")
    ap.add_argument("--seed", type=int, default=1)
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_peers = peers.wanted(PEERS, args.velkora_only)

    print(f"{args.n} rows; per measure ({', '.join(MEASURES)}): recall@1 recall@10 self-hit; "
          f"* more than {GOAL} below the fresh build")
    marks = below_peer = cells_seen = 0
    for kind in args.kinds:
        for dim in args.dims:
            for history in args.histories:
                started = time.time()
                with tempfile.TemporaryDirectory() as tmp:
                    run = Run(tmp, args.n, dim, kind, args.seed)
                    queries = vectors(np.random.default_rng(args.seed + 1000), args.queries, dim, kind)
                    try:
                        for label in steps(run, history):
                            got = point(run, queries, args.selves, with_peers)
                            fresh = got["fresh"]
                            for state, r in got.items():
                                mark = ""
                                if state in ("memory", "live", "reopened", "compacted"):
                                    cells_seen += 1
                                    worse = [f"{m} {['r@1', 'r@10', 'self'][i]}" for m in r for i in range(3)
                                             if r[m][i] < fresh[m][i] - GOAL]
                                    if worse:
                                        marks += 1
                                        mark = "  * " + ", ".join(worse)
                                    if "hnswlib" in got and any(r[m][1] < got["hnswlib"][m][1] - GOAL for m in r):
                                        below_peer += 1
                                print(f"{kind:9} {dim:4} {history:11} {label:13} {state:9}  {cells(r)}{mark}",
                                      flush=True)
                    finally:
                        run.close()
                print(f"{kind} {dim} {history}: {time.time() - started:.0f} s", flush=True)
    print(f"{marks} of {cells_seen} states more than {GOAL} below the fresh build by some measure")
    if with_peers:
        print(f"{below_peer} of {cells_seen} states more than {GOAL} below hnswlib's recall@10 by some measure")


if __name__ == "__main__":
    sys.exit(main())
