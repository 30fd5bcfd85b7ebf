"""Multi-source selects through DB.query: join order, conditions, sources of each kind and the join's work bound."""
import json

import pytest

from velkora import DB


@pytest.fixture
def db():
    d = DB()
    d.put("u/1", json.dumps({"_collection": "u", "name": "Ann", "age": 30}))
    d.put("u/2", json.dumps({"_collection": "u", "name": "Bob", "age": 25}))
    for i, rank in [(1, 10), (2, 9), (3, 100)]:
        d.put(f"t/{i}", json.dumps({"_collection": "t", "rank": rank}))
    d.link("u/1", "t/1", "owns")
    d.link("u/2", "t/3", "owns")
    yield d
    d.close()


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def test_join_order_conditions_order(db):
    assert rows(db, "SELECT x.name AS n, y.rank AS r FROM u AS x, t AS y WHERE y.rank < 50") == [
        {"n": "Ann", "r": 10}, {"n": "Ann", "r": 9}, {"n": "Bob", "r": 10}, {"n": "Bob", "r": 9}]
    assert rows(db, "SELECT y.rank AS r FROM u AS x, t AS y WHERE x.name ILIKE 'ann' ORDER BY r DESC LIMIT 2") == [
        {"r": 100}, {"r": 10}]
    # A member the row lacks, a variable no source binds, a source without rows.
    assert rows(db, "SELECT x.name FROM u AS x, t AS y WHERE x.rank = 10") == []
    assert rows(db, "SELECT x.name FROM u AS x, t AS y WHERE z.rank = 10") == []
    assert rows(db, "SELECT x.name FROM u AS x, missing") == []


def test_pattern_and_shortest_sources(db):
    assert rows(db, "SELECT a.name AS who, b.rank AS r, y.rank AS other FROM t AS y, MATCH (a:u)-[:owns]->(b) "
                    "WHERE b.rank = 100") == [
        {"who": "Bob", "r": 100, "other": 10}, {"who": "Bob", "r": 100, "other": 9},
        {"who": "Bob", "r": 100, "other": 100}]
    assert rows(db, "SELECT x.name AS n, p.nodes AS path FROM u AS x, MATCH shortest (a)-[p*]->(b) "
                    "WHERE a._key = 'u/1' AND b._key = 't/1'") == [
        {"n": "Ann", "path": ["u/1", "t/1"]}, {"n": "Bob", "path": ["u/1", "t/1"]}]


def test_join_past_work_bound_is_refused(db):
    for i in range(216):
        db.put(f"big/{i}", json.dumps({"_collection": "big"}))
    with pytest.raises(OSError, match="multi-source join exceeds 10000000 rows"):
        db.query("SELECT a._key FROM big AS a, big AS b, big AS c")
