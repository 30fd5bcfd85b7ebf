"""VECTOR_NEAR AND-ed with other conditions keeps the k nearest of the rows
that pass all of them, whatever order the terms are written in: on SELECT,
COUNT, ORDER BY / LIMIT, UPDATE and DELETE, with and without an HNSW index,
in memory and in a directory (live and reopened). Checked against numpy."""
import itertools
import json
import math

import numpy as np
import pytest

from velkora import DB

DIM = 8
K = 10


def lit(v):
    return "[" + ", ".join(f"{float(x):.5f}" for x in v) + "]"


def keys(hits):
    return [h.slug.split("/", 1)[1] for h in hits]


def plan_steps(db, sql):
    return [json.loads(r.payload)["step"] for r in db.explain(sql)]


def graph_answers(db, sql):
    return any(json.loads(r.payload).get("index") == "hnsw" for r in db.explain(sql))


def fill_ten(db):
    """Ten unit vectors fanning out from [1, 0]; c = 0 on the six nearest."""
    for i in range(10):
        a = i * 0.15
        db.execute(f"INSERT INTO t (_key, e, c) VALUES ('k{i}', [{math.cos(a)}, {math.sin(a)}], {int(i >= 6)})")


@pytest.fixture
def ten_rows():
    db = DB()
    fill_ten(db)
    return db


def test_the_written_order_of_and_terms_does_not_matter(ten_rows):
    db = ten_rows
    near = "VECTOR_NEAR(e, [1, 0], 3)"
    cases = [
        # (the other terms, the rows expected)
        (["c = 1"], ["k6", "k7", "k8"]),
        (["c = 1", "_key != 'k7'"], ["k6", "k8", "k9"]),
        (["_key = 'k9'"], ["k9"]),
        (["c IN (1)", "NOT c = 0"], ["k6", "k7", "k8"]),
        (["(c = 0 OR _key = 'k9')", "NOT _key IN ('k0', 'k1', 'k2', 'k3')"], ["k4", "k5", "k9"]),
    ]
    for others, want in cases:
        for terms in itertools.permutations(others + [near]):
            where = " AND ".join(terms)
            assert keys(db.query(f"SELECT _key FROM t WHERE {where}")) == want, where
            assert keys(db.query(f"SELECT _key FROM ALL WHERE {where}")) == want, where
            (count,) = db.query(f"SELECT COUNT(*) FROM t WHERE {where}")
            assert json.loads(count.payload) == {"count": len(want)}, where
            paged = keys(db.query(f"SELECT _key FROM t WHERE {where} ORDER BY _key DESC LIMIT 2"))
            assert paged == sorted(want, reverse=True)[:2], where
            bound = where.replace("[1, 0]", "$1")
            assert keys(db.query(f"SELECT _key FROM t WHERE {bound}", [[1, 0]])) == want, where
            # The planner runs the vector step after every other condition.
            steps = plan_steps(db, f"SELECT _key FROM t WHERE {where}")
            assert steps.index("Vector Scan") == len(steps) - 2, (where, steps)


@pytest.mark.parametrize("where", ["memory", "physical log", "logical log"])
def test_update_and_delete_take_the_rows_select_gives(tmp_path, where):
    path = None if where == "memory" else str(tmp_path / "d")
    db = DB(path)
    if where == "logical log":
        db.execute("SET WAL_MODE = logical")
    fill_ten(db)
    assert db.execute("UPDATE t SET hit = 1 WHERE VECTOR_NEAR(e, [1, 0], 2) AND c = 1") == 2
    assert keys(db.query("SELECT _key FROM t WHERE hit = 1")) == ["k6", "k7"]
    assert db.execute("DELETE FROM t WHERE VECTOR_NEAR(e, [1, 0], 1) AND hit = 1") == 1
    assert keys(db.query("SELECT _key FROM t WHERE hit = 1")) == ["k7"]
    if path:
        # The logged statements replay to the same rows.
        db.close()
        db = DB(path)
        assert keys(db.query("SELECT _key FROM t WHERE hit = 1")) == ["k7"]
        assert len(db.query("SELECT _key FROM t")) == 9
    db.close()


def test_two_vector_terms_keep_the_rows_both_choose(ten_rows):
    db = ten_rows
    a, b = "VECTOR_NEAR(e, [1, 0], 8)", "VECTOR_NEAR(e, [0, 1], 4)"
    # Of the rows with c = 1 (k6..k9), each term keeps its k nearest; the
    # rows both keep come in the first-written term's order.
    assert keys(db.query(f"SELECT _key FROM t WHERE {a} AND {b} AND c = 1")) == ["k6", "k7", "k8", "k9"]
    assert keys(db.query(f"SELECT _key FROM t WHERE c = 0 AND {b} AND {a}")) == ["k5", "k4", "k3", "k2"]
    narrow = "VECTOR_NEAR(e, [1, 0], 2)"
    for terms in itertools.permutations([narrow, b, "c = 0"]):
        assert keys(db.query("SELECT _key FROM t WHERE " + " AND ".join(terms))) == [], terms
    for terms in itertools.permutations([narrow, b, "c = 1"]):
        assert sorted(keys(db.query("SELECT _key FROM t WHERE " + " AND ".join(terms)))) == ["k6", "k7"], terms
    assert db.execute(f"UPDATE t SET both = 1 WHERE c = 0 AND {b} AND {narrow}") == 0


def clustered(n, seed, clusters=12):
    centres = np.random.default_rng(3).normal(0.0, 3.0, (clusters, DIM))
    rng = np.random.default_rng(seed)
    return np.round(centres[rng.integers(0, clusters, n)] + rng.normal(0.0, 1.0, (n, DIM)), 5).astype(np.float32)


def random_filters(rng, n):
    """(SQL, numpy test over (c, r)) for filters from nearly everything to a
    few rows; some of two terms."""
    c0 = int(rng.integers(0, 20))
    cut = int(rng.integers(0, n))
    return [
        (f"c != {c0}", lambda c, r: c != c0),
        (f"r >= {n // 4}", lambda c, r: r >= n // 4),
        (f"c < 10 AND r < {cut}", lambda c, r: (c < 10) & (r < cut)),
        (f"c IN ({c0}, {(c0 + 7) % 20})", lambda c, r: (c == c0) | (c == (c0 + 7) % 20)),
        (f"(c = {c0} OR r < 40) AND NOT r BETWEEN 0 AND 9", lambda c, r: ((c == c0) | (r < 40)) & ~(r <= 9)),
        (f"r < {n // 300}", lambda c, r: r < n // 300),
    ]


@pytest.mark.parametrize("where", ["memory", "directory"])
def test_filtered_nearest_against_numpy(tmp_path, where):
    n = 4000
    base = clustered(n, 1)
    unit = base.astype(np.float64) / np.linalg.norm(base, axis=1, keepdims=True)
    rng = np.random.default_rng(2)
    cls = rng.integers(0, 20, n)
    num = rng.permutation(n)
    path = str(tmp_path / "db") if where == "directory" else None
    db = DB(path)
    for at in range(0, n, 500):
        rows = ", ".join(f"('{i}', {lit(base[i])}, {cls[i]}, {num[i]})" for i in range(at, min(n, at + 500)))
        db.execute(f"INSERT INTO t (_key, emb, c, r) VALUES {rows}")
    queries = clustered(12, 9)

    def ask(db, indexed):
        recalls = []
        graph_routes = 0
        for qi, q in enumerate(queries):
            sims = unit @ (q.astype(np.float64) / np.linalg.norm(q))
            for text, test in random_filters(np.random.default_rng(qi), n):
                passing = np.nonzero(test(cls, num))[0]
                order = passing[np.argsort(-sims[passing], kind="stable")[:K]]
                exact = [str(i) for i in order]
                near = f"VECTOR_NEAR(emb, $1, {K})"
                answers = [keys(db.query(f"SELECT _key FROM t WHERE {w}", [q.tolist()]))
                           for w in (f"{text} AND {near}", f"{near} AND {text}")]
                # Both orders take one route and give one answer, of
                # min(k, rows passing) rows that all pass.
                assert answers[0] == answers[1], text
                found = answers[0]
                assert len(found) == len(exact), text
                assert all(test(cls[int(k)], num[int(k)]) for k in found), text
                if indexed:
                    recalls.append(len(set(found) & set(exact)) / max(len(exact), 1))
                    graph_routes += graph_answers(db, f"SELECT _key FROM t WHERE VECTOR_NEAR(emb, {lit(q)}, {K}) "
                                                      f"AND {text}")
                else:
                    assert found == exact, text
        if indexed:
            # The graph answers the filters that pass most rows; the others
            # are measured exactly.
            assert 0 < graph_routes < len(recalls)
            assert np.mean(recalls) >= 0.95

    ask(db, False)
    db.execute("CREATE INDEX ON t USING hnsw (emb)")
    ask(db, True)
    if path:
        db.close()
        db = DB(path)
        ask(db, True)
    db.close()
