"""SELECT ... FROM MATCH through DB.query: path counts, parse errors, and the shapes not run yet."""
import json

import pytest

from velkora import DB


@pytest.fixture
def db():
    d = DB()
    for key in ["n/a", "n/b", "n/c", "n/d", "n/s"]:
        d.put(key, json.dumps({"_collection": "n"}))
    for src, dst in [("n/a", "n/b"), ("n/a", "n/c"), ("n/b", "n/d"), ("n/c", "n/d"), ("n/s", "n/s")]:
        d.link(src, dst, "f")
    yield d
    d.close()


@pytest.mark.parametrize("sql, row", [
    ("SELECT COUNT(*) FROM MATCH (n/a)-[:f*2..2]->(b)", {"count": 2}),
    ("SELECT COUNT(*) AS paths FROM MATCH (n/a)-[:f*..2]->(b)", {"paths": 4}),
    ("SELECT COUNT(*) FROM MATCH (a:n)-[:f]->(b)", {"count": 5}),
    ("SELECT COUNT(*) FROM MATCH (n/s)-[*1..3]->(b)", {"count": 3}),
    ("SELECT COUNT(*) FROM MATCH (a:n)-[]->(b) WHERE a._key = 7", {"count": 0}),
])
def test_counts(db, sql, row):
    hits = db.query(sql)
    assert [(h.slug, json.loads(h.payload)) for h in hits] == [("", row)]


def test_counts_merge_walks(db):
    for i in range(200):
        db.link("n/s", "n/s", f"t{i}")
    # 6.6e13 walks, counted per node and depth.
    assert json.loads(db.query("SELECT COUNT(*) FROM MATCH (n/s)-[*1..6]->(b)")[0].payload)["count"] > 10 ** 13


@pytest.mark.parametrize("sql, message", [
    ("SELECT COUNT(*) FROM MATCH (a:n)-[:f*3..1]->(b)", "invalid value: graph hop range invalid: min 3 > max 1"),
    ("SELECT COUNT(*) FROM MATCH (a:n)-[:f]->(b) LIMIT 1 LIMIT 2", "expected end of statement, got `Kw(Limit)`"),
])
def test_refused(db, sql, message):
    with pytest.raises(OSError) as info:
        db.query(sql)
    assert info.value.args == (message,)


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


# The same question with its variables named otherwise: quoted, or by keywords (read as names), in
# patterns, items, conditions, WITH columns and multi-source WHEREs; an edge variable so named is bound,
# not skipped as an unread part of the brackets.
@pytest.mark.parametrize("plain, renamed", [
    ("SELECT b._key AS k FROM MATCH (a:n)-[r:f]->(b) WHERE r._depth = 1 AND b._key > 'b'",
     "SELECT b._key AS k FROM MATCH (a:n)-[\"r\":f]->(b) WHERE r._depth = 1 AND b._key > 'b'"),
    ("SELECT b._key AS k FROM MATCH (a:n)-[r:f]->(b) WHERE r._depth = 1 AND b._key > 'b'",
     "SELECT end._key AS k FROM MATCH (a:n)-[key:f]->(end) WHERE key._depth = 1 AND end._key > 'b'"),
    ("SELECT SUM(b.x) AS s, COUNT(DISTINCT b._key) AS d FROM MATCH (a:n)-[:f]->(b)",
     "SELECT SUM(order.x) AS s, COUNT(DISTINCT order._key) AS d FROM MATCH (a:n)-[:f]->(order)"),
    ("SELECT c._key AS k FROM MATCH (a:n)-[:f]->(b) WITH b MATCH (b)-[:f]->(c)",
     "SELECT c._key AS k FROM MATCH (a:n)-[:f]->(count) WITH count MATCH (count)-[:f]->(c)"),
    ("SELECT b._key AS k, x._key AS y FROM MATCH (a:n)-[:f]->(b) WHERE b._key = 'd', n AS x WHERE x._key = 's'",
     "SELECT order._key AS k, x._key AS y FROM MATCH (a:n)-[:f]->(order) WHERE order._key = 'd', n AS x "
     "WHERE x._key = 's'"),
    ("SELECT p.length AS n FROM MATCH shortest((a)-[p]->(b)) WHERE a._key = 'n/a' AND b._key = 'n/d'",
     "SELECT p.length AS n FROM MATCH shortest((a)-[\"p\"]->(b)) WHERE a._key = 'n/a' AND b._key = 'n/d'"),
])
def test_variables_named_otherwise_answer_alike(db, plain, renamed):
    want = rows(db, plain)
    assert want and rows(db, renamed) == want


def test_trail_tests_of_a_range_on_every_route(db):
    # A test of a range's edge variable beside tests of nodes, whatever the items read.
    db.link("n/d", "n/a", "g")
    base = "FROM MATCH (a:n)-[r:f*1..2]->(b)-[:g]->(c) WHERE r._depth = 2"
    assert rows(db, f"SELECT c._key AS k {base}") == [{"k": "a"}, {"k": "a"}]
    assert rows(db, f"SELECT c._key AS k, r._depth AS d {base}") == [{"k": "a", "d": 2}, {"k": "a", "d": 2}]
    assert rows(db, f"SELECT COUNT(*) AS n {base}") == [{"n": 2}]
    # In a MATCH source's own WHERE.
    assert rows(db, f"SELECT c._key AS k, x._key AS y {base}, n AS x WHERE x._key = 's'") == [
        {"k": "a", "y": "s"}, {"k": "a", "y": "s"}]
    assert rows(db, f"SELECT x._key AS y FROM n AS x, MATCH (a:n)-[r:f*1..2]->(b) WHERE r._depth = 2") == [
        {"y": k} for k in "abcds" for _ in range(3)]
