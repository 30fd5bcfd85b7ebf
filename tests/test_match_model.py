"""MATCH answers against the path enumerator of graph_model.py: random
statements on random graphs (match_random.py; scripts/match_model_runs.py
runs many more seeds), on every storage route, and the small graphs on
which routes once disagreed with it."""
import json

import pytest

from graph_model import Graph, Hop, Pattern, Start, apply
from match_random import Workload
from velkora import DB

SEEDS = (1, 2, 3, 4, 5, 6)


def rows(db, sql):
    return [h.payload for h in db.query(sql)]


@pytest.mark.parametrize("seed", SEEDS)
def test_random_statements_in_memory(seed):
    w = Workload(seed, statements=120)
    with DB() as db:
        w.load(db)
        assert w.check(db) == []


@pytest.mark.parametrize("seed", SEEDS[:2])
def test_random_statements_with_indexes_reopened_and_compacted(tmp_path, seed):
    w = Workload(seed, statements=60)
    path = str(tmp_path / "db")
    with DB(path) as db:
        w.load(db)
        db.execute("CREATE INDEX ON u USING btree (m)")
        db.execute("CREATE INDEX ON v USING btree (_key)")
        assert w.check(db) == []
    with DB(path) as db:
        assert w.check(db) == []
        db.compact()
        assert w.check(db) == []


def churned_in_every_state(tmp_path, seed, in_memory, in_directory, **kw):
    """A churning load checked in memory, then in a directory live,
    reopened and compacted."""
    w = Workload(seed, statements=in_memory, **kw)
    with DB() as db:
        w.load(db, churn=True)
        assert w.check(db) == []
    path = str(tmp_path / "db")
    w = Workload(seed, statements=in_directory, **kw)
    with DB(path) as db:
        w.load(db, churn=True)
        assert w.check(db) == []
    with DB(path) as db:
        assert w.check(db) == []
        db.compact()
        assert w.check(db) == []
    return w


@pytest.mark.parametrize("seed", SEEDS[2:4])
def test_random_statements_after_nodes_moved_and_edges_rewritten(tmp_path, seed):
    """Walks read a neighbour's place in the node map from the edge and the
    lists' counts per edge type: both are right after a failed transaction
    was undone and after nodes were removed and written again, live,
    reopened (the log replayed) and compacted."""
    w = churned_in_every_state(tmp_path, seed, 90, 45)
    with DB(str(tmp_path / "db")) as db:
        assert w.check(db) == []


@pytest.mark.parametrize("seed", (7, 8, 9))
def test_random_with_stages_after_nodes_moved(tmp_path, seed):
    """A WITH stage continues from the places its walk found the carried
    nodes at and reads their members from columns or records by place:
    right where places went stale (nodes removed and written again, a
    failed transaction undone), live, reopened and compacted."""
    churned_in_every_state(tmp_path, seed, 80, 60, only_with=True)


@pytest.mark.parametrize("seed", (10, 11, 12))
def test_random_statements_after_members_rewritten_between_them(tmp_path, seed):
    """Statements that read members from records leave them in the
    collections' value columns, which later statements read: members
    rewritten between statements (into text, into numbers, removed;
    changed in a rolled back transaction and in one whose COMMIT fails,
    read inside it) are answered as the documents now hold them, in
    memory, live in a directory, reopened and compacted."""
    w = Workload(seed, statements=50)
    with DB() as db:
        w.load(db)
        for _ in range(3):
            assert w.check(db) == []
            w.rewrite(db)
        assert w.check(db) == []
    path = str(tmp_path / "db")
    w = Workload(seed, statements=40)
    with DB(path) as db:
        w.load(db)
        assert w.check(db) == []
        w.rewrite(db)
        assert w.check(db) == []
    with DB(path) as db:
        assert w.check(db) == []
        w.rewrite(db)
        assert w.check(db) == []
        db.compact()
        assert w.check(db) == []
        w.rewrite(db)
        assert w.check(db) == []


# ---- The enumerator itself ---------------------------------------------------

def test_enumerator_orders_fixed_hops_by_start_and_ranges_by_level():
    g = Graph({"n/a": {"_collection": "n"}, "n/b": {"_collection": "n"}, "n/c": {"_collection": "n"}},
              [("n/a", "e", "n/b"), ("n/b", "e", "n/c"), ("n/b", "e", "n/a"), ("n/a", "e", "gone/1")])
    fixed = Pattern(Start.label_of("x", "n"), [Hop("y", "e"), Hop("z", "e")])
    assert [(b.key("x"), b.key("y"), b.key("z")) for b in g.bindings(fixed)] == [
        ("n/a", "n/b", "n/c"), ("n/a", "n/b", "n/a"), ("n/b", "n/a", "n/b")]
    ranged = Pattern(Start.label_of("x", "n"), [Hop("y", "e", lo=0, hi=2)])
    assert [(b.key("x"), b.key("y")) for b in g.bindings(ranged)] == [
        ("n/a", "n/b"), ("n/b", "n/c"), ("n/b", "n/a"), ("n/a", "n/c"), ("n/a", "n/a"), ("n/b", "n/b")]
    back = Pattern(Start.node("n/b", "x"), [Hop("y", None, reverse=True)],)
    assert [b.key("y") for b in g.bindings(back)] == ["n/a"]
    pinned = Pattern(Start.label_of("x", "n"), [Hop("y", "e")], pin="b")
    assert [b.key("y") for b in g.bindings(pinned, [lambda b: apply(">=", b.member("y", "_key"), "b")])] == []


# ---- Small reproductions -----------------------------------------------------------

@pytest.fixture
def keyed():
    """u/p links to u/z (a member of v whose `_key` member is 'z'), to v/y
    (its own `_key` is 'z') and to v/k (its own `_key` is 'other'); w/z is
    keyed 'z' and linked from nothing."""
    db = DB()
    db.put("u/p", json.dumps({"_collection": "u", "nm": "p"}))
    db.put("u/z", json.dumps({"_collection": "v", "nm": "uz"}))
    db.put("v/y", json.dumps({"_collection": "v", "_key": "z", "nm": "vy"}))
    db.put("v/k", json.dumps({"_collection": "v", "_key": "other", "nm": "vk"}))
    db.put("w/z", json.dumps({"_collection": "w", "nm": "wz"}))
    for t in ("u/z", "v/y", "v/k", "v/y"):
        db.link("u/p", t, "f")
    yield db
    db.close()


@pytest.mark.parametrize("label", ["(b:v)", "(b)", "(b:w)"])
def test_a_key_test_on_a_hop_end_selects_by_member_whatever_the_label(keyed, label):
    base = f"FROM MATCH (a:u)-[:f]->{label} WHERE b._key = 'z'"
    assert rows(keyed, f"SELECT b.nm {base}") == ['{"b.nm":"uz"}', '{"b.nm":"vy"}', '{"b.nm":"vy"}']
    assert rows(keyed, f"SELECT COUNT(*) AS n {base}") == ['{"n":3}']
    assert rows(keyed, f"SELECT b.nm, COUNT(*) AS n {base} GROUP BY b.nm") == [
        '{"b.nm":"uz","n":1}', '{"b.nm":"vy","n":2}']
    assert rows(keyed, f"SELECT a.nm, COUNT(*) AS n {base} GROUP BY a.nm") == ['{"a.nm":"p","n":3}']
    assert rows(keyed, f"SELECT b.nm {base} LIMIT 1") == ['{"b.nm":"uz"}']
    assert rows(keyed, f"SELECT b.nm FROM MATCH (a:u)-[:f]->{label} WHERE b._key = 'other'") == ['{"b.nm":"vk"}']
    # A node outside every collection: the same answers.
    keyed.put("loose/z", json.dumps({"nm": "lz"}))
    keyed.link("u/p", "loose/z", "f")
    assert rows(keyed, f"SELECT b.nm {base}") == [
        '{"b.nm":"uz"}', '{"b.nm":"vy"}', '{"b.nm":"vy"}', '{"b.nm":"lz"}']


@pytest.mark.parametrize("sql, name", [
    ("SELECT b._key FROM MATCH ('b')<-[:f]-(b) WHERE b._key = 'b'", "b"),
    ("SELECT a._key, b._key FROM MATCH (a:n)-[:e]->(b)-[:e]->(a)", "a"),
    ("SELECT a._key FROM MATCH (a:n)-[:e]->(b)<-[:e]-(b)", "b"),
    ("SELECT a._key FROM MATCH (a:n)-[a:e]->(b)", "a"),
    ("SELECT a._key FROM MATCH (a:n)-[r:e]->(b)-[r:e]->(c)", "r"),
    ("SELECT n FROM MATCH (a:n)-[:e]->(b) WITH a, COUNT(*) AS n MATCH (a)-[:e]->(n)", "n"),
    ("SELECT a._key FROM MATCH (a:n)-[:e]->(b) WITH a, b MATCH (b)-[:e]->(a)", "a"),
    ("SELECT a._key FROM MATCH (a:n) WITH a MATCH (a)-[:e]->(a)", "a"),
    ("SELECT x.k FROM n AS x, MATCH (a:n)-[:e]->(a)", "a"),
])
def test_a_variable_named_twice_is_refused(sql, name):
    with DB() as db:
        for k in "xyz":
            db.put(f"n/{k}", json.dumps({"_collection": "n", "k": k}))
        db.link("n/x", "n/y", "e")
        db.link("n/y", "n/x", "e")
        db.link("n/y", "n/z", "e")
        with pytest.raises(OSError) as e:
            db.query(sql)
        assert str(e.value) == f"invalid value: variable `{name}` is bound twice"
        # A carried column continues as the stage's start.
        assert rows(db, "SELECT b.k AS k FROM MATCH (a:n)-[:e]->(b) WITH b MATCH (b)-[:e]->(c)") == [
            '{"k":"y"}', '{"k":"y"}', '{"k":"x"}']


@pytest.fixture
def members():
    """Rows whose member m is missing, null and false, from one start."""
    db = DB()
    db.put("s/0", json.dumps({"_collection": "s"}))
    for i, doc in enumerate([{"m": None}, {}, {"m": 1}, {"m": None}, {}, {"m": False}]):
        db.put(f"p/{i}", json.dumps(dict(doc, _collection="p", i=i)))
        db.link("s/0", f"p/{i}", "e")
    yield db
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT b.i AS i, b.m AS m FROM MATCH (a:s)-[:e]->(b) ORDER BY b.m{}",
    "SELECT b.i AS i, b.m AS m FROM MATCH (a:s)-[:e]->(b) ORDER BY m{}",
    "SELECT b.i AS i, b.m AS m FROM MATCH (a:s)-[:e]->(b) WHERE b.i < 9 ORDER BY b.m{}",
    "SELECT b.i AS i, b.m AS m, b AS whole FROM MATCH (a:s)-[:e]->(b) ORDER BY m{}",
    "SELECT c.i AS i, c.m AS m FROM MATCH (a:s) WITH a MATCH (a)-[:e]->(c) ORDER BY c.m{}",
    "SELECT c.i AS i, c.m AS m FROM MATCH (a:s)-[:e]->(b) WITH b MATCH (b) WITH b AS c MATCH (c) ORDER BY m{}",
])
@pytest.mark.parametrize("desc", [False, True])
def test_missing_orders_before_null_on_every_route(members, sql, desc):
    # Plain selects: missing, null, false, numbers; DESC reverses it, ties keep their order.
    got = [(r["i"], r["m"]) for r in (json.loads(t) for t in rows(members, sql.format(" DESC" if desc else "")))]
    want = [(1, None), (4, None), (0, None), (3, None), (5, False), (2, 1)]
    if desc:
        want = [(2, 1), (5, False), (0, None), (3, None), (1, None), (4, None)]
    assert got == want
    plain = [json.loads(t)["i"] for t in rows(members, f"SELECT i FROM p ORDER BY m{' DESC' if desc else ''}")]
    assert plain == [i for i, _ in want]


@pytest.mark.parametrize("desc", ["", " DESC"])
def test_a_group_of_missing_and_null_shows_null(members, desc):
    for sql in (f"SELECT m, COUNT(*) AS n FROM p GROUP BY m ORDER BY m{desc}",
                f"SELECT b.m AS m, COUNT(*) AS n FROM MATCH (a:s)-[:e]->(b) GROUP BY b.m ORDER BY m{desc}",
                f"SELECT b.m AS m, SUM(b.i) AS n FROM MATCH (a:s)-[:e]->(b) GROUP BY b.m ORDER BY m{desc}"):
        got = [json.loads(t) for t in rows(members, sql)]
        assert [r["m"] for r in got] == ([None, False, 1] if not desc else [1, False, None]), sql
    assert rows(members, "SELECT m, COUNT(*) AS n FROM p GROUP BY m") == [
        '{"m":null,"n":4}', '{"m":1,"n":1}', '{"m":false,"n":1}']
    assert rows(members, "SELECT m FROM p WHERE i > 0 GROUP BY m") == ['{"m":null}', '{"m":1}', '{"m":false}']


@pytest.mark.parametrize("first", [0.0, -0.0])
def test_zero_and_negative_zero_give_one_answer_in_either_order(tmp_path, first):
    """MIN and MAX compare the two zeros as equal and show 0.0; sums of
    -0.0 are 0.0 on every route; DISTINCT, GROUP BY and UNION compare texts,
    so the two zeros are two values there, as 1 and 1.0 are."""
    path = str(tmp_path / "db")
    sqls = ["SELECT MIN(b.x) AS lo, MAX(b.x) AS hi, SUM(b.z) AS s, AVG(b.z) AS a FROM MATCH (a:s)-[:e]->(b)",
            "SELECT MIN(b.x) AS lo, MAX(b.x) AS hi, SUM(b.z) AS s, CASE WHEN b.x = 9 THEN 1 END AS c "
            "FROM MATCH (a:s)-[:e]->(b)",
            "SELECT a._key AS k, MIN(b.x) AS lo, MAX(b.x) AS hi, SUM(b.z) AS s FROM MATCH (a:s)-[:e]->(b) "
            "GROUP BY a._key",
            "SELECT MIN(r.w) AS lo, MAX(r.w) AS hi, SUM(r.v) AS s FROM MATCH (a:s)-[r:e]->(b)",
            "SELECT lo, hi, s FROM MATCH (a:s)-[:e]->(b) WITH MIN(b.x) AS lo, MAX(b.x) AS hi, SUM(b.z) AS s "
            "MATCH (c:s)",
            "SELECT MIN(x) AS lo, MAX(x) AS hi, SUM(z) AS s FROM p",
            "SELECT MIN(x.x) AS lo, MAX(x.x) AS hi, SUM(x.z) AS s FROM p AS x, s AS y"]
    with DB(path) as db:
        db.put("s/0", json.dumps({"_collection": "s"}))
        for i, v in enumerate((first, -first)):
            db.put(f"p/{i}", json.dumps({"_collection": "p", "x": v, "z": -0.0}))
            db.link_meta("s/0", f"p/{i}", "e", json.dumps({"w": v, "v": -0.0}))
        live = [rows(db, sql) for sql in sqls]
    with DB(path) as db:
        assert [rows(db, sql) for sql in sqls] == live
        db.compact()
        assert [rows(db, sql) for sql in sqls] == live
    assert [json.loads(r[0]) for r in live] == [
        {"lo": 0.0, "hi": 0.0, "s": 0.0, "a": 0.0}, {"lo": 0.0, "hi": 0.0, "s": 0.0, "c": None},
        {"k": "0", "lo": 0.0, "hi": 0.0, "s": 0.0}, {"lo": 0.0, "hi": 0.0, "s": 0.0},
        {"lo": 0.0, "hi": 0.0, "s": 0.0}, {"lo": 0.0, "hi": 0.0, "s": 0.0}, {"lo": 0.0, "hi": 0.0, "s": 0.0}]
    assert all("-0.0" not in r[0] for r in live)
    with DB(path) as db:
        union = "SELECT b.x AS x FROM MATCH (a:s)-[:e]->(b) UNION SELECT b.x AS x FROM MATCH (a:s)-[:e]->(b)"
        assert sorted(rows(db, union)) == ['{"x":-0.0}', '{"x":0.0}']
        assert sorted(rows(db, "SELECT b.x AS x, COUNT(*) AS n FROM MATCH (a:s)-[:e]->(b) GROUP BY b.x")) == [
            '{"n":1,"x":-0.0}', '{"n":1,"x":0.0}']
