"""Vector search after most of a member's vectors were taken away, against
numpy's exact answer over the vectors that remain.

One route takes the vectors away: DELETE, UPDATE ... SET emb = NULL, the row
replaced by one without a vector (INSERT of its key), the vector replaced by
another (UPDATE to a new vector: the row stays, its old vector goes), or
remove(). Steps take 20, 50 and 80 % of the rows, a few rows per statement.
After each step every measure the index answers (<=> cosine, <-> L2, <#> dot
product) is asked:
  - recall@1: each remaining row's own vector (a sample of them), the top row
    held against numpy's nearest (for <=> and <-> the row itself);
  - recall@10: fresh query vectors, the ten rows against numpy's ten.
Both count a row at numpy's k-th distance (within rounding) as found.
Every database answers: in memory; a directory live (its graph, after the
first step, read back from the compaction before); the same directory
compacted and reopened (the graph the compaction saved); and another
directory reopened with the step in its log (a graph built again).
The orders by <-> and <#> are asked once before the first step, so that
the graphs they walk are kept up through the removals too.

Used by tests/test_vector_removal.py (a few hundred rows) and by
scripts/vector_removal_recall.py (larger runs).
"""
import numpy as np

from velkora import DB

K = 10
ROUTES = ("delete", "null", "replace", "move", "remove")
SHARES = (0.2, 0.5, 0.8)
# The operator of each measure, and numpy's distance (smaller is nearer).
MEASURES = {
    "cosine": ("<=>", lambda base, q: 1.0 - (base @ q) / (np.linalg.norm(base, axis=1) * np.linalg.norm(q))),
    "l2": ("<->", lambda base, q: ((base - q) ** 2).sum(axis=1)),
    "dot": ("<#>", lambda base, q: -(base @ q)),
}
STATES = ("memory", "directory", "compacted and reopened", "reopened")
SCHEMA = ("CREATE TABLE t (n INTEGER, emb VECTOR)", "CREATE INDEX ON t USING hnsw (emb)")


def clustered(n, seed, dim, clusters=20):
    """Points around `clusters` centres, five decimals (SQL literals carry no
    exponent)."""
    centres = np.random.default_rng(1).normal(0.0, 2.0, (clusters, dim))
    rng = np.random.default_rng(seed)
    return np.round(centres[rng.integers(0, clusters, n)] + rng.normal(0.0, 1.0, (n, dim)), 5).astype(np.float32)


def lit(v):
    return "[" + ", ".join(f"{float(x):.5f}" for x in v) + "]"


def recalls(db, rows, queries, picked=None):
    """{measure: (recall@1, recall@10)} of `db` against numpy over `rows`
    (key -> vector): recall@1 of the vectors of the rows at the positions
    `picked` (all rows without it), recall@10 of `queries`."""
    keys = list(rows)
    base = np.array([rows[k] for k in keys], dtype=np.float64)
    picked = range(len(keys)) if picked is None else picked
    out = {}
    for name, (op, dist) in MEASURES.items():
        sql = f"SELECT _key FROM t ORDER BY emb {op} $1 LIMIT " + "{k}"

        def hits(q, k):
            d = dist(base, q.astype(np.float64))
            bound = np.sort(d)[min(k, len(d)) - 1]
            got = [h.slug for h in db.query(sql.format(k=k), [q.tolist()])]
            assert len(got) == len(set(got)) == min(k, len(keys)), (name, got)
            near = {keys[i] for i in np.nonzero(d <= bound + 1e-5 * (1.0 + abs(bound)))[0]}
            return sum(g in near for g in got) / min(k, len(keys))

        one = np.mean([hits(base[i].astype(np.float32), 1) for i in picked])
        ten = np.mean([hits(q, K) for q in queries])
        out[name] = (float(one), float(ten))
    return out


def warm(db, q):
    """Asks each measure once: the graphs the orders by <-> and <#> walk are
    built, and kept up from then on."""
    for op, _ in MEASURES.values():
        db.query(f"SELECT _key FROM t ORDER BY emb {op} {lit(q)} LIMIT 1")


def fill(db, base):
    """The table, its index and a row per vector of `base` (key and n its
    position)."""
    for sql in SCHEMA:
        db.execute(sql)
    for at in range(0, len(base), 100):
        db.execute("INSERT INTO t (_key, n, emb) VALUES " + ", ".join(
            f"('{i}', {i}, {lit(base[i])})" for i in range(at, min(len(base), at + 100))))


class Removal:
    """One route's run: the model (key -> remaining vector) and the four
    databases."""

    def __init__(self, route, tmp, n=300, dim=16, seed=1, samples=100, queries=30, per_statement=7):
        self.route, self.tmp, self.n, self.dim = route, tmp, n, dim
        self.samples, self.per_statement = samples, per_statement
        self.rng = np.random.default_rng(seed)
        base = clustered(n, seed, dim)
        self.rows = {f"t/{i}": base[i] for i in range(n)}
        self.queries = clustered(queries, seed + 1000, dim)
        self.fresh = clustered(n, seed + 2000, dim)  # the vectors `move` gives
        self.order = [f"t/{i}" for i in self.rng.permutation(n)]
        self.taken = 0
        self.dbs = {"memory": DB(), "directory": DB(str(tmp / "live")), "reopened": DB(str(tmp / "logged"))}
        for db in self.dbs.values():
            fill(db, base)
            warm(db, self.queries[0])
        # The graph the live directory goes on from is one read back.
        self.dbs["directory"] = self.compact_and_reopen("directory", "live")

    def compact_and_reopen(self, name, folder):
        self.dbs[name].compact()
        self.dbs[name].close()
        return DB(str(self.tmp / folder))

    # ---- removal ------------------------------------------------------------------
    def statements(self, keys):
        """The route's statements for `keys`; None: remove() of each."""
        names = ", ".join(f"'{k.split('/')[1]}'" for k in keys)
        if self.route == "delete":
            return [f"DELETE FROM t WHERE _key IN ({names})"]
        if self.route == "null":
            return [f"UPDATE t SET emb = NULL WHERE _key IN ({names})"]
        if self.route == "replace":
            return ["INSERT INTO t (_key, n) VALUES " + ", ".join(f"('{k.split('/')[1]}', -1)" for k in keys)]
        if self.route == "move":
            return [f"UPDATE t SET emb = {lit(self.fresh[int(k.split('/')[1])])} WHERE _key = '{k.split('/')[1]}'"
                    for k in keys]
        return [None]

    def take(self, share):
        """Takes the vectors of rows up to `share` of all."""
        upto = int(share * self.n)
        keys = self.order[self.taken:upto]
        self.taken = upto
        for at in range(0, len(keys), self.per_statement):
            chunk = keys[at:at + self.per_statement]
            for db in self.dbs.values():
                for sql in self.statements(chunk):
                    if sql is None:
                        for k in chunk:
                            db.remove(k)
                    else:
                        db.execute(sql)
        for k in keys:
            if self.route == "move":
                self.rows[k] = self.fresh[int(k.split("/")[1])]
            else:
                del self.rows[k]

    # ---- measuring ----------------------------------------------------------------
    def recalls(self, db):
        picked = self.rng.choice(len(self.rows), min(self.samples, len(self.rows)), replace=False)
        return recalls(db, self.rows, self.queries, picked)

    def step(self, share):
        """Takes the rows up to `share` and measures every database:
        {state: {measure: (recall@1, recall@10)}}."""
        self.take(share)
        got = {"memory": self.recalls(self.dbs["memory"]), "directory": self.recalls(self.dbs["directory"])}
        self.dbs["directory"] = self.compact_and_reopen("directory", "live")
        got["compacted and reopened"] = self.recalls(self.dbs["directory"])
        self.dbs["reopened"].close()
        self.dbs["reopened"] = DB(str(self.tmp / "logged"))
        got["reopened"] = self.recalls(self.dbs["reopened"])
        # The next step's removals reach the graphs of every measure.
        for db in self.dbs.values():
            warm(db, self.queries[0])
        return got

    def close(self):
        for db in self.dbs.values():
            db.close()
