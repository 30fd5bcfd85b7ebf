"""MATCH destination conditions give the same counts with and without B-tree indexes on the fields."""
import json
import random

import pytest

from graph_model import MISSING, apply
from velkora import DB

VALUES = [MISSING, None, True, False, 0, -0.0, 1, 1.0, 2, 2.5, -1, "a", "B", "ab", "", [1], {"x": 1}]
LITERALS = ["null", "true", "0", "1", "2.5", "-1", "'a'", "'ab'", "''"]
OPS = ["=", "!=", "<", "<=", ">", ">="]
LIKES = ["'a%'", "'%B'", "'_'", "'AB'"]


def sql_literal(text):
    return json.loads(text.replace("'", '"'))


def build(seed):
    rng = random.Random(seed)
    d = DB()
    docs = {}
    for i in range(40):
        coll = "c" if i < 28 else "o"
        doc = {"_collection": coll}
        for field in ("f", "g"):
            v = rng.choice(VALUES)
            if v is not MISSING:
                doc[field] = v
        key = f"{coll}/n{i}"
        docs[key] = doc
        d.put(key, json.dumps(doc))
    keys = list(docs)
    edges = set()
    for _ in range(120):
        edges.add((rng.choice(keys[:28]), rng.choice(keys), rng.choice(["r", "s"])))
    for src, dst, label in sorted(edges):
        d.link(src, dst, label)
    return d, docs, sorted(edges)


def conditions(rng):
    out = []
    for _ in range(30):
        if rng.random() < 0.2:
            out.append(("ILIKE", rng.choice(LIKES)))
        else:
            out.append((rng.choice(OPS), rng.choice(LITERALS)))
    return out


def counts(d, queries):
    return [json.loads(d.query(q)[0].payload)["count"] for q in queries]


@pytest.mark.parametrize("seed", range(6))
def test_counts_equal_with_and_without_indexes(seed):
    d, docs, edges = build(seed)
    rng = random.Random(1000 + seed)
    one_hop = []
    queries = []
    for op, lit in conditions(rng):
        one_hop.append((op, lit))
        queries.append(f"SELECT COUNT(*) FROM MATCH (a:c)-[]->(b) WHERE b.f {op} {lit}")
    for (op1, lit1), (op2, lit2) in zip(conditions(rng), conditions(rng)):
        queries.append(f"SELECT COUNT(*) FROM MATCH (a:c)-[*1..2]->(b) WHERE b.f {op1} {lit1} AND b.g {op2} {lit2}")
        queries.append(f"SELECT COUNT(*) FROM MATCH (a:c)-[:r]->(b)-[]->(e) WHERE b.g {op1} {lit1} AND e.f {op2} {lit2}")

    plain = counts(d, queries)
    # The payload path against the comparison itself, one hop at a time.
    for (op, lit), got in zip(one_hop, plain):
        want = sum(1 for src, dst, _ in edges
                   if src.startswith("c/") and apply(op, docs[dst].get("f", MISSING), sql_literal(lit)))
        assert got == want, (op, lit)

    d.execute("CREATE INDEX ON c USING btree (f)")
    assert counts(d, queries) == plain
    d.execute("CREATE INDEX ON c USING btree (g)")
    d.execute("CREATE INDEX ON o USING btree (f)")
    assert counts(d, queries) == plain
    # Writes after the index is built keep it current.
    d.put("c/n0", json.dumps({"_collection": "c", "f": "ab"}))
    d.put("c/n1", json.dumps({"_collection": "c", "g": [2]}))
    indexed = counts(d, queries)
    fresh, _, _ = build(seed)
    fresh.put("c/n0", json.dumps({"_collection": "c", "f": "ab"}))
    fresh.put("c/n1", json.dumps({"_collection": "c", "g": [2]}))
    assert indexed == counts(fresh, queries)
    d.close()
    fresh.close()


def test_index_answers_only_for_its_collection():
    d = DB()
    for key, doc in [("c/a", {"f": 1}), ("c/b", {"f": 5}), ("o/x", {"f": 5}), ("o/y", {"f": None}), ("o/z", {}),
                     ("c/m", {}), ("c/n", {"f": None})]:
        d.put(key, json.dumps({"_collection": key[0], **doc}))
    for dst in ["c/b", "o/x", "o/y", "o/z", "c/m", "c/n"]:
        d.link("c/a", dst, "r")
    d.execute("CREATE INDEX ON c USING btree (f)")
    # The first destination is of collection c; the o nodes are read from their payloads.
    cases = [("b.f = 5", 2), ("b.f != 5", 2), ("b.f = null", 2), ("b.f != null", 2), ("b.f >= 1", 2), ("b.f < 6", 2)]
    for where, want in cases:
        got = json.loads(d.query(f"SELECT COUNT(*) FROM MATCH (c/a)-[]->(b) WHERE {where}")[0].payload)["count"]
        assert got == want, where
    d.close()


@pytest.mark.parametrize("where, count", [("a.f = 1", 2), ("a.f = 2", 0), ("e.w = 1", 1), ("e.w != 1", 0)])
def test_conditions_on_the_start_and_edges_counted_on_rows(where, count):
    d = DB()
    d.put("c/a", json.dumps({"_collection": "c", "f": 1}))
    d.link("c/a", "c/a", "r")
    d.link_meta("c/a", "c/a", "s", json.dumps({"w": 1}))
    assert counts(d, [f"SELECT COUNT(*) FROM MATCH (a:c)-[e]->(b) WHERE {where}"]) == [count]
    d.close()
