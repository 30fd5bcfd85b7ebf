"""SELECT ... FROM MATCH through DB.query: function filters, LIMIT, DISTINCT and ordering of the
statement's rows, and UNION of statements."""
import json

import pytest

from velkora import DB


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


@pytest.fixture
def db():
    # p/x (Berlin) has d/1..d/4; p/y (Paris) has d/3 and d/1.
    d = DB()
    docs = {
        "d/1": {"text": "graph graph database", "loc": point(13.40, 52.52), "age": 30},
        "d/2": {"text": "graph of cities", "loc": point(13.45, 52.50)},
        "d/3": {"text": "paris", "loc": point(2.35, 48.86), "age": 25},
        "d/4": {"text": "graph", "age": "40"},
        "p/x": {"name": "x", "loc": point(13.40, 52.52)},
        "p/y": {"name": "y", "loc": point(2.35, 48.86)},
    }
    for key, doc in docs.items():
        d.put(key, json.dumps({"_collection": key.split("/")[0], **doc}))
    for dst in ["d/1", "d/2", "d/3", "d/4"]:
        d.link("p/x", dst, "has")
    d.link("p/y", "d/3", "has")
    d.link("p/y", "d/1", "has")
    d.execute("CREATE INDEX ON d USING bm25 (text)")
    yield d
    d.close()


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


@pytest.mark.parametrize("where, count", [
    # The last hop's node, with or without a label on it.
    ("BM25(d.text, 'graph') > 0", 4),
    ("BM25(d.text, 'graph') <= 0", 2),
    ("ST_DWITHIN(d.loc, POINT(13.40 52.52), 10)", 3),
    # The node of the variable the filter names, here the start.
    ("ST_DWITHIN(p.loc, POINT(13.40 52.52), 10)", 4),
    ("ST_DWITHIN(p.loc, POINT(2.35 48.86), 10) AND BM25(d.text, 'graph') > 0", 1),
    ("BM25(d.text, 'nothing') > 0", 0),
])
@pytest.mark.parametrize("label", ["", ":d"])
def test_filters_count_the_paths_they_keep(db, where, count, label):
    sql = f"SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d{label}) WHERE {where}"
    assert rows(db, sql) == [{"c": count}]


def test_limit_of_an_aggregate_cuts_its_row_not_the_paths(db):
    assert rows(db, "SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) LIMIT 1") == [{"c": 6}]
    assert rows(db, "SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) WHERE d.text != 'paris' LIMIT 1") == [{"c": 4}]
    assert rows(db, "SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) WHERE BM25(d.text, 'graph') > 0 LIMIT 1") == [
        {"c": 4}]
    assert rows(db, "SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) LIMIT 0") == []


def test_union_gives_each_row_once(db):
    sql = " UNION ".join([
        "SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) WHERE BM25(d.text, 'graph') > 0",
        "SELECT COUNT(*) AS c FROM MATCH (p:p)-[:has]->(d) WHERE d.age = 30",
        "SELECT COUNT(*) AS c FROM MATCH (p/x)-[:has]->(d)",
        "SELECT COUNT(*) AS n FROM MATCH (p/x)-[:has]->(d)",
        "SELECT COUNT(*) AS c FROM MATCH (p/y)-[:has]->(d) LIMIT 0",
    ])
    assert rows(db, sql) == [{"c": 4}, {"c": 2}, {"n": 4}]
