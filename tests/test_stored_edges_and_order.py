"""Edge attributes, edges between keys without nodes, and row order read back
alike live, after reopening, after compact() and after reopening the
compacted database; and the refusal of edge-type names the files cannot
carry."""
import json
import random

import pytest

from velkora import DB

STATES = ("live", "reopened", "compacted", "compacted and reopened")


def each_state(path, fill):
    """Yields (state, db) for the four states of a directory database that
    `fill` wrote, and ("memory", db) for the same writes in memory first."""
    mem = DB()
    fill(mem)
    yield "memory", mem
    mem.close()
    db = DB(str(path))
    fill(db)
    yield "live", db
    db.close()
    db = DB(str(path))
    yield "reopened", db
    db.compact()
    yield "compacted", db
    db.close()
    db = DB(str(path))
    yield "compacted and reopened", db
    db.close()


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def keys(db, sql):
    return [h.slug for h in db.query(sql)]


def same_in_every_state(path, fill, ask):
    answers = {state: ask(db) for state, db in each_state(path, fill)}
    first = answers["memory"]
    for state, got in answers.items():
        assert got == first, state
    return first


# ---- Edge attributes -----------------------------------------------------


def fill_mixed(db):
    for k in "abcdef":
        db.put(f"n/{k}", json.dumps({"_collection": "n", "name": k}))
    # One attribute name, booleans and numbers mixed: the column made by the
    # first value must not turn the others into its kind.
    db.link_meta("n/a", "n/b", "f", '{"w": true}')
    db.link_meta("n/a", "n/c", "f", '{"w": 0}')
    db.link_meta("n/a", "n/d", "f", '{"w": 2.5}')
    db.link_meta("n/b", "n/c", "g", '{"w": 2}')
    db.link_meta("n/b", "n/d", "g", '{"w": false}')
    # Metadata made only of numbers and booleans, from every writer.
    db.link_meta("n/c", "n/d", "h", '{"w": 5}')
    db.execute("INSERT ('n/d')-[:h {w: 8}]->('n/e')")
    db.link_meta("n/e", "n/f", "h", '{"w": 2.5, "s": "x"}')
    db.link_meta("n/f", "n/a", "h", '{"big": 9007199254740993, "neg": -9007199254740993}')
    db.link_meta("n/a", "n/f", "k", '"whole"')


def test_edge_attributes_read_back_as_written(tmp_path):
    def ask(db):
        return {
            "rows": rows(db, "SELECT a._id AS a, b._id AS b, r FROM MATCH (a:n)-[r]->(b)"),
            "w": rows(db, "SELECT b._id AS b, r.w AS w FROM MATCH (a:n)-[r:f]->(b)"),
            "sum": rows(db, "SELECT SUM(r.w) AS s, COUNT(*) AS n FROM MATCH (a:n)-[r:f]->(b)"),
            # COUNT(DISTINCT ...) keeps the aggregate off the edge-column route.
            "sum_rows": rows(db, "SELECT SUM(r.w) AS s, COUNT(DISTINCT b._id) AS n FROM MATCH (a:n)-[r:f]->(b)"),
            "sum_g": rows(db, "SELECT SUM(r.w) AS s, MAX(r.w) AS m FROM MATCH (a:n)-[r:g]->(b)"),
            "eq": [r["b"] for r in rows(db, "SELECT b._id AS b FROM MATCH (a:n)-[r:f]->(b) WHERE r.w = 2.5")],
            "true": [r["b"] for r in rows(db, "SELECT b._id AS b FROM MATCH (a:n)-[r]->(b) WHERE r.w = true")],
            "path": rows(db, "SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'n/c' AND b._key = 'n/a'"),
        }

    got = same_in_every_state(tmp_path / "db", fill_mixed, ask)
    edges = {(r["a"], r["b"]): {k: v for k, v in r["r"].items() if not k.startswith("_")} for r in got["rows"]}
    assert edges[("n/a", "n/b")] == {"w": True}
    assert edges[("n/a", "n/c")] == {"w": 0}
    assert edges[("n/a", "n/d")] == {"w": 2.5}
    assert edges[("n/b", "n/d")] == {"w": False}
    assert edges[("n/c", "n/d")] == {"w": 5}
    assert edges[("n/d", "n/e")] == {"w": 8}
    assert edges[("n/f", "n/a")] == {"big": 9007199254740993, "neg": -9007199254740993}
    assert got["w"] == [{"b": "n/b", "w": True}, {"b": "n/c", "w": 0}, {"b": "n/d", "w": 2.5}]
    assert got["sum"] == got["sum_rows"] == [{"n": 3, "s": 2.5}]
    assert got["sum_g"] == [{"m": 2.0, "s": 2.0}]
    assert got["eq"] == ["n/d"]
    assert sorted(got["true"]) == ["n/b"]
    path = got["path"][0]["r"]
    assert path["nodes"] == ["n/c", "n/d", "n/e", "n/f", "n/a"]
    assert [e.get("attrs") for e in path["edges"]] == [
        {"w": 5}, {"w": 8}, {"s": "x", "w": 2.5}, {"big": 9007199254740993, "neg": -9007199254740993}]



# An edge type per kind of first `w`; later edges carry `w` as one of
# LATER_W, each in the form the database prints it (None: no `w`). Every
# addend of a SUM is a small multiple of 0.5 or so large that the small ones
# vanish next to it, so sums do not depend on the order of the rows.
FIRST_W = {"bool": "true", "int": "3", "float": "2.5", "whole float": "1.0", "text": '"x"', "null": "null",
           "missing": None}
LATER_W = ["true", "false", "0", "2", "-3", "2.0", "-0.0", "0.0", "2.5", "-1.5", "1e+300", '"2"', "null", None,
           "18446744073709551617", "-0", "[1]"]


def edge_history(seed):
    """(nodes, edges, removals): per kind an edge type whose first edge has
    that kind of `w`, then edges with random later values, of all types
    mixed; removals unlink edges, each type's first one always, or remove a
    node."""
    rng = random.Random(seed)
    nodes = [f"n/{i}" for i in range(8)]

    def edge(t, i, w):
        if w is not None:
            meta = '{"k": %d, "w": %s}' % (i, w)
        else:
            meta = rng.choice([None, '{"k": %d}' % i])
        return (rng.choice(nodes), rng.choice(nodes), t, meta)

    types = {kind: "f_" + kind.replace(" ", "_") for kind in FIRST_W}
    firsts = [edge(types[kind], 0, w) for kind, w in FIRST_W.items()]
    later = [edge(t, i, rng.choice(LATER_W)) for t in types.values() for i in range(1, 14)]
    rng.shuffle(later)
    edges = firsts + later
    removals = [("unlink",) + e[:3] for e in firsts + rng.sample(later, 20)]
    removals.append(("remove", rng.choice(nodes)))
    return nodes, edges, removals


def w_text(meta):
    """The `w` an edge was written with, as printed; null when it has none."""
    return meta.split('"w": ', 1)[1][:-1] if meta is not None and '"w": ' in meta else "null"


def surviving(nodes, edges, removals):
    for r in removals:
        if r[0] == "unlink":
            edges = [e for e in edges if e[:3] != r[1:]]
        else:
            nodes = [n for n in nodes if n != r[1]]
            edges = [e for e in edges if r[1] not in e[:2]]
    return nodes, edges


def write_edges(db, nodes, edges, removals=()):
    for n in nodes:
        db.put(n, json.dumps({"_collection": "n"}))
    for a, b, t, meta in edges:
        if meta is None:
            db.link(a, b, t)
        else:
            db.link_meta(a, b, t, meta)
    for r in removals:
        if r[0] == "unlink":
            db.unlink(*r[1:])
        else:
            db.remove(r[1])


def edge_answers(db):
    def texts(sql):
        return sorted(h.payload for h in db.query(sql))

    got = {}
    for kind in FIRST_W:
        m = "FROM MATCH (a:n)-[r:f_%s]->(b)" % kind.replace(" ", "_")
        got[kind] = {
            "rows": texts("SELECT a._key AS a, b._key AS b, r " + m),
            "w": texts("SELECT r.w AS w " + m),
            "aggs": texts("SELECT COUNT(DISTINCT r.w) AS d, COUNT(r.w) AS c, SUM(r.w) AS s, AVG(r.w) AS a, "
                          "MIN(r.w) AS lo, MAX(r.w) AS hi, COUNT(*) AS n " + m),
            "groups": texts("SELECT r.w AS w, COUNT(*) AS n " + m + " GROUP BY r.w"),
            "sum": texts("SELECT SUM(r.w) AS s, MAX(r.w) AS hi " + m),
            "ws": texts("SELECT r.w AS w, COUNT(DISTINCT b._key) AS n " + m + " WHERE r.w >= 0 GROUP BY r.w"),
        }
    return got


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_edge_values_do_not_depend_on_the_types_history(tmp_path, seed):
    # Whatever kind of value an edge type's first edge held, and whether it
    # is still there, every edge reads back as written: equal to a fresh
    # database given the surviving edges, in every state.
    nodes, edges, removals = edge_history(seed)
    kept_nodes, kept_edges = surviving(nodes, edges, removals)
    fresh = DB()
    write_edges(fresh, kept_nodes, kept_edges)
    want = edge_answers(fresh)
    fresh.close()
    for kind in FIRST_W:
        t = "f_" + kind.replace(" ", "_")
        written = ['{"w":%s}' % w_text(e[3]) for e in kept_edges if e[2] == t]
        assert want[kind]["w"] == sorted(written), kind
    for state, db in each_state(tmp_path / "db", lambda db: write_edges(db, nodes, edges, removals)):
        got = edge_answers(db)
        for kind in FIRST_W:
            assert got[kind] == want[kind], (state, kind)


# ---- Edges between keys without nodes --------------------------------------


def fill_dangling(db):
    for k in "ac":
        db.put(f"n/{k}", json.dumps({"_collection": "n"}))
    db.link("n/a", "ghost/x", "t")
    db.link_meta("ghost/x", "n/c", "u", '{"w": 1}')
    db.link("ghost/y", "ghost/z", "t")
    db.link("n/a", "n/c", "direct")


def test_edges_between_keys_without_nodes_survive(tmp_path):
    def ask(db):
        return {
            "count": db.edge_count(),
            "match": rows(db, "SELECT b._id AS b FROM MATCH (a:n)-[]->(b)"),
            "path": rows(db, "SELECT r.length AS l FROM MATCH shortest (a)-[r*]->(b) "
                             "WHERE a._key = 'n/a' AND b._key = 'n/c'"),
        }

    got = same_in_every_state(tmp_path / "db", fill_dangling, ask)
    assert got["count"] == 4
    assert got["match"] == [{"b": "n/c"}]
    assert got["path"] == [{"l": 1}]


def test_a_key_with_edges_that_gets_its_node_after_compaction(tmp_path):
    d = str(tmp_path / "db")
    db = DB(d)
    db.put("n/a", '{"_collection": "n"}')
    db.put("n/c", '{"_collection": "n"}')
    db.link("n/a", "n/x", "t")
    db.link_meta("n/x", "n/c", "t", '{"w": 2}')
    sql = "SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'n/a' AND b._key = 'n/c'"
    assert db.query(sql) == []  # n/x has no node: not crossed, as by MATCH
    db.compact()
    db.close()
    db = DB(d)
    assert db.edge_count() == 2
    db.put("n/x", '{"_collection": "n"}')
    path = json.loads(db.query(sql)[0].payload)["r"]
    assert path["nodes"] == ["n/a", "n/x", "n/c"]
    assert path["edges"][1] == {"from": "n/x", "to": "n/c", "type": "t", "attrs": {"w": 2}}
    assert keys(db, "SELECT * FROM n") == ["n/a", "n/c", "n/x"]
    assert [r["b"] for r in rows(db, "SELECT b._id AS b FROM MATCH (a:n)-[]->(b)")] == ["n/x", "n/c"]
    db.close()


# ---- Row order -----------------------------------------------------------


def fill_order(db):
    db.execute("CREATE INDEX ON u USING btree (n)")
    for k in ["m", "b", "z", "a", "q"]:
        db.put(f"u/{k}", json.dumps({"_collection": "u", "n": 1, "s": k}))
    db.execute("UPDATE u SET s = 'first' WHERE s = 'm'")  # keeps its place
    # So does every other kind of value: a vector, a geometry, NULL.
    db.execute("UPDATE u SET v = [0.5, 2] WHERE s = 'first'")
    db.execute("""UPDATE u SET g = ST_GeomFromGeoJSON('{"type": "Point", "coordinates": [1, 2]}') WHERE s = 'z'""")
    db.execute("UPDATE u SET v = NULL, g = NULL WHERE s = 'first' OR s = 'q'")
    db.put("u/b", json.dumps({"_collection": "u", "n": 1, "s": "again"}))  # a re-put moves last
    db.execute("UPDATE u SET n = 2 WHERE s = 'z'")  # moves to another index key
    db.execute("UPDATE u SET n = 1 WHERE s = 'z'")  # and back, in member order
    db.remove("u/a")
    db.put("u/a", json.dumps({"_collection": "u", "n": 1}))
    for k in "cde":
        db.link(f"u/{k}", "u/q", "in")  # incoming order differs from key order
    for k in "edc":
        db.put(f"u/{k}", json.dumps({"_collection": "u", "n": 3}))
    db.link("u/q", "u/e", "out")
    db.link("u/q", "u/c", "out")


@pytest.mark.parametrize("log", ["binary", "json", "logical"])
def test_row_order_is_the_same_in_every_state(tmp_path, log):
    def fill(db):
        if log == "json":
            db.execute("SET WAL_FORMAT = json")
        if log == "logical":
            db.execute("SET WAL_MODE = logical")
        fill_order(db)

    def ask(db):
        return {
            "scan": keys(db, "SELECT * FROM u"),
            "page": keys(db, "SELECT * FROM u LIMIT 2 OFFSET 1"),
            "indexed": keys(db, "SELECT * FROM u WHERE n = 1"),
            "ties": keys(db, "SELECT * FROM u ORDER BY n"),
            "ties_desc": keys(db, "SELECT * FROM u ORDER BY n DESC"),
            "in": [r["b"] for r in rows(db, "SELECT b._id AS b FROM MATCH (a:u)<-[:in]-(b) WHERE a._key = 'q'")],
            "out": [r["b"] for r in rows(db, "SELECT b._id AS b FROM MATCH (a:u)-[:out]->(b) WHERE a._key = 'q'")],
            # The starts of a labelled pattern come in member order.
            "starts": [(r["a"], r["b"]) for r in rows(db, "SELECT a._key AS a, b._key AS b FROM MATCH (a:u)-[]->(b)")],
        }

    got = same_in_every_state(tmp_path / "db", fill, ask)
    assert got["scan"] == ["u/m", "u/z", "u/q", "u/b", "u/a", "u/e", "u/d", "u/c"]
    assert got["page"] == ["u/z", "u/q"]
    assert got["indexed"] == ["u/m", "u/z", "u/q", "u/b", "u/a"]
    assert got["ties"] == ["u/m", "u/z", "u/q", "u/b", "u/a", "u/e", "u/d", "u/c"]
    assert got["ties_desc"] == ["u/e", "u/d", "u/c", "u/m", "u/z", "u/q", "u/b", "u/a"]
    assert got["in"] == ["u/c", "u/d", "u/e"]
    assert got["out"] == ["u/e", "u/c"]
    assert got["starts"] == [("q", "e"), ("q", "c"), ("e", "q"), ("d", "q"), ("c", "q")]


# ---- Edge-type names -----------------------------------------------------


def test_overlong_edge_type_names_are_refused(tmp_path):
    long_name = "t" * 65536
    db = DB(str(tmp_path / "db"))
    db.put("n/a", '{"_collection": "n"}')
    db.put("n/b", '{"_collection": "n"}')
    with pytest.raises(ValueError, match="edge type name of 65536 bytes is too long"):
        db.link("n/a", "n/b", long_name)
    with pytest.raises(ValueError, match="edge type name of 65536 bytes is too long"):
        db.link_meta("n/a", "n/b", long_name, '{"w": 1}')
    with pytest.raises(OSError, match="invalid value: edge type name of 65536 bytes is too long"):
        db.execute(f"INSERT ('n/a')-[:ok]->('n/b'), ('n/a')-[:{long_name}]->('n/b')")
    with pytest.raises(OSError, match="invalid value: edge type name of 65536 bytes is too long"):
        db.execute(f"MATCH (p:n) INSERT (p)-[:{long_name}]->(g:n {{_key: 'b'}})")
    assert db.edge_count() == 0
    db.link("n/a", "n/b", "t" * 65535)  # the longest name the files carry
    db.compact()
    db.close()
    db = DB(str(tmp_path / "db"))
    assert db.edge_count() == 1
    assert db.edge_types_from_collection("n") == ["t" * 65535]
    db.close()
