"""DB.explain: plan rows of a plain SELECT, and the summary row of analyze."""
import json
import re

import pytest

from velkora import DB, Hit


@pytest.fixture
def db():
    d = DB()
    for i, price in enumerate([5, 12, 40]):
        d.put(f"items/i{i}", json.dumps({"_collection": "items", "price": price, "name": f"n{i}"}))
    d.put("other/o1", json.dumps({"_collection": "other", "price": 99}))
    yield d
    d.close()


def test_plan_rows_are_computed_hits(db):
    rows = db.explain("SELECT * FROM items WHERE price > 10")
    assert type(rows) is list and all(type(h) is Hit for h in rows)
    assert [h.slug for h in rows] == ["", ""]
    assert [h.payload for h in rows] == [
        '{"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"}',
        '{"detail":"price > 10","seq":1,"step":"Index Scan"}',
    ]


@pytest.mark.parametrize("sql, details", [
    ("SELECT name FROM items WHERE price BETWEEN 1.5 AND 100000000000000000000000.0 "
     "ORDER BY price ASC, name DESC LIMIT 2 OFFSET 0",
     [("Seq Scan", "collection (3 rows)"),
      ("Index Scan", "price BETWEEN 1.5 AND 100000000000000000000000"),
      ("Sort", "price ASC, name DESC"),
      ("Offset", "0"),
      ("Limit", "2"),
      ("Project", "name")]),
    ("SELECT * FROM ghosts WHERE name ILIKE 'a%' AND name != 'x'",
     [("Seq Scan", "collection (0 rows)"), ("Filter", "name ILIKE 'a%'"), ("Filter", 'name != "x"')]),
    ("SELECT * FROM items WHERE ST_AREA(shape, 2.5)",
     [("Spatial Filter", "ST_Area(shape) > 2.5km\u00b2"),
      ("Index Scan", '_collection = "items" (index: false)')]),
    ("SELECT * FROM items WHERE price IN (1, 2, 3) AND BM25(body, 'graph db') > 0.75",
     [("Seq Scan", "collection (3 rows)"), ("Index Scan", "price IN (3 values)"),
      ("BM25 Filter", "body match 'graph db' score > 0.75")]),
    ("SELECT * FROM ALL WHERE name = 'x' AND tag IS NOT NULL",
     [("Seq Scan", "all nodes"), ("Index Scan", 'name = "x" (index: false)'), ("Filter", "tag IS NOT NULL")]),
])
def test_step_labels_and_details(db, sql, details):
    rows = [json.loads(h.payload) for h in db.explain(sql)]
    assert [(r["step"], r["detail"]) for r in rows] == details
    assert [r["seq"] for r in rows] == list(range(len(details)))
    assert all("index" not in r for r in rows)


def test_analyze_runs_the_query_and_appends_the_summary(db):
    sql = "SELECT * FROM items WHERE price > 10"
    plain = db.explain(sql, analyze=False)
    rows = db.explain(sql, analyze=True)
    assert [h.payload for h in rows[:-1]] == [h.payload for h in plain]
    last = rows[-1]
    assert last.slug == ""
    assert re.fullmatch(r'\{"rows":2,"step":"Actual Results","time_ms":"[0-9]+\.[0-9]{3}"\}', last.payload)
    assert json.loads(db.explain("SELECT * FROM items", True)[-1].payload)["rows"] == 3


def test_parameters_bind_as_in_query(db):
    sql = "SELECT * FROM items WHERE price > $1"
    want = [h.payload for h in db.explain(sql.replace("$1", "10"))]
    # By keyword, or by position in place of analyze (a list or tuple), as query takes them.
    for rows in (db.explain(sql, params=[10]), db.explain(sql, [10]), db.explain(sql, (10,)),
                 db.explain(sql, False, [10])):
        assert [h.payload for h in rows] == want
    analyzed = db.explain(sql, True, [10])
    assert [h.payload for h in analyzed[:-1]] == want
    assert json.loads(analyzed[-1].payload)["rows"] == len(db.query(sql, [10]))
    with pytest.raises(OSError, match="parameter"):
        db.explain(sql, params=[])
    with pytest.raises(TypeError, match="pass a list"):
        db.explain(sql, "10")


@pytest.mark.parametrize("analyze", [False, True])
@pytest.mark.parametrize("sql", ["INSERT INTO items VALUES (1)", "SELECT * FROM items WHERE price = $1", ""])
def test_parse_errors_raise_ioerror(db, sql, analyze):
    with pytest.raises(OSError) as info:
        db.explain(sql, analyze)
    assert type(info.value) is OSError
    assert info.value.args[0]


# Graph, shortest-path and multi-source selects are described by one row each.
@pytest.mark.parametrize("sql, row", [
    ("SELECT a.name, COUNT(*) FROM MATCH (a:items)-[:rel]->()-[:rel*1..3]->(b) GROUP BY a.name",
     '{"detail":"hops: 2, returns: 2, group_by: 1","step":"MATCH Aggregate"}'),
    ("SELECT a FROM MATCH (a:items)", '{"detail":"hops: 0, returns: 1, group_by: 0","step":"MATCH Aggregate"}'),
    ("SELECT a FROM MATCH (a) UNION SELECT b FROM MATCH (b) UNION SELECT c FROM MATCH (c)",
     '{"detail":"arms: 3","step":"MATCH Aggregate UNION"}'),
    ("SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE a._key = 'items/i0' AND b._key = 'items/i1'",
     '{"step":"Shortest Path"}'),
    ("SELECT i FROM items AS i, other", '{"step":"Multi-FROM Join"}'),
])
def test_graph_shapes_have_one_row(db, sql, row):
    rows = db.explain(sql)
    assert [(h.slug, h.payload) for h in rows] == [("", row)]


def test_rows_show_the_index_that_answers_a_step():
    d = DB()
    for i in range(50):
        doc = {"_collection": "items", "price": i, "name": f"quote {i}", "note": f"note-{i}", "w": i}
        d.put(f"items/i{i}", json.dumps(doc))
    d.execute("CREATE INDEX ON items USING btree (price)")
    d.execute("CREATE INDEX ON items USING gin (name)")
    d.execute("CREATE INDEX ON items USING gist (note)")
    cases = [
        # The B-tree gives the collection's rows: no scan of its 50 members.
        ("SELECT * FROM items WHERE price > 10",
         [("Index Scan", "collection (50 rows) by btree on price", "btree"), ("Index Scan", "price > 10", "btree")]),
        ("SELECT * FROM items WHERE w > 1 AND price BETWEEN 1 AND 5",
         [("Index Scan", "collection (50 rows) by btree on price", "btree"), ("Index Scan", "w > 1", None),
          ("Index Scan", "price BETWEEN 1 AND 5", "btree")]),
        ("SELECT * FROM items ORDER BY price DESC LIMIT 3",
         [("Index Scan", "collection (50 rows) in btree order on price", "btree"), ("Sort", "price DESC", "btree"),
          ("Limit", "3", None)]),
        # Trigram indexes narrow LIKE; a pattern without trigrams reads every member.
        ("SELECT * FROM items WHERE name LIKE 'quo%'",
         [("Index Scan", "collection (50 rows) by gin on name", "gin"), ("Index Scan", "name LIKE 'quo%'", "gin")]),
        ("SELECT * FROM items WHERE note ILIKE 'NOTE-1%'",
         [("Index Scan", "collection (50 rows) by gist on note", "gist"),
          ("Index Scan", "note ILIKE 'NOTE-1%'", "gist")]),
        ("SELECT * FROM items WHERE name LIKE '%q'",
         [("Seq Scan", "collection (50 rows)", None), ("Filter", "name LIKE '%q'", None)]),
        ("SELECT * FROM ALL WHERE name LIKE 'quo%'",
         [("Seq Scan", "all nodes", None), ("Index Scan", "name LIKE 'quo%'", "gin")]),
        # Without an index the collection is scanned.
        ("SELECT * FROM items WHERE w > 10 ORDER BY w",
         [("Seq Scan", "collection (50 rows)", None), ("Index Scan", "w > 10", None), ("Sort", "w ASC", None)]),
    ]
    for sql, want in cases:
        plan = [json.loads(h.payload) for h in d.explain(sql)]
        assert [(p["step"], p["detail"], p.get("index")) for p in plan] == want, sql
    d.close()
