"""The exact nearest-vector answer without an index is the same by every
route the executor can take to it: a whole collection measured in place, a
candidate list left by a condition that keeps every row, and the full
ordering cut afterwards; in memory and in a directory, with rows that have
no vector, equal distances, scores that overflow to infinity or NaN, and
vectors stored in member order or not."""
import numpy as np
import pytest

from velkora import DB

DIM = 8
OPS = ["<=>", "<->", "<#>"]


def vec(v):
    return "[" + ", ".join(f"{float(x):.1f}" if abs(x) > 1e30 else f"{float(x):.5f}" for x in v) + "]"


def keys(hits):
    return [h.slug for h in hits]


MODEL = {
    "<=>": lambda v, q: 1.0 - (v @ q) / (np.linalg.norm(v) * np.linalg.norm(q)),
    "<->": lambda v, q: float(((v - q) ** 2).sum()),
    "<#>": lambda v, q: -float(v @ q),
}


def assert_ordered(found, vectors, q, op):
    """The rows with ordinary vectors come in the order of numpy's distances
    (within rounding); the rest (no vector, huge components) are passed over."""
    d = [MODEL[op](vectors[key], q) for key in found if key in vectors]
    assert all(a <= b + 1e-4 * (1 + abs(b)) for a, b in zip(d, d[1:])), op


def fill(db, rng, n, layout):
    """Rows 0..n-1 of pts, about a tenth without a vector, some vectors
    repeated, a few huge. The layouts: rows appended in order; rows of
    another collection sharing the field in between; a third deleted and
    put back (member order and store order differ, tombstones stay); the
    vectors assigned afterwards in random order."""
    base = np.round(rng.normal(size=(n, DIM)), 2).astype(np.float32)
    base[rng.integers(0, n, n // 8)] = base[rng.integers(0, n, n // 8)]
    base[rng.integers(0, n, 4)] = np.float32(3e38) * np.sign(rng.normal(size=(4, DIM)))
    no_vector = set(rng.integers(0, n, n // 10).tolist())

    def put(i, with_vector=True):
        if i in no_vector or not with_vector:
            db.execute(f"INSERT INTO pts (_key, n) VALUES ('{i}', {i})")
        else:
            db.execute(f"INSERT INTO pts (_key, n, emb) VALUES ('{i}', {i}, {vec(base[i])})")
        if layout == "interleaved":
            db.execute(f"INSERT INTO other (_key, emb) VALUES ('{i}', {vec(rng.normal(size=DIM))})")

    for i in range(n):
        put(i, layout != "vectors later")
    if layout == "moved":
        moved = rng.permutation(n)[: n // 3]
        for i in moved:
            db.execute(f"DELETE FROM pts WHERE _key = '{i}'")
        for i in moved:
            put(int(i))
    if layout == "vectors later":
        for i in rng.permutation(n):
            if int(i) not in no_vector:
                db.execute(f"UPDATE pts SET emb = {vec(base[i])} WHERE _key = '{i}'")
    return {f"pts/{i}": base[i].astype(np.float64) for i in range(n)
            if i not in no_vector and np.abs(base[i]).max() < 1e30}


@pytest.mark.parametrize("layout", ["appended", "interleaved", "moved", "vectors later"])
@pytest.mark.parametrize("where", ["memory", "directory"])
def test_every_exact_route_gives_one_answer(tmp_path, layout, where):
    rng = np.random.default_rng(len(layout))
    db = DB() if where == "memory" else DB(str(tmp_path / "db"))
    n = 700
    vectors = fill(db, rng, n, layout)
    for q in np.round(rng.normal(size=(3, DIM)), 5).astype(np.float32):
        p = [q.tolist()]
        for k in [1, 10, 300, n + 5]:
            near = keys(db.query(f"SELECT _key FROM pts WHERE VECTOR_NEAR(emb, $1, {k})", p))
            assert near == keys(db.query(f"SELECT _key FROM pts WHERE n >= 0 AND VECTOR_NEAR(emb, $1, {k})", p))
            assert len(near) == len(set(near)) and all(key.startswith("pts/") for key in near)
            assert_ordered(near, vectors, q, "<=>")
            for op in OPS:
                whole = keys(db.query(f"SELECT _key FROM pts ORDER BY emb {op} $1", p))
                assert len(whole) == n
                assert_ordered(whole, vectors, q, op)
                head = keys(db.query(f"SELECT _key FROM pts ORDER BY emb {op} $1 LIMIT {k}", p))
                filtered = keys(db.query(f"SELECT _key FROM pts WHERE n >= 0 ORDER BY emb {op} $1 LIMIT {k}", p))
                assert head == filtered == whole[:k], (op, k)
    db.close()
