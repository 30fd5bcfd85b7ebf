"""Multi-source selects through DB.query: join order, conditions, sources of each kind and the join's work bound."""
import json
import random

import pytest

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
