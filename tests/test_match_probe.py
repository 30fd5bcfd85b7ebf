"""SELECT ... FROM MATCH through DB.query: the same question answered by different routes
(WITH stages, grouped strategies, general path) gives the same rows."""
import json

import pytest

from velkora import DB


def probe_rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


@pytest.fixture
def weighted():
    # u/a -> u/b (w 5), u/a -> u/c (w 2), u/b -> u/c (w 7)
    d = DB()
    for key in ["u/a", "u/b", "u/c"]:
        d.put(key, json.dumps({"_collection": "u", "name": key[2:]}))
    d.link_meta("u/a", "u/b", "k", json.dumps({"w": 5}))
    d.link_meta("u/a", "u/c", "k", json.dumps({"w": 2}))
    d.link_meta("u/b", "u/c", "k", json.dumps({"w": 7}))
    yield d
    d.close()


@pytest.mark.parametrize("direct, staged", [
    # The stage pattern's edge variable.
    ("SELECT SUM(r.w) AS s, MAX(r.w) AS m FROM MATCH (a:u)-[r:k]->(b)",
     "SELECT SUM(r.w) AS s, MAX(r.w) AS m FROM MATCH (a:u) WITH a MATCH (a)-[r:k]->(b)"),
    ("SELECT b.name AS n, r.w AS w FROM MATCH (a:u)-[r:k]->(b) WHERE r.w > 4",
     "SELECT b.name AS n, r.w AS w FROM MATCH (a:u) WITH a MATCH (a)-[r:k]->(b) WHERE r.w > 4"),
    # The first pattern's edge variable, read by a stage or carried through it.
    ("SELECT b.name AS n, r.w AS w FROM MATCH (a:u)-[r:k]->(b)",
     "SELECT b.name AS n, r.w AS w FROM MATCH (a:u)-[r:k]->(b) WITH b, r MATCH (b)"),
    ("SELECT r.w AS w FROM MATCH (a:u)-[r:k]->(b)",
     "SELECT w FROM MATCH (a:u)-[r:k]->(b) WITH r.w AS w, b MATCH (b)"),
])
def test_edge_attributes_reach_with_stages(weighted, direct, staged):
    expected = probe_rows(weighted, direct)
    assert expected and all(None not in row.values() for row in expected)
    assert probe_rows(weighted, staged) == expected


@pytest.mark.parametrize("sql", [
    "SELECT b.name AS n, SUM(r.w) AS s, MIN(r.w) AS lo, AVG(r.w) AS m, COUNT(DISTINCT r.w) AS d, COUNT(*) AS c "
    "FROM MATCH (a:u)-[r:k]->(b) GROUP BY b.name",
    "SELECT r.w AS w, COUNT(*) AS c, SUM(q.w) AS s FROM MATCH (a:u)-[q:k]->(b)-[r:k]->(e) GROUP BY r.w",
    "SELECT a.name AS n, MAX(r.w * 2 + b.w) AS m FROM MATCH (a:u)<-[r:k]-(b) GROUP BY a.name",
])
def test_edge_attribute_aggregates_alike(weighted, sql):
    # An edge without attributes and a node with a member named like one.
    weighted.link("u/c", "u/a", "k")
    weighted.put("u/b", json.dumps({"_collection": "u", "name": "b", "w": 1}))
    # Path aggregation against row mode (a CASE item needs rows).
    expected = probe_sorted(weighted, sql)
    assert expected
    with_case = sql.replace(" FROM MATCH", ", CASE WHEN a.name = 'a' THEN 1 END AS z FROM MATCH", 1)
    assert probe_sorted(weighted, with_case, drop=("z",)) == expected


@pytest.fixture
def mixed():
    # Parallel edges (a->b twice), a self-loop on c, missing and mixed-form fields.
    d = DB()
    docs = {
        "u/a": {"city": "x", "age": 30, "text": "red red"},
        "u/b": {"city": 1, "age": "40", "text": "blue"},
        "u/c": {"city": 1.0, "text": "red"},
        "u/d": {"age": None},
        "t/e": {"city": "x", "age": 20, "text": "red blue"},
    }
    for key, doc in docs.items():
        d.put(key, json.dumps({"_collection": key.split("/")[0], **doc}))
    for src, dst, kind in [("u/a", "u/b", "k"), ("u/a", "u/b", "k"), ("u/a", "u/c", "k"), ("u/c", "u/c", "k"),
                           ("u/b", "t/e", "k"), ("u/d", "u/a", "j"), ("t/e", "u/d", "k")]:
        d.link(src, dst, kind)
    d.execute("CREATE INDEX ON u USING bm25 (text)")
    d.execute("CREATE INDEX ON t USING bm25 (text)")
    yield d
    d.close()


def probe_sorted(db, sql, drop=()):
    return sorted(json.dumps({k: v for k, v in row.items() if k not in drop}, sort_keys=True)
                  for row in probe_rows(db, sql))


@pytest.mark.parametrize("first, second", [
    # Count fast path, path aggregation, row mode and the stage executor.
    ("SELECT COUNT(*) AS n FROM MATCH (a:u)-[:k*1..2]->(b)",
     "SELECT COUNT(*) AS n, SUM(1) AS z FROM MATCH (a:u)-[:k*1..2]->(b)"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:u)-[:k*1..2]->(b)",
     "SELECT COUNT(*) AS n, CASE WHEN a.age > 1 THEN 1 END AS z FROM MATCH (a:u)-[:k*1..2]->(b)"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:u)-[:k*1..2]->(b)",
     "SELECT COUNT(*) AS n FROM MATCH (a:u) WITH a MATCH (a)-[:k*1..2]->(b)"),
    # Grouped strategies (start, destination, hop) against the general path.
    ("SELECT a.city AS c, COUNT(*) AS n FROM MATCH (a:u)-[:k]->(b) GROUP BY a.city",
     "SELECT a.city AS c, COUNT(*) AS n, SUM(1) AS z FROM MATCH (a:u)-[:k]->(b) GROUP BY a.city"),
    ("SELECT b.city AS c, COUNT(*) AS n FROM MATCH (a:u)-[:k]->(b) WHERE b.age != 1 GROUP BY b.city",
     "SELECT b.city AS c, COUNT(*) AS n, SUM(1) AS z FROM MATCH (a:u)-[:k]->(b) WHERE b.age != 1 GROUP BY b.city"),
    # Path aggregation over the start variable against row mode.
    ("SELECT a.city AS c, COUNT(*) AS n, SUM(b.age) AS s, MAX(e.age) AS m, COUNT(DISTINCT b) AS d "
     "FROM MATCH (a:u)-[:k]->(b)-[:k*0..1]->(e) GROUP BY a.city",
     "SELECT a.city AS c, COUNT(*) AS n, SUM(b.age) AS s, MAX(e.age) AS m, COUNT(DISTINCT b) AS d, "
     "CASE WHEN a.age > 1 THEN 1 END AS z FROM MATCH (a:u)-[:k]->(b)-[:k*0..1]->(e) GROUP BY a.city"),
    ("SELECT b.city AS c, COUNT(*) AS n FROM MATCH (a:u)-[:k]->(b)-[:k]->(e) GROUP BY b.city",
     "SELECT b.city AS c, COUNT(*) AS n, CASE WHEN a.age > 1 THEN 1 END AS z "
     "FROM MATCH (a:u)-[:k]->(b)-[:k]->(e) GROUP BY b.city"),
    # A function filter on a middle variable, grouped and through a stage.
    ("SELECT e.city AS c, COUNT(*) AS n FROM MATCH (a:u)-[:k]->(b)-[:k]->(e) "
     "WHERE BM25(b.text, 'red') > 0 GROUP BY e.city",
     "SELECT e.city AS c, COUNT(*) AS n FROM MATCH (a:u)-[:k]->(b) WHERE BM25(b.text, 'red') > 0 "
     "WITH b MATCH (b)-[:k]->(e) GROUP BY e.city"),
    # A reverse ranged stage hop continues like the same hop in one pattern.
    ("SELECT b.city AS c FROM MATCH (a:u)<-[*1..2]-(b)",
     "SELECT b.city AS c FROM MATCH (a:u) WITH a MATCH (a)<-[*1..2]-(b)"),
])
def test_routes_answer_alike(mixed, first, second):
    expected = probe_sorted(mixed, first)
    assert expected
    assert probe_sorted(mixed, second, drop=("z",)) == expected


def test_row_fields_match_whole_bindings(mixed):
    # Rows read for a few members give what the whole bindings hold.
    fields = probe_rows(mixed, "SELECT a.city AS ac, b.age AS age, b.text AS t FROM MATCH (a:u)-[:k]->(b) "
                               "WHERE a.age != 1")
    whole = probe_rows(mixed, "SELECT a AS a, b AS b FROM MATCH (a:u)-[:k]->(b) WHERE a.age != 1")
    assert fields and len(fields) == len(whole)
    for got, row in zip(fields, whole):
        assert got == {"ac": row["a"].get("city"), "age": row["b"].get("age"), "t": row["b"].get("text")}
