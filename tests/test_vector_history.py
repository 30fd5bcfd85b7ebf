"""Vector search whatever the rows went through.

Vectors written again under a key already used (INSERT replacing the row,
UPDATE of the vector, put dropping it and INSERT giving it back) leave no
stored vector unreachable: a graph no larger than the search's beam answers
exactly, and every vector finds its own row first. After histories of
removals, churn, new vectors, many equal vectors and rolled-back
transactions, every measure answers as a graph built afresh over the rows
left (recall@10 of fresh queries and self-hit, against numpy), in memory and
in a directory live, reopened and compacted.

bench/bench_vector_history.py runs the histories larger, as a table.
"""
import os
import pathlib
import subprocess

import numpy as np
import pytest

from velkora import DB

SCHEMA = ("CREATE TABLE t (n INTEGER, emb VECTOR)", "CREATE INDEX ON t USING hnsw (emb)")
# The operator of each measure, and numpy's distance (smaller is nearer).
MEASURES = {
    "<=>": lambda base, q: 1.0 - (base @ q) / (np.linalg.norm(base, axis=1) * np.linalg.norm(q)),
    "<->": lambda base, q: ((base - q) ** 2).sum(axis=1),
    "<#>": lambda base, q: -(base @ q),
}


def make_db(path):
    db = DB(path) if path else DB()
    for sql in SCHEMA:
        db.execute(sql)
    return db


def reopen(db, path, compact):
    if compact:
        db.compact()
    db.close()
    return DB(path)


def hits(db, rows, op, q, k):
    """The share of the k rows `db` answers by `op` that lie within the k-th
    exact distance over `rows` (key -> vector); asserts k distinct rows."""
    keys = list(rows)
    base = np.array([rows[key] for key in keys], dtype=np.float64)
    d = MEASURES[op](base, np.asarray(q, dtype=np.float64))
    k = min(k, len(keys))
    bound = np.sort(d)[k - 1]
    got = [h.slug for h in db.query(f"SELECT _key FROM t ORDER BY emb {op} $1 LIMIT {k}", [list(map(float, q))])]
    assert len(got) == len(set(got)) == k, (op, got)
    near = {keys[i] for i in np.nonzero(d <= bound + 1e-5 * (1.0 + abs(bound)))[0]}
    return sum(g in near for g in got) / k


# ---- vectors written again ----------------------------------------------------------------------

# 26 INSERTs of three numbers, 5 of them writing a key again, with which an
# earlier build lost a row from its graph.
OVERWRITES = [
    ("d0", [1.05, 0.3, 0.11]), ("d1", [0.31, -0.92, -1.07]), ("d2", [0.08, -0.58, 0.37]),
    ("d3", [0.07, -0.79, -2.44]), ("d4", [1.02, 0.11, 0.11]), ("d4", [1.86, 0.48, 1.61]),
    ("d5", [0.23, 0.55, 0.39]), ("d6", [0.47, -0.97, 0.58]), ("d7", [0.02, -0.69, 1.71]),
    ("d8", [0.02, -0.83, 2.03]), ("d9", [1.68, -0.66, 1.84]), ("d20", [0.1, -0.43, 1.18]),
    ("d10", [-0.13, 1.19, -0.17]), ("d11", [-0.12, -2.56, -0.81]), ("d12", [-0.17, 0.37, 0.46]),
    ("d13", [-0.3, -0.18, 1.05]), ("d14", [-1.2, 0.45, -0.47]), ("d6", [2.29, -0.3, 1.07]),
    ("d20", [-0.71, -0.04, -0.35]), ("d15", [-0.02, -0.87, -1.23]), ("d19", [-0.23, -0.7, -0.2]),
    ("d16", [1.48, 1.2, 0.41]), ("d17", [1.72, -0.03, 0.13]), ("d18", [-0.76, -0.39, -0.34]),
    ("d19", [1.02, 1.42, -1.97]), ("d20", [0.04, 0.12, -0.62]),
]


def check_exact(db, rows, queries):
    """Every row's vector finds the row first, by every measure but the dot
    product; a graph no larger than the beam orders every row exactly."""
    for key, v in rows.items():
        for op in ("<=>", "<->"):
            assert hits(db, rows, op, v, 1) == 1.0, (key, op)
    if len(rows) <= 50:
        for q in queries:
            for op in MEASURES:
                for k in (1, 5, len(rows)):
                    assert hits(db, rows, op, q, k) == 1.0, (op, k)
        got = [h.slug for h in db.query(f"SELECT _key FROM t WHERE VECTOR_NEAR(emb, $1, {len(rows)})",
                                        [list(map(float, queries[0]))])]
        assert sorted(got) == sorted(rows)


def writes_again(seed, low, high):
    """`low` to `high` writes of three numbers each, under a fifth fewer keys
    than writes."""
    rng = np.random.default_rng(seed)
    count = int(rng.integers(low, high + 1))
    keys = max(2, count * 4 // 5)
    return [(f"t/{int(rng.integers(0, keys))}", np.round(rng.normal(size=3), 2).tolist()) for _ in range(count)]


def write(db, route, key, v):
    """Stores `v` as row `key`'s vector by `route`."""
    name = key.split("/")[1]
    if route == "update" and db.query(f"SELECT _key FROM t WHERE _key = '{name}'"):
        db.execute(f"UPDATE t SET emb = $1 WHERE _key = '{name}'", [v])
        return
    if route == "put":
        # A put of the row drops its vector; the INSERT gives it one again.
        db.put(key, '{"_collection": "t", "n": 0}')
    db.execute("INSERT INTO t (_key, n, emb) VALUES ($1, 0, $2)", [name, v])


def states(path, writes, route, check):
    """Runs `writes` ((key, vector) pairs) by `route` in memory and in a
    directory, and `check(db, rows)` in memory and in the directory live,
    reopened, and compacted and reopened. The directory's first half goes
    to a graph read back from a compaction."""
    rows = {}
    memory, disk = make_db(None), make_db(path)
    half = len(writes) // 2
    for i, (key, v) in enumerate(writes):
        if i == half:
            disk = reopen(disk, path, True)
        for db in (memory, disk):
            write(db, route, key, v)
        rows[key] = v
    check(memory, rows)
    check(disk, rows)
    disk = reopen(disk, path, False)
    check(disk, rows)
    disk = reopen(disk, path, True)
    check(disk, rows)
    memory.close()
    disk.close()


def test_a_load_that_writes_keys_again_answers_exactly(tmp_path):
    writes = [(f"t/{key}", v) for key, v in OVERWRITES]
    queries = [[1.0, 0.0, 0.0], [-0.3, 0.5, 0.8]]
    states(str(tmp_path / "db"), writes, "insert", lambda db, rows: check_exact(db, rows, queries))


@pytest.mark.parametrize("route", ["insert", "update", "put"])
@pytest.mark.parametrize("seed", range(4))
def test_small_loads_writing_keys_again_find_every_vector(tmp_path, route, seed):
    queries = np.round(np.random.default_rng(seed + 100).normal(size=(2, 3)), 2)
    states(str(tmp_path / "db"), writes_again(seed, 15, 60), route, lambda db, rows: check_exact(db, rows, queries))


# 65 rows written 70 times: the graph an earlier build saved of them holds a
# row no walk reaches.
OLD_WRITES = (0, 70, 120)
OLD_WRITER = f"""
import sys
sys.path.insert(0, sys.argv[2])
from test_vector_history import SCHEMA, writes_again
from velkora import DB
db = DB(sys.argv[1])
for sql in SCHEMA:
    db.execute(sql)
for key, v in writes_again(*{OLD_WRITES}):
    db.execute("INSERT INTO t (_key, n, emb) VALUES ($1, 0, $2)", [key.split("/")[1], v])
db.compact()
db.close()
"""


def test_a_graph_an_earlier_build_saved_after_writing_keys_again(tmp_path):
    """Written and compacted by the build named in VELKORA_OLD_PYTHON (a
    python whose velkora is an earlier build; skipped without it), whose
    saved graph could hold rows no walk reaches: opened here, every row is
    found."""
    old_python = os.environ.get("VELKORA_OLD_PYTHON")
    if not old_python:
        pytest.skip("VELKORA_OLD_PYTHON names no python with an earlier build")
    path = str(tmp_path / "old")
    subprocess.run([old_python, "-c", OLD_WRITER, path, str(pathlib.Path(__file__).parent)], check=True)
    rows = dict(writes_again(*OLD_WRITES))
    db = DB(path)
    check_exact(db, rows, [[1.0, 0.0, 0.0]])
    db.close()


# ---- histories against a fresh build -------------------------------------------------------------

N, DIM, QUERIES, SELVES = 1500, 64, 40, 100


def vectors(rng, n, clustered):
    if not clustered:
        return np.round(rng.normal(size=(n, DIM)), 4)
    centres = np.random.default_rng(7).normal(0.0, 2.0, (40, DIM))
    return np.round(centres[rng.integers(0, 40, n)] + 0.5 * rng.normal(size=(n, DIM)), 4)


def insert(db, keys, vecs):
    for at in range(0, len(keys), 250):
        part = range(at, min(len(keys), at + 250))
        db.execute("INSERT INTO t (_key, n, emb) VALUES " + ", ".join(f"($%d, 0, $%d)" % (2 * j + 1, 2 * j + 2)
                                                                    for j in range(len(part))),
                   [x for i in part for x in (keys[i].split("/")[1], vecs[i].tolist())])


def delete(db, keys):
    for at in range(0, len(keys), 100):
        names = ", ".join(f"'{k.split('/')[1]}'" for k in keys[at:at + 100])
        db.execute(f"DELETE FROM t WHERE _key IN ({names})")


class History:
    """One history run on several databases alike; `rows` is what they hold
    (key -> vector)."""

    def __init__(self, dbs, rng, clustered):
        self.dbs, self.rng, self.clustered = dbs, rng, clustered
        self.rows = {}
        self.next = 0

    def add(self, n, vecs=None):
        vecs = vectors(self.rng, n, self.clustered) if vecs is None else vecs
        keys = [f"t/{self.next + i}" for i in range(n)]
        self.next += n
        for db in self.dbs:
            insert(db, keys, vecs)
        self.rows.update(zip(keys, vecs))

    def remove(self, keys):
        for db in self.dbs:
            delete(db, keys)
        for k in keys:
            del self.rows[k]

    def share(self, fraction):
        keys = list(self.rows)
        return [keys[i] for i in self.rng.permutation(len(keys))[: int(fraction * len(keys))]]

    def run(self, kind):
        if kind == "equal vectors":
            # A tenth of the rows share one vector.
            same = vectors(self.rng, 1, self.clustered)
            self.add(N // 10, np.repeat(same, N // 10, axis=0))
            self.add(N - N // 10)
            self.remove(self.share(0.5))
            return
        self.add(N)
        if kind == "80 % removed":
            self.remove(self.share(0.8))
        elif kind == "a region removed":
            keys = list(self.rows)
            base = np.array([self.rows[k] for k in keys])
            d = ((base - base[0]) ** 2).sum(axis=1)
            self.remove([keys[i] for i in np.argsort(d)[: int(0.8 * len(keys))]])
        elif kind == "churn":
            for _ in range(10):
                self.remove(self.share(0.1))
                self.add(N // 10)
        elif kind == "new vectors":
            for _ in range(10):
                keys = self.share(0.1)
                vecs = vectors(self.rng, len(keys), self.clustered)
                for db in self.dbs:
                    for k, v in zip(keys, vecs):
                        db.execute(f"UPDATE t SET emb = $1 WHERE _key = '{k.split('/')[1]}'", [v.tolist()])
                self.rows.update(zip(keys, vecs))
        elif kind == "rolled back":
            gone = self.share(0.6)
            for db in self.dbs:
                # The delete runs at COMMIT, whose last statement fails: it
                # is undone, the graph's changes with it.
                db.execute("BEGIN")
                delete(db, gone)
                db.execute("INSERT INTO t (_key, n, emb) VALUES ('x', 'not a number', [1])")
                with pytest.raises(OSError):
                    db.execute("COMMIT")
                assert len(db.query("SELECT _key FROM t")) == len(self.rows)
            self.remove(self.share(0.3))


def answers(db, rows, queries, selves):
    """{op: (recall@10 of `queries`, self-hit of the rows `selves`)}."""
    return {op: (np.mean([hits(db, rows, op, q, 10) for q in queries]),
                 np.mean([hits(db, rows, op, rows[k], 1) for k in selves])) for op in MEASURES}


HISTORIES = [("80 % removed", False), ("a region removed", True), ("churn", False), ("new vectors", True),
             ("equal vectors", True), ("rolled back", False)]


@pytest.mark.parametrize("kind,clustered", HISTORIES, ids=[h[0] for h in HISTORIES])
def test_after_a_history_every_measure_answers_as_a_fresh_build(tmp_path, kind, clustered):
    rng = np.random.default_rng(3)
    path = str(tmp_path / "db")
    memory, disk = make_db(None), make_db(path)
    history = History([memory, disk], rng, clustered)
    for db in (memory, disk):
        # The orders by <-> and <#> are kept up from their first query on.
        for op in MEASURES:
            db.query(f"SELECT _key FROM t ORDER BY emb {op} $1 LIMIT 1", [[0.0] * DIM])
    history.run(kind)
    rows = history.rows
    queries = vectors(rng, QUERIES, clustered)
    keys = list(rows)
    selves = [keys[i] for i in rng.permutation(len(keys))[:SELVES]]

    # The graph built afresh over the rows left.
    fresh = DB()
    fresh.execute(SCHEMA[0])
    ordered = sorted(rows, key=lambda k: int(k.split("/")[1]))
    insert(fresh, ordered, np.array([rows[k] for k in ordered]))
    fresh.execute(SCHEMA[1])
    want = answers(fresh, rows, queries, selves)

    got = {"memory": answers(memory, rows, queries, selves), "directory": answers(disk, rows, queries, selves)}
    disk = reopen(disk, path, False)
    got["reopened"] = answers(disk, rows, queries, selves)
    disk = reopen(disk, path, True)
    got["compacted"] = answers(disk, rows, queries, selves)
    for db in (memory, disk, fresh):
        db.close()
    for state, by_op in got.items():
        for op, (recall, self_hit) in by_op.items():
            fresh_recall, fresh_self = want[op]
            assert recall >= fresh_recall - 0.03 and self_hit >= fresh_self - 0.03, (
                state, op, recall, fresh_recall, self_hit, fresh_self)
