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
