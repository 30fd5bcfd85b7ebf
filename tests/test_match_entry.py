"""SELECT ... FROM MATCH through DB.query: function filters, LIMIT, DISTINCT and ordering of the
statement's rows, and UNION of statements."""
import json
import random

import pytest

from graph_model import Graph, Hop, Pattern, Start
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


def test_union_tells_number_forms_apart(db):
    sql = ("SELECT d.age AS v FROM MATCH (p:p)-[:has]->(d) WHERE d.age = 30 "
           "UNION SELECT MAX(d.age) AS v FROM MATCH (p:p)-[:has]->(d) WHERE d.age = 30 "
           "UNION SELECT d.age AS v FROM MATCH (p/x)-[:has]->(d) WHERE d.age >= 25 ORDER BY d.age")
    assert [h.payload for h in db.query(sql)] == ['{"v":30}', '{"v":30.0}', '{"v":25}']


@pytest.mark.parametrize("select, by", [
    ("d.*", "age"),                       # spread: the member is absent
    ("d._key AS _key, d.age AS age", "age"),  # an item: the missing age reads as null
    ("d._key AS _key", "d.age"),          # a hidden order column
])
@pytest.mark.parametrize("order, keys", [
    ("", ["2", "3", "1", "4"]),
    ("DESC", ["4", "1", "3", "2"]),
])
def test_field_order_puts_missing_first_and_numbers_before_texts(db, select, by, order, keys):
    # Ages 30, missing, 25 and "40": the row without age (or its null)
    # first, then the numbers, then the string.
    got = rows(db, f"SELECT {select} FROM MATCH (p/x)-[:has]->(d) ORDER BY {by} {order}")
    assert [r["_key"] for r in got] == keys


def test_order_by_a_returned_column_or_a_hidden_one(db):
    got = rows(db, "SELECT d.age AS age FROM MATCH (p/x)-[:has]->(d) ORDER BY d.age DESC LIMIT 2")
    assert got == [{"age": "40"}, {"age": 30}]
    # A missing age sorts first, then the numbers, then the string.
    got = rows(db, "SELECT d.text AS t FROM MATCH (p/x)-[:has]->(d) ORDER BY d.age LIMIT 3")
    assert got == [{"t": "graph of cities"}, {"t": "paris"}, {"t": "graph graph database"}]
    # Groups keep their first-seen order among equal counts.
    got = rows(db, "SELECT d._key AS k, COUNT(*) AS n FROM MATCH (p:p)-[:has]->(d) GROUP BY d._key ORDER BY n DESC")
    assert [(r["k"], r["n"]) for r in got] == [("1", 2), ("3", 2), ("2", 1), ("4", 1)]


def test_score_order_scores_the_named_node(db):
    # The BM25 scores of the d nodes, as a plain select sees them.
    scores = {json.loads(h.payload)["k"]: json.loads(h.payload)["s"]
              for h in db.query("SELECT _key AS k, BM25(text, 'graph') AS s FROM d")}
    assert len(set(scores.values())) == 4
    by_score = sorted(scores, key=scores.get)
    # Ascending by default; the last hop needs no label.
    got = rows(db, "SELECT d._key AS k FROM MATCH (p/x)-[:has]->(d) ORDER BY BM25(d.text, 'graph')")
    assert [r["k"] for r in got] == by_score
    got = rows(db, "SELECT d._key AS k FROM MATCH (p/x)-[:has]->(d) ORDER BY BM25(d.text, 'graph') DESC LIMIT 2")
    assert [r["k"] for r in got] == by_score[::-1][:2]
    # The start node scored: p/y (in Paris) first, each start's rows in
    # their order.
    got = rows(db, "SELECT p.name AS p, d._key AS k FROM MATCH (p:p)-[:has]->(d) "
                   "ORDER BY ST_DISTANCE_KM(p.loc, POINT(2.35 48.86))")
    assert [(r["p"], r["k"]) for r in got] == [("y", "3"), ("y", "1"), ("x", "1"), ("x", "2"), ("x", "3"), ("x", "4")]


def test_filters_keep_rows_of_the_named_node(db):
    got = rows(db, "SELECT p.name AS p, d._id AS k FROM MATCH (p:p)-[:has]->(d) "
                   "WHERE ST_DWITHIN(p.loc, POINT(2.35 48.86), 10) AND BM25(d.text, 'graph') > 0")
    assert got == [{"k": "d/1", "p": "y"}]


def test_distinct_rows(db):
    got = rows(db, "SELECT DISTINCT p.name AS p FROM MATCH (p:p)-[:has]->(d) WHERE BM25(d.text, 'graph') > 0")
    assert got == [{"p": "x"}, {"p": "y"}]


def test_a_returned_column_named_like_a_hidden_one_stays(db):
    got = rows(db, "SELECT d._key AS __pp_key__ FROM MATCH (p/x)-[:has]->(d) "
                   "WHERE BM25(d.text, 'graph') > 0 AND ST_DWITHIN(d.loc, POINT(13.40 52.52), 10)")
    assert got == [{"__pp_key__": "1"}, {"__pp_key__": "2"}]


def test_patterns_without_hops_filter_and_order_their_nodes(db):
    assert rows(db, "SELECT COUNT(*) AS c FROM MATCH (d:d) WHERE BM25(d.text, 'graph') > 0") == [{"c": 3}]
    got = rows(db, "SELECT d._key AS k FROM MATCH (d:d) WHERE ST_DWITHIN(d.loc, POINT(13.40 52.52), 10) "
                   "ORDER BY ST_DISTANCE_KM(d.loc, POINT(13.45 52.50))")
    assert got == [{"k": "2"}, {"k": "1"}]


def test_with_stages_filter_the_first_pattern_by_the_named_node(db):
    sql = ("SELECT p.name AS p, n FROM MATCH (p:p)-[:has]->(d) WHERE ST_DWITHIN(p.loc, POINT(2.35 48.86), 10) "
           "WITH p, COUNT(*) AS n MATCH (p)-[:has]->(e) WHERE e.age >= 25")
    assert rows(db, sql) == [{"n": 2, "p": "y"}, {"n": 2, "p": "y"}]
    # d/1, d/2 and d/4 match "graph"; d/1 is reached from both p nodes.
    sql = ("SELECT DISTINCT d._key AS k, q.name AS q FROM MATCH (p:p)-[:has]->(d) WHERE BM25(d.text, 'graph') > 0 "
           "WITH d MATCH (d)<-[:has]-(q) ORDER BY d._key DESC LIMIT 4")
    assert rows(db, sql) == [{"k": "4", "q": "x"}, {"k": "2", "q": "x"}, {"k": "1", "q": "x"}, {"k": "1", "q": "y"}]


# ---- Scores read the node a row is bound to ------------------------------------------

SCORERS = ["BM25({v}.t, 'apple pie')", "BM25_NORM({v}.t, 'apple')", "VECTOR_L2({v}.emb, [1, 0])",
           "VECTOR_COSINE({v}.emb, [1, 0])", "VECTOR_DOT({v}.emb, [0.5, 1])", "VECTOR_L1({v}.emb, [1, 1])",
           "SEARCH_SCORE('apple')", "ST_DISTANCE_KM({v}.loc, POINT(10 50))"]
# (statement, the variable scored); SEARCH_SCORE names none and scores the last hop's node.
SHAPES = [
    ("SELECT y._key AS k FROM MATCH (x:d)-[:e]->(y) ORDER BY {o}", "y"),
    ("SELECT x._key AS k, y._key AS m FROM MATCH (x:d)-[:e]->(y) ORDER BY {o}", "x"),
    ("SELECT DISTINCT y._key AS k FROM MATCH (x:d)-[:e]->(y) ORDER BY {o} LIMIT 4", "y"),
    ("SELECT y.w AS k, COUNT(*) AS n FROM MATCH (x:d)-[:e]->(y) GROUP BY y.w ORDER BY {o}", "y"),
    ("SELECT x._key AS k FROM MATCH (x:d) ORDER BY {o}", "x"),
    ("SELECT x._key AS k, y._key AS m FROM MATCH (x:d)-[:e*1..2]->(y)-[:e]->(z) ORDER BY {o}", "y"),
    ("SELECT z._key AS k FROM MATCH (x:d)-[:e]->(y) WITH y MATCH (y)-[:e]->(z) ORDER BY {o}", "z"),
    ("SELECT z._key AS k, y._key AS m FROM MATCH (x:d)-[:e]->(y) WITH y MATCH (y)-[:e]->(z) ORDER BY {o}", "y"),
]
WORDS = ["apple", "pie", "pear", "plum", "tart"]


def scored_graph(rng, misled):
    """A graph of d nodes with texts, vectors and points; when `misled`, each document carries an `_id`
    member naming another node (or none)."""
    keys = [f"d/{i}" for i in range(12)]
    others = keys[1:] + keys[:1] + ["d/none"]
    db = DB()
    for i, key in enumerate(keys):
        doc = {"_collection": "d", "t": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4))),
               "w": rng.choice(["p", "q", "r"]), "loc": point(rng.uniform(9, 11), rng.uniform(49, 51))}
        other = rng.choice(others)
        if misled:
            doc["_id"] = other
        db.put(key, json.dumps(doc))
        db.execute(f"UPDATE d SET emb = [{rng.randint(-3, 3)}, {rng.randint(-3, 3)}] WHERE _key = '{i}'")
    edges = [(rng.choice(keys), rng.choice(keys)) for _ in range(30)]
    for src, dst in edges:
        db.link(src, dst, "e")
    db.execute("CREATE INDEX ON d USING bm25 (t)")
    db.execute("CREATE INDEX ON d USING search (t)")
    return db, keys, edges


@pytest.mark.parametrize("scorer", SCORERS)
def test_score_order_reads_the_bound_node_not_an_id_member(scorer):
    """Documents whose own `_id` member names another node are ordered as the same graph without those
    members, and as the path enumerator ordered by the scores a plain select gives."""
    rng = random.Random(62)
    misled, keys, edges = scored_graph(rng, True)
    rng = random.Random(62)
    plain, _, _ = scored_graph(rng, False)
    assert sum(json.loads(misled.get(k))["_id"] != k for k in keys) >= 10
    for sql, var in SHAPES:
        ordered = []
        for direction in ("ASC", "DESC"):
            stmt = sql.format(o=f"{scorer.format(v=var)} {direction}")
            ordered.append(rows(misled, stmt))
            assert ordered[-1] == rows(plain, stmt), stmt
        # Rows scored alike would keep the walk's order both ways.
        walked = rows(misled, sql.replace(" ORDER BY {o}", ""))
        assert ordered[0] != walked or ordered[1] != walked, sql
    # The enumerator's paths, stably sorted by each end's score.
    scores = {f"d/{r['k']}": r["s"] for r in rows(misled, f"SELECT _key AS k, {scorer.replace('{v}.', '')} AS s FROM d")}
    g = Graph.from_db(misled, keys, [(s, "e", d) for s, d in edges])
    paths = g.bindings(Pattern(Start.label_of("x", "d"), [Hop("y", "e")]))
    for desc in (False, True):
        want = [{"k": b.member("y", "_key")} for b in sorted(paths, key=lambda b: scores[b.key("y")], reverse=desc)]
        stmt = SHAPES[0][0].format(o=f"{scorer.format(v='y')} {'DESC' if desc else 'ASC'}")
        assert rows(misled, stmt) == want, stmt
    misled.close()
    plain.close()
