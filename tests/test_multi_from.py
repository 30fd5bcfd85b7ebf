"""Multi-source selects through DB.query: join order, conditions, sources of each kind and the join's work bound."""
import json
import random

import pytest

from graph_model import MISSING, Graph, Hop, Pattern, Start, apply, order_key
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


# A condition in a MATCH source's WHERE on a name the pattern does not bind is refused; the form its
# message advises runs and answers like the pattern alone crossed with the filtered collection.
@pytest.mark.parametrize("refused, advice, advised", [
    ("SELECT b.rank AS r, y.rank AS o FROM t AS y, MATCH (a:u)-[:owns]->(b) WHERE a.age = 25 AND y.rank = 9",
     "list the source that binds y last and test y.rank in the WHERE after it",
     "SELECT b.rank AS r, y.rank AS o FROM MATCH (a:u)-[:owns]->(b) WHERE a.age = 25, t AS y WHERE y.rank = 9"),
    ("SELECT b.rank AS r, y.rank AS o FROM MATCH (a:u)-[:owns]->(b) WHERE a.age = 25 AND y.rank = 9, t AS y",
     "list the source that binds y last and test y.rank in the WHERE after it",
     "SELECT b.rank AS r, y.rank AS o FROM MATCH (a:u)-[:owns]->(b) WHERE a.age = 25, t AS y WHERE y.rank = 9"),
    ("SELECT b.rank AS r, y.rank AS o FROM MATCH (y:t), MATCH (a:u)-[:owns]->(b) WHERE a.age = 25 AND y.rank = 9",
     "test y.rank in the WHERE of the MATCH source that binds y",
     "SELECT b.rank AS r, y.rank AS o FROM MATCH (y:t) WHERE y.rank = 9, MATCH (a:u)-[:owns]->(b) WHERE a.age = 25"),
    # A source listed later, and an edge variable.
    ("SELECT b.rank AS r, y.rank AS o FROM MATCH (a:u)-[:owns]->(b) WHERE a.age = 25 AND y.rank < 10, MATCH (y:t) "
     "WHERE y.rank > 8",
     "test y.rank in the WHERE of the MATCH source that binds y",
     "SELECT b.rank AS r, y.rank AS o FROM MATCH (a:u)-[:owns]->(b) WHERE a.age = 25, MATCH (y:t) "
     "WHERE y.rank > 8 AND y.rank < 10"),
    ("SELECT b.rank AS r, c.rank AS o FROM MATCH (a:u)-[y:owns]->(b), MATCH (c:t) WHERE c.rank = 9 AND y.on = 1",
     "test y.on in the WHERE of the MATCH source that binds y",
     "SELECT b.rank AS r, c.rank AS o FROM MATCH (a:u)-[y:owns]->(b) WHERE y.on = 1, MATCH (c:t) WHERE c.rank = 9"),
])
def test_refused_condition_advises_a_form_that_runs(db, refused, advice, advised):
    db.execute("INSERT ('u/1')-[:owns {on: 1}]->('t/3')")
    with pytest.raises(OSError, match="which does not bind y; " + advice):
        db.query(refused)
    assert rows(db, advised) == [{"r": 100, "o": 9}]


@pytest.mark.parametrize("sql, message", [
    ("SELECT a.name FROM MATCH (a:u)-[:owns]->(b) WHERE z.rank = 1, t AS y",
     "which does not bind z; no source binds z"),
    ("SELECT a.name FROM t AS y, MATCH (a:u)-[:owns]->(b) WHERE BM25(y.name, 'x') > 0",
     "y is no node of a pattern, which BM25 and ST_DWITHIN test"),
])
def test_refused_condition_without_a_form_says_why(db, sql, message):
    with pytest.raises(OSError, match=message):
        db.query(sql)


@pytest.fixture
def weighted():
    """Edges with and without attributes, parallel ones, and a two-step walk."""
    d = DB()
    for k, nm in [("a", "Ann"), ("b", "Bob"), ("c", "Cy")]:
        d.put(f"u/{k}", json.dumps({"_collection": "u", "nm": nm, "bio": f"likes {nm.lower()}ra tea"}))
    d.execute("INSERT ('u/a')-[:f {w: 1}]->('u/b'), ('u/a')-[:f {w: 2}]->('u/b'), ('u/b')-[:f {w: 3}]->('u/c'), "
              "('u/a')-[:f]->('u/c')")
    yield d
    d.close()


def cross(alone, other):
    """The rows of a pattern alone crossed with those of another source, the first outermost."""
    return [dict(x, **y) for x in alone for y in other]


# A MATCH source binds its edge variables as a single MATCH does: the rows of the pattern alone, whatever
# source stands beside it and wherever the test on the edge stands.
@pytest.mark.parametrize("items, pattern, where", [
    ("a.nm AS a, r.w AS w, b.nm AS b", "(a:u)-[r:f]->(b)", ""),
    ("a.nm AS a, r.w AS w, b.nm AS b", "(a:u)-[r:f]->(b)", "r.w = 1"),
    ("a.nm AS a, r.w AS w, b.nm AS b", "(a:u)-[r:f]->(b)", "r.w >= 2 AND b.nm <> 'Cy'"),
    ("a.nm AS a, r.w AS w", "(a:u)-[r:f]->(b)", "r.w != 1"),
    ("r AS r", "(a:u)-[r:f]->(b)", "a.nm ILIKE 'b%'"),
    ("b.nm AS b, r._depth AS d, r._path_keys AS p", "(a:u)-[r:f*1..2]->(b)", "r._depth = 2"),
    ("a.nm AS a, s.w AS s, b.nm AS b", "(a:u)-[r:f]->(m)-[s:f]->(b)", "s.w > 2 AND r.w < 2"),
])
def test_edge_variables_of_a_match_source(weighted, items, pattern, where):
    alone = rows(weighted, f"SELECT {items} FROM MATCH {pattern}" + (f" WHERE {where}" if where else ""))
    names = [{"t": n} for n in ("Ann", "Bob", "Cy")]
    own = f"MATCH {pattern}" + (f" WHERE {where}" if where else "")
    assert rows(weighted, f"SELECT {items}, t.nm AS t FROM {own}, u AS t") == cross(alone, names)
    assert rows(weighted, f"SELECT {items}, t.nm AS t FROM u AS t, {own}") == cross(names, alone)
    after = f" WHERE {where}" if where else ""
    assert rows(weighted, f"SELECT {items}, t.nm AS t FROM MATCH {pattern}, u AS t{after}") == cross(alone, names)


def test_edge_members_order_and_function_tests_of_a_match_source(weighted):
    got = rows(weighted, "SELECT r.w AS w, t.nm AS t FROM MATCH (a:u)-[r:f]->(b), u AS t WHERE t.nm = 'Cy' "
                         "ORDER BY r.w DESC")
    assert got == [{"w": 3, "t": "Cy"}, {"w": 2, "t": "Cy"}, {"w": 1, "t": "Cy"}, {"w": None, "t": "Cy"}]
    weighted.execute("CREATE INDEX ON u USING bm25 (bio)")
    pattern = "MATCH (a:u)-[r:f]->(b) WHERE BM25(b.bio, 'cyra') > 0 AND r.w > 0"
    alone = rows(weighted, f"SELECT a.nm AS a, r.w AS w FROM {pattern}")
    assert alone == [{"a": "Bob", "w": 3}]
    assert rows(weighted, f"SELECT a.nm AS a, r.w AS w, t.nm AS t FROM {pattern}, u AS t WHERE t.nm = 'Ann'") == \
        [dict(alone[0], t="Ann")]


# A name is bound once per statement: by one source, and once within a shortest path.
@pytest.mark.parametrize("sql, name", [
    ("SELECT a.name FROM MATCH (a:u)-[:owns]->(b), MATCH (a:u)-[:owns]->(c)", "a"),
    ("SELECT a.name FROM MATCH (a:u)-[:owns]->(b), u AS a", "a"),
    ("SELECT a.name FROM u AS a, MATCH (a:u)-[:owns]->(b)", "a"),
    ("SELECT a.name FROM u AS a, u AS a", "a"),
    ("SELECT u.name FROM u, u", "u"),
    ("SELECT r.w FROM MATCH (a:u)-[r:owns]->(b), t AS r", "r"),
    ("SELECT x.name FROM u AS x, MATCH (b:t), MATCH shortest((a)-[p]->(b)) WHERE a._key = 'u/1' AND b._key = 't/1'",
     "b"),
    ("SELECT p.length FROM MATCH shortest((a)-[p]->(b)) WHERE a._key = 'u/1' AND b._key = 't/1', u AS p", "p"),
    ("SELECT a.name FROM MATCH shortest((a)-[a]->(b)) WHERE a._key = 'u/1' AND b._key = 't/1'", "a"),
    ("SELECT a.name FROM MATCH shortest((a)-[p]->(a)) WHERE a._key = 'u/1'", "a"),
    ("SELECT a.name FROM u AS x, MATCH shortest((a)-[b]->(b)) WHERE a._key = 'u/1' AND b._key = 't/1'", "b"),
])
def test_a_name_bound_twice_is_refused(db, sql, name):
    with pytest.raises(OSError) as e:
        db.query(sql)
    assert str(e.value) == f"invalid value: variable `{name}` is bound twice"


def test_unnamed_nodes_of_two_sources_bind_nothing_twice(db):
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH (:u)-[:owns]->(), MATCH (:u)-[:owns]->()") == [{"n": 4}]
    assert rows(db, "SELECT COUNT(*) AS n FROM MATCH ()-[:owns]->(), MATCH ()<-[:owns]-()") == [{"n": 4}]


def test_match_source_with_its_own_where_listed_first(db):
    pattern = "MATCH (a:u)-[:owns]->(b) WHERE a._key = '1'"
    alone = rows(db, f"SELECT a.name AS n, b.rank AS r FROM {pattern}")
    assert alone == [{"n": "Ann", "r": 10}]
    ranks = [json.loads(db.get(f"t/{i}"))["rank"] for i in (1, 2, 3)]
    assert rows(db, f"SELECT a.name AS n, b.rank AS r, y.rank AS o FROM {pattern}, t AS y") == [
        dict(row, o=o) for row in alone for o in ranks]
    assert rows(db, f"SELECT a.name AS n, y.rank AS o FROM {pattern}, t AS y WHERE y.rank > 9 LIMIT 1") == [
        {"n": "Ann", "o": 10}]
    # A shortest path written first keeps its key conditions.
    assert rows(db, "SELECT p.nodes AS path, x.name AS n FROM MATCH shortest (a)-[p*]->(b) "
                    "WHERE a._key = 'u/1' AND b._key = 't/1', u AS x WHERE x.age = 25") == [
        {"path": ["u/1", "t/1"], "n": "Bob"}]


def test_join_past_work_bound_is_refused(db):
    for i in range(216):
        db.put(f"big/{i}", json.dumps({"_collection": "big"}))
    with pytest.raises(OSError, match="multi-source join exceeds 10000000 rows"):
        db.query("SELECT a._key FROM big AS a, big AS b, big AS c")


def test_count_over_three_sources_is_one_row():
    d = DB()
    for i in range(200):
        d.put(f"users/u{i}", json.dumps({"_collection": "users", "n": i, "bio": "b" * 900}))
    assert rows(d, "SELECT COUNT(*) FROM users AS a, users AS b, users AS c") == [{"count": 8000000}]
    assert rows(d, "SELECT COUNT(*) AS n, MAX(c.n) AS top FROM users AS a, users AS b, users AS c "
                   "WHERE a.n < 3 AND b.n = 7") == [{"n": 600, "top": 199.0}]
    d.close()


# An independent model of the join: nested loops over the documents.
OPS = {">": lambda x, y: x > y, "<=": lambda x, y: x <= y, "=": lambda x, y: x == y}


def model_rows(colls, sources, conds):
    """The joined rows that pass, as dicts alias -> document."""
    out = []

    def walk(i, row):
        if i == len(sources):
            out.append(dict(row))
            return
        coll, alias = sources[i]
        for doc in colls[coll]:
            row[alias] = doc
            walk(i + 1, row)
        row.pop(alias, None)

    walk(0, {})
    return [r for r in out if all(var in r and field in r[var] and type(r[var][field]) is type(value)
                                  and OPS[op](r[var][field], value) for var, field, op, value in conds)]


def num(row, var, field):
    v = row.get(var, {}).get(field)
    return float(v) if type(v) is int else 0.0


def random_collection(rng, name):
    docs = []
    for _ in range(rng.choice([0, 1, 4, 9, 13])):
        doc = {"_collection": name, "v": rng.randint(-5, 20)}
        if rng.random() < 0.8:
            doc["g"] = rng.choice(["x", "y", "z"])
        docs.append(doc)
    return docs


def test_multi_source_selects_match_a_nested_loop_join():
    rng = random.Random(3605)
    for trial in range(30):
        d = DB()
        colls = {name: random_collection(rng, name) for name in ("p", "q", "r")}
        for name, docs in colls.items():
            for i, doc in enumerate(docs):
                d.put(f"{name}/{i}", json.dumps(doc))
        colls = {name: [json.loads(d.get(f"{name}/{i}")) for i in range(len(docs))] for name, docs in colls.items()}
        for _ in range(12):
            sources = [(rng.choice("pqr"), alias) for alias in "abc"[:rng.randint(2, 3)]]
            conds = rng.sample([("a", "v", ">", rng.randint(-5, 20)), ("b", "g", "=", rng.choice("xyz")),
                                ("c", "v", "<=", rng.randint(-5, 20)), ("a", "g", "=", "y")], rng.randint(0, 2))
            where = " AND ".join(f"{v}.{f} {op} {json.dumps(x).replace(chr(34), chr(39))}" for v, f, op, x in conds)
            tail = " FROM " + ", ".join(f"{c} AS {a}" for c, a in sources) + (f" WHERE {where}" if where else "")
            want = model_rows(colls, sources, conds)
            sql = ("SELECT COUNT(*) AS n, SUM(a.v) AS s, MIN(b.v) AS lo, MAX(a.v + b.v) AS hi, AVG(b.v) AS m, "
                   "COUNT(DISTINCT a.g) AS d" + tail)
            sums = [num(r, "a", "v") for r in want]
            both = [num(r, "a", "v") + num(r, "b", "v") for r in want]
            assert rows(d, sql) == [{
                "n": len(want), "s": float(sum(sums)),
                "lo": min((num(r, "b", "v") for r in want), default=None), "hi": max(both, default=None),
                "m": sum(num(r, "b", "v") for r in want) / len(want) if want else None,
                "d": len({json.dumps(r["a"]["g"]) for r in want if "g" in r["a"]}),
            }], sql
            limit = rng.choice([None, 0, 3])
            sql = "SELECT a.v AS x, b.g AS y" + tail + (f" LIMIT {limit}" if limit is not None else "")
            got = rows(d, sql)
            expect = [{"x": r["a"]["v"], "y": r["b"].get("g")} for r in want]
            assert got == (expect if limit is None else expect[:limit]), sql
        d.close()


# Members of every kind, missing and null among them, for the one order of ORDER BY.
VALUES = [MISSING, MISSING, None, None, True, False, 0, 1, 2.5, -3, "a", "b", "", [1], {"x": 1}]


def drawn(rng, i, **fixed):
    """The first document of a collection misses its members, the second holds them null."""
    doc = dict(fixed, i=i)
    for m in ("v", "w"):
        value = [MISSING, None][i] if i < 2 else rng.choice(VALUES)
        if value is not MISSING:
            doc[m] = value
    return doc


@pytest.mark.parametrize("seed", range(6))
def test_multi_source_order_puts_missing_before_null_like_a_model(seed):
    """Rows of a collection joined with a pattern's paths (graph_model's enumerator), ordered by a member of
    either source, selected or not, by alias, ASC and DESC, with and without LIMIT: a stable sort of the joined
    rows in the one order of ORDER BY, where a missing member sorts before null and shows as null. Conditions
    in the pattern's WHERE (on its start and its hop) and a lone-node pattern give the model's rows too."""
    rng = random.Random(seed)
    d = DB()
    keys = []
    for i in range(rng.randint(3, 7)):
        keys.append(f"o/{i}")
        d.put(keys[-1], json.dumps(drawn(rng, i, _collection="o")))
    for i in range(rng.randint(3, 6)):
        keys.append(f"p/{i}")
        d.put(keys[-1], json.dumps(drawn(rng, i, _collection="p")))
    edges = [(rng.choice(keys[-6:]), "e", rng.choice(keys)) for _ in range(rng.randint(4, 12))]
    for src, typ, dst in edges:
        d.link(src, dst, typ)
    g = Graph.from_db(d, keys, edges)
    coll = [k for k in keys if k.startswith("o/")]
    ties = 0  # statements whose order holds a missing member and a null one
    # (test on the start, test on the hop's end, whether there is a hop); a test is (member, SQL literal, value).
    for start_test, hop_test, hops in [(None, None, True), (("w", "TRUE", True), None, True),
                                       (None, ("v", "1", 1), True), (("v", "NULL", None), ("w", "'a'", "a"), True),
                                       (None, None, False), (("w", "1", 1), None, False)]:
        pattern = Pattern(Start.label_of("a", "p"), [Hop("b", "e")] if hops else [])
        tests = [(var, t) for var, t in (("a", start_test), ("b", hop_test)) if t]
        where = [f"{var}.{m} = {text}" for var, (m, text, _) in tests]
        paths = g.bindings(pattern, where=[lambda b, var=var, t=t: apply("=", b.member(var, t[0]), t[2])
                                           for var, t in tests])
        joined = [(x, p) for x in coll for p in paths]  # the first source outermost
        source = "MATCH (a:p)" + ("-[:e]->(b)" if hops else "") + (" WHERE " + " AND ".join(where) if where else "")
        last = "b" if hops else "a"

        def member(row, ref):
            var, m = ref.split(".")
            x, p = row
            return g.docs[x].get(m, MISSING) if var == "x" else p.member(var, m)

        for ref, item in [("x.v", "x.v AS s"), (f"{last}.w", f"{last}.w AS s"), ("s", f"{last}.v AS s"),
                          ("a.v", "x.w AS s")]:
            key = f"{last}.v" if ref == "s" else ref
            for desc in (False, True):
                for limit in (None, 3):
                    sql = (f"SELECT x._key AS x, {last}._key AS k, {item} FROM o AS x, {source} "
                           f"ORDER BY {ref} {'DESC' if desc else 'ASC'}" + (f" LIMIT {limit}" if limit else ""))
                    ranked = sorted(joined, key=lambda r: order_key(member(r, key)), reverse=desc)[:limit]
                    shown = item.split(" AS ")[0]
                    want = [{"x": g.docs[r[0]]["_key"], "k": r[1].doc(last)["_key"],
                             "s": None if member(r, shown) is MISSING else member(r, shown)} for r in ranked]
                    assert rows(d, sql) == want, sql
                    keys_ = [member(r, key) for r in ranked]
                    ties += MISSING in keys_ and None in keys_
    assert ties > 0
    d.close()
