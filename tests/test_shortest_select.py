"""Shortest-path selects through DB.query: the path object, items, path predicates and the not-found notices."""
import json

import pytest

from velkora import DB

NOTICE = "MATCH SHORTEST: {} node '{}' not found \u2014 did you specify the collection? e.g. ({}:collection)\n"


@pytest.fixture
def db():
    d = DB()
    for key, name, age in [("p/a", "A", 30), ("p/b", "B", 40), ("p/c", "C", 30), ("p/d", "D", 30)]:
        d.put(key, json.dumps({"_collection": "p", "name": name, "age": age}))
    d.link("p/a", "p/b", "knows")
    d.link_meta("p/b", "p/c", "likes", json.dumps({"since": "2020"}))
    d.link("p/c", "p/d", "knows")
    d.link("p/a", "p/c", "knows")  # a->c->d is shorter than a->b->c->d
    yield d
    d.close()


def rows(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params)]


def test_path_object(db):
    assert rows(db, "SELECT r FROM MATCH shortest((a:p)-[r*]->(b:p)) WHERE a._key = 'b' AND b._key = 'd'") == [{"r": {
        "nodes": ["p/b", "p/c", "p/d"],
        "edges": [{"from": "p/b", "to": "p/c", "type": "likes", "attrs": {"since": "2020"}},
                  {"from": "p/c", "to": "p/d", "type": "knows"}],
        "length": 2,
        "_path_keys": ["p/b", "p/c", "p/d"],
    }}]
    assert rows(db, "SELECT a.name AS from_name, b.name AS to_name, r.length AS hops, r.nodes AS keys "
                    "FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'p/a' AND b._key = 'p/d'") == [
        {"from_name": "A", "to_name": "D", "hops": 2, "keys": ["p/a", "p/c", "p/d"]}]
    assert rows(db, "SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'p/c' AND b._key = 'p/c'") == [
        {"r": {"nodes": ["p/c"], "edges": [], "length": 0, "_path_keys": ["p/c"]}}]


@pytest.mark.parametrize("where, kept", [
    ("ALL(n IN nodes(r) WHERE n.age = 30)", True),       # a c d
    ("ANY(n IN nodes(r) WHERE n.name = 'B')", False),
    ("NONE(n IN nodes(r) WHERE n.age > 30)", True),
    ("SINGLE(n IN nodes(r) WHERE n.name = 'D')", True),
    ("SINGLE(n IN nodes(r) WHERE n.age = 30)", False),
])
def test_path_predicates(db, where, kept):
    sql = f"SELECT r.length AS l FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'p/a' AND b._key = 'p/d' AND {where}"
    assert rows(db, sql) == ([{"l": 2}] if kept else [])


def test_notices(db, capfd):
    sql = "SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = $1 AND b._key = $2"
    assert rows(db, sql, ["a", "p/a"]) == []
    assert capfd.readouterr().err == NOTICE.format("start", "a", "a")
    assert rows(db, sql, ["p/a", "p/x"]) == []
    assert capfd.readouterr().err == NOTICE.format("end", "p/x", "b")
    # No path between existing nodes: no row, no notice.
    assert rows(db, sql, ["p/d", "p/a"]) == []
    assert capfd.readouterr().err == ""
    # Control characters of a key cannot reach the terminal as they are.
    assert rows(db, sql, ["p/a", "p/\x1b[2J\nforged\\"]) == []
    assert capfd.readouterr().err == NOTICE.format("end", "p/\\u{1b}[2J\\nforged\\\\", "b")


def test_limit_and_refusals(db):
    assert rows(db, "SELECT r.length FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'p/a' AND b._key = 'p/d' "
                    "LIMIT 0") == []
    with pytest.raises(OSError, match="only a path variable and \\* may stand"):
        db.query("SELECT r FROM MATCH shortest (a)-[r:knows*]->(b) WHERE a._key = 'p/a' AND b._key = 'p/d'")


# Without a path, aggregate items make their one row over nothing; other
# items make no row.
@pytest.mark.parametrize("where", [
    "a._key = 'p/d' AND b._key = 'p/a'",  # no path
    "a._key = 'p/a' AND b._key = 'p/d' AND ANY(n IN nodes(r) WHERE n.name = 'B')",  # the predicate drops it
    "a._key = 'p/x' AND b._key = 'p/d'",  # no start node
])
def test_aggregates_without_a_path(db, capfd, where):
    head = "FROM MATCH shortest (a)-[r*]->(b) WHERE " + where
    assert rows(db, f"SELECT COUNT(*) AS n, SUM(r.length) AS s, AVG(b.age) AS m, COUNT(DISTINCT a) AS d {head}") == [
        {"n": 0, "s": 0.0, "m": None, "d": 0}]
    assert rows(db, f"SELECT COUNT(*) AS n {head} ORDER BY n DESC LIMIT 1") == [{"n": 0}]
    assert rows(db, f"SELECT COUNT(*) AS n {head} LIMIT 0") == []
    assert rows(db, f"SELECT a.name, r.length {head}") == []
    capfd.readouterr()
