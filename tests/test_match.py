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
