"""GROUP BY, HAVING and aggregates through DB.query."""
import json
import random

import pytest

from velkora import DB

CITIES = ["Oslo", "Rome", "Oslo", "Paris", "Rome", "Oslo", "Oslo", "Oslo", "Oslo", "Lima"]


@pytest.fixture
def db():
    d = DB()
    for i, city in enumerate(CITIES):
        d.put(f"users/u{i}", json.dumps({"_collection": "users", "name": f"n{i}", "city": city,
                                         "age": 20 + i, "score": i % 3}))
    d.put("users/nocity", json.dumps({"_collection": "users", "name": "x", "age": 1}))
    d.put("users/nullcity", json.dumps({"_collection": "users", "name": "y", "city": None, "age": "old"}))
    d.put("pets/p1", json.dumps({"_collection": "pets", "name": "rex", "city": "Oslo", "age": 3}))
    yield d
    d.close()


def rows(db, sql, params=None):
    hits = db.query(sql, params) if params is not None else db.query(sql)
    for h in hits:
        assert h.slug == ""
    return [h.payload for h in hits]


def test_groups_in_first_seen_order(db):
    assert rows(db, "SELECT city, COUNT(*), AVG(age) FROM users GROUP BY city") == [
        '{"avg":24.666666666666668,"city":"Oslo","count":6}',
        '{"avg":22.5,"city":"Rome","count":2}',
        '{"avg":23.0,"city":"Paris","count":1}',
        '{"avg":29.0,"city":"Lima","count":1}',
        # A missing city and a null one form one group, shown as null (its
        # first row lacks the member).
        '{"avg":1.0,"city":null,"count":2}',
    ]


def test_having_count_keeps_exactly_the_larger_groups(db):
    assert rows(db, "SELECT city FROM users GROUP BY city HAVING COUNT(*) > 5") == ['{"city":"Oslo"}']
    assert rows(db, "SELECT city FROM users GROUP BY city HAVING COUNT(*) > 6") == []
    assert rows(db, "SELECT city, COUNT(*) AS n FROM users GROUP BY city HAVING COUNT(*) >= 2") == [
        '{"city":"Oslo","n":6}', '{"city":"Rome","n":2}', '{"city":null,"n":2}']
    assert rows(db, "SELECT city FROM users GROUP BY city HAVING COUNT(*) > $1", [1]) == [
        '{"city":"Oslo"}', '{"city":"Rome"}', '{"city":null}']


def test_every_aggregate_has_its_own_accumulator(db):
    # SUM(age) and SUM(score) never share one; an aggregate only in HAVING is computed.
    assert rows(db, "SELECT city, SUM(age) AS a, SUM(score) AS s FROM users WHERE city = 'Oslo' GROUP BY city") \
        == ['{"a":148.0,"city":"Oslo","s":7.0}']
    assert rows(db, "SELECT city, SUM(age) FROM users GROUP BY city HAVING SUM(score) > 2") == [
        '{"city":"Oslo","sum":148.0}']
    assert rows(db, "SELECT city FROM users GROUP BY city HAVING MAX(age) < 22 AND MIN(age) >= 1") == ['{"city":null}']


def test_having_between_in_and_like_are_evaluated(db):
    q = "SELECT city, COUNT(*) AS n FROM users GROUP BY city HAVING "
    assert rows(db, q + "n BETWEEN 2 AND 5") == ['{"city":"Rome","n":2}', '{"city":null,"n":2}']
    assert rows(db, q + "city IN ('Lima', 'Paris')") == ['{"city":"Paris","n":1}', '{"city":"Lima","n":1}']
    assert rows(db, q + "city LIKE '%o%'") == ['{"city":"Oslo","n":6}', '{"city":"Rome","n":2}']
    assert rows(db, q + "city ILIKE 'LI%'") == ['{"city":"Lima","n":1}']


def test_count_of_a_field_counts_present_values_of_any_type(db):
    assert rows(db, "SELECT COUNT(name) AS names, COUNT(city) AS cities, COUNT(age) AS ages FROM users") == [
        '{"ages":12,"cities":10,"names":12}']
    assert rows(db, "SELECT COUNT(DISTINCT city) AS d FROM users") == ['{"d":4}']


# Over no rows every aggregate is as over rows without numbers: counts 0,
# SUM 0.0, AVG, MIN and MAX null.
@pytest.mark.parametrize("sql, want", [
    ("SELECT COUNT(*) AS c, SUM(age) AS s, AVG(age) AS a, MIN(age) AS lo, MAX(age) AS hi, "
     "COUNT(DISTINCT age) AS d FROM users WHERE age > 1000", '{"a":null,"c":0,"d":0,"hi":null,"lo":null,"s":0.0}'),
    ("SELECT COUNT(*) AS n, SUM(age) AS s FROM users WHERE age > 1000", '{"n":0,"s":0.0}'),
    ("SELECT COUNT(age), MAX(age) AS m FROM users WHERE age > 1000", '{"count":0,"m":null}'),
    ("SELECT SUM(age) FROM users WHERE age > 1000", '{"sum":0.0}'),
    ("SELECT SUM(age), name FROM nothing", '{"sum":0.0}'),
])
def test_aggregates_of_no_rows(db, sql, want):
    assert rows(db, sql) == [want]


def test_aggregates_of_nothing(db):
    # Over text values only.
    assert rows(db, "SELECT SUM(name), AVG(name), MIN(name), MAX(name) FROM users") == [
        '{"avg":null,"max":null,"min":null,"sum":0.0}']
    assert rows(db, "SELECT city, COUNT(*) FROM users WHERE age > 1000 GROUP BY city") == []



# The whole-set row over no rows, per item: as over rows without numbers.
NO_ROWS = {"s": 0.0, "a": None, "lo": None, "hi": None, "n": 0, "c": 0, "d": 0}
AGG_ITEMS = {"s": "SUM({})", "a": "AVG({})", "lo": "MIN({})", "hi": "MAX({})", "n": "COUNT(*)", "c": "COUNT({})",
             "d": "COUNT(DISTINCT {})"}
COUNTS = {"n", "c", "d"}
# Item sets that take the different paths: every aggregate, each alone,
# counts only (counted without reading), a count beside a sum.
ITEM_SETS = [list(AGG_ITEMS)] + [[k] for k in AGG_ITEMS] + [["n", "c"], ["n", "s"]]


def agg_select(keys, field, source):
    return "SELECT " + ", ".join(AGG_ITEMS[k].format(field) + " AS " + k for k in keys) + " FROM " + source


def agg_row(keys, values):
    return json.dumps({k: values[k] for k in sorted(keys)}, separators=(",", ":"))


def fill_no_numbers(db):
    rng = random.Random(7)
    for i in range(40):
        doc = {"_collection": "c", "k": rng.randrange(100)}
        kind = rng.randrange(3)
        if kind == 0:
            doc["m"] = rng.choice(["x", "y"])
        elif kind == 1:
            doc["m"] = None
        db.put(f"c/{i}", json.dumps(doc))


def test_aggregates_over_no_rows_agree_on_every_route(tmp_path):
    nothing = ["c WHERE m = 'nothing'", "c WHERE k > 1000", "c WHERE m = 'x' AND k < 0",
               "c WHERE m IN ('p', 'q') OR k < -1", "nothere", "c WHERE k = 'text'"]

    def routes():
        mem = DB()
        fill_no_numbers(mem)
        yield "memory", mem
        mem.execute("CREATE INDEX ON c USING btree (m, k)")
        yield "memory, indexed", mem
        mem.close()
        d = str(tmp_path / "db")
        db = DB(d)
        fill_no_numbers(db)
        yield "directory", db
        db.compact()
        db.close()
        db = DB(d)
        yield "compacted and reopened", db
        db.execute("CREATE INDEX ON c USING btree (m, k)")
        yield "compacted, indexed", db
        db.close()

    for route, db in routes():
        for keys in ITEM_SETS:
            # Over rows that hold no number (texts, nulls, missing members).
            texts = json.loads(rows(db, agg_select(keys, "m", "c WHERE m = 'x' OR m IS NULL"))[0])
            for source in nothing:
                got = rows(db, agg_select(keys, "m", source))
                assert got == [agg_row(keys, NO_ROWS)], (route, keys, source)
                assert {k: v for k, v in json.loads(got[0]).items() if k not in COUNTS} == \
                    {k: v for k, v in texts.items() if k not in COUNTS}, (route, keys, source)


def test_graph_and_joined_aggregates_over_no_rows_give_the_same_row():
    db = DB()
    fill_no_numbers(db)
    for i in range(10):
        db.link_meta(f"c/{i}", f"c/{i + 1}", "e", json.dumps({"w": i}))
    sources = ["MATCH (a:c)-[r:none]->(b)", "MATCH (a:c)-[r:e]->(b) WHERE a.k > 1000",
               "MATCH (a:c)-[r:e]->(b) WHERE a._key = 'zz'", "MATCH (a:c)-[r:e*1..2]->(b) WHERE a.k > 1000",
               "MATCH (a:c)-[r:e]->(b)-[q:e]->(x) WHERE r.w > 1000",
               "c AS u, MATCH (a:c)-[r:e]->(b) WHERE a.k > 1000"]
    for keys in ITEM_SETS:
        for field in ("r.w", "b.k"):
            for source in sources:
                got = rows(db, agg_select(keys, field, source))
                assert got == [agg_row(keys, NO_ROWS)], (keys, field, source)


def test_paging_applies_to_finished_rows(db):
    assert rows(db, "SELECT COUNT(*) FROM users LIMIT 5") == ['{"count":12}']
    assert rows(db, "SELECT COUNT(*) FROM users LIMIT 5 OFFSET 1") == []
    assert rows(db, "SELECT city, COUNT(*) AS n FROM users GROUP BY city ORDER BY n DESC LIMIT 2 OFFSET 1") == [
        '{"city":"Rome","n":2}', '{"city":null,"n":2}']
    assert rows(db, "SELECT city FROM users GROUP BY city ORDER BY city LIMIT 2") == ['{"city":null}', '{"city":"Lima"}']
    # DISTINCT before the limit: the two distinct counts both come back.
    assert rows(db, "SELECT DISTINCT COUNT(*) AS n FROM users GROUP BY city LIMIT 2") == ['{"n":6}', '{"n":2}']


def test_select_star_group_rows_are_first_payloads(db):
    got = [json.loads(p) for p in rows(db, "SELECT * FROM users GROUP BY city")]
    assert [g["name"] for g in got] == ["n0", "n1", "n3", "n9", "x"]
    assert got[0]["_collection"] == "users"


def test_grouped_values_keep_their_form(db):
    db.put("t/1", json.dumps({"_collection": "t", "k": 1, "v": 3}))
    db.put("t/2", json.dumps({"_collection": "t", "k": 1.0, "v": 5}))
    db.put("t/3", json.dumps({"_collection": "t", "k": "1", "v": 5}))
    # 1, 1.0 and "1" are three groups; MIN of integers is a float.
    assert rows(db, "SELECT k, MIN(v), COUNT(DISTINCT v) FROM t GROUP BY k") == [
        '{"count":1,"k":1,"min":3.0}', '{"count":1,"k":1.0,"min":5.0}', '{"count":1,"k":"1","min":5.0}']


def test_group_keys_and_projections_of_wide_integers_keep_their_digits(db):
    # Integers beyond 64 bits (and -0) compare by their float value in the
    # typed columns but print as stored, before and after a column exists.
    for i, k in enumerate(["123456789012345678901234567890", "-0", "123456789012345678901234567890"]):
        db.put(f"w/{i}", '{"_collection": "w", "k": %s, "i": %d}' % (k, i))
    for _ in range(2):
        assert rows(db, "SELECT k, COUNT(*) FROM w GROUP BY k") == [
            '{"count":2,"k":123456789012345678901234567890}', '{"count":1,"k":-0}']
        assert [h.payload for h in db.query("SELECT k FROM w WHERE k > -1")] == [
            '{"k":123456789012345678901234567890}', '{"k":-0}', '{"k":123456789012345678901234567890}']


def test_having_without_group_by_tests_the_aggregate_row(db):
    assert rows(db, "SELECT COUNT(*) AS k FROM users HAVING k > 5") == ['{"k":12}']
    assert rows(db, "SELECT COUNT(*) AS k FROM users HAVING k > 12") == []
    assert rows(db, "SELECT COUNT(*) AS k, MAX(age) AS m FROM users WHERE age > 1000 HAVING k = 0") == [
        '{"k":0,"m":null}']
    assert rows(db, "SELECT COUNT(*) AS k FROM users HAVING SUM(score) > 100") == []


@pytest.mark.parametrize("sql", [
    "SELECT name FROM users HAVING name IS NOT NULL",
    "SELECT name FROM users HAVING name IS NULL",
    "SELECT * FROM users HAVING COUNT(*) > 0",
])
def test_having_without_group_by_or_aggregate_is_refused(db, sql):
    with pytest.raises(OSError) as info:
        db.query(sql)
    assert info.value.args == ("invalid value: HAVING needs GROUP BY or an aggregate in the select list",)


# Answers through the typed value columns, after writes that change members
# in place, against a database built afresh from the same documents (its
# columns read from the records): overwrites that change, add and remove
# members or change their type, UPDATEs, a failed transaction; live,
# reopened and compacted.
GROUP_QUERIES = [
    "SELECT city, COUNT(*) AS k, SUM(age), MIN(age), MAX(score), COUNT(score) AS c FROM users GROUP BY city",
    "SELECT age, COUNT(*) FROM users WHERE city IS NOT NULL GROUP BY age",
    "SELECT _key, city, age FROM users WHERE age > 3",
    "SELECT _key, score FROM users WHERE city = 'Oslo' OR score = 'x'",
    "SELECT COUNT(*) FROM users WHERE age BETWEEN 2 AND 6 AND city != 'Rome'",
]
VALUES = [0, 1, 2.5, 7, -3, "7", "x", "Oslo", "Rome", None, True, [1, 2], {"a": 1}, 18446744073709551615]


def _fresh_answers(db):
    fresh = DB()
    for h in db.query("SELECT _id FROM users"):
        fresh.put(h.slug, db.get(h.slug))
    answers = [rows(fresh, q) if "GROUP" in q else [h.payload for h in fresh.query(q)] for q in GROUP_QUERIES]
    fresh.close()
    return answers


def _answers(db):
    return [rows(db, q) if "GROUP" in q else [h.payload for h in db.query(q)] for q in GROUP_QUERIES]


@pytest.mark.parametrize("where", ["memory", "directory"])
def test_column_answers_after_changing_writes_match_a_fresh_build(tmp_path, where):
    import random

    rng = random.Random(72)
    path = str(tmp_path / "db")
    db = DB() if where == "memory" else DB(path)

    def doc():
        d = {"_collection": "users"}
        for f in ("city", "age", "score"):
            if rng.random() < 0.8:
                d[f] = rng.choice(VALUES)
        return json.dumps(d)

    for i in range(40):
        db.put(f"users/u{i}", doc())
    for step in range(30):
        _answers(db)  # the columns are made, then kept current by the writes
        for _ in range(5):
            db.put(f"users/u{rng.randrange(48)}", doc())
        field = rng.choice(["city", "age", "score"])
        value = json.dumps(rng.choice(VALUES[:11]))
        value = value.replace('"', "'") if value != "null" else "null"
        db.execute(f"UPDATE users SET {field} = {value}, age = {rng.randrange(8)} WHERE age > {rng.randrange(6)}")
        # A vector assignment rewrites each row as a put that keeps its place.
        city = rng.choice(["'Oslo'", "'Rome'", "7", "null"])
        db.execute(f"UPDATE users SET v = [1, 2], city = {city} WHERE score != {rng.randrange(3)}")
        db.execute("BEGIN")
        db.execute(f"UPDATE users SET city = 'Lima', score = 'x' WHERE age < {rng.randrange(6)}")
        db.execute("INSERT INTO users (n) VALUES (1)")  # no key: fails, the unit is undone
        with pytest.raises(Exception):
            db.execute("COMMIT")
        if where == "directory" and step % 10 == 9:
            if step % 20 == 9:
                db.compact()
            db.close()
            db = DB(path)
        assert _answers(db) == _fresh_answers(db), step
    db.close()


# ---- Grouped items by alias, and the group of missing and null members ------------------------

def _load_groups(db, null_first):
    """c/0..c/6: groups a, b and the null group in that order of first rows;
    the null group's first row holds null or lacks g."""
    gs = ["a", "b", None if null_first else "missing", "a", "missing" if null_first else None, "missing", None]
    for i, g in enumerate(gs):
        doc = {"_collection": "c", "i": i, "k": i % 2}
        if g != "missing":
            doc["g"] = g
        db.put(f"c/{i}", json.dumps(doc))


def group_routes(tmp_path, load):
    """(route, database, WHERE text) with the same documents: grouped from
    the value columns, from the records (a B-tree seeds the candidates), with
    a B-tree on the grouped member, in a directory live, reopened and
    compacted."""
    mem = DB()
    load(mem)
    yield "memory", mem, ""
    mem.execute("CREATE INDEX ON c USING btree (i)")
    yield "memory, seeded by a B-tree", mem, " WHERE i >= 0"
    mem.execute("CREATE INDEX ON c USING btree (g)")
    yield "memory, B-tree on the grouped member", mem, ""
    mem.close()
    path = str(tmp_path / "db")
    db = DB(path)
    load(db)
    yield "directory", db, ""
    db.execute("CREATE INDEX ON c USING btree (i)")
    db.close()
    db = DB(path)
    yield "reopened", db, " WHERE i >= 0"
    db.compact()
    yield "compacted", db, ""
    db.close()


CASE_ITEM = "CASE WHEN g = 'b' THEN 'B' ELSE 'other' END AS u"
# (HAVING and ORDER BY, the groups kept in order: a, b and None for the null group)
ALIAS_CASES = [
    ("HAVING h = 'b'", ["b"]),
    ("HAVING h != 'b'", ["a", None]),
    ("HAVING h <> 'a' ORDER BY h DESC", ["b", None]),
    ("HAVING h IS NULL", [None]),
    ("HAVING h IS NOT NULL ORDER BY h DESC", ["b", "a"]),
    ("HAVING h = NULL", [None]),
    ("HAVING h IN ('a', NULL)", ["a", None]),
    ("HAVING h NOT IN ('a')", ["b", None]),
    ("HAVING NOT h = 'a'", ["b", None]),
    ("HAVING h = 'b' OR n > 2", ["b", None]),
    ("HAVING n > 1 AND h IS NOT NULL", ["a"]),
    ("HAVING h LIKE 'a%'", ["a"]),
    ("HAVING g = 'b'", ["b"]),  # the grouped member by its own name
    ("HAVING g = NULL ORDER BY h", [None]),
    ("HAVING u = 'B'", ["b"]),  # a computed item by its alias, as ORDER BY reads it
    ("ORDER BY h", [None, "a", "b"]),
    ("ORDER BY h DESC", ["b", "a", None]),
    ("ORDER BY g DESC, n", ["b", "a", None]),
]


@pytest.mark.parametrize("null_first", [True, False], ids=["null group starts with null", "starts without g"])
def test_having_reads_grouped_items_by_alias_on_every_route(tmp_path, null_first):
    for route, db, where in group_routes(tmp_path, lambda db: _load_groups(db, null_first)):
        for tail, want in ALIAS_CASES:
            sql = f"SELECT g AS h, COUNT(*) AS n, {CASE_ITEM} FROM c{where} GROUP BY g {tail}"
            got = rows(db, sql)
            assert [json.loads(r)["h"] for r in got] == want, (route, sql)
        # Without HAVING or a computed item, the B-tree on g may answer alone.
        assert rows(db, f"SELECT g AS h, COUNT(*) AS n FROM c{where} GROUP BY g ORDER BY h DESC") == [
            '{"h":"b","n":1}', '{"h":"a","n":2}', '{"h":null,"n":4}'], route


def test_graph_groups_order_by_alias_and_null_group():
    for null_first in (True, False):
        with DB() as db:
            _load_groups(db, null_first)
            db.put("t/x", json.dumps({"_collection": "t"}))
            for i in range(7):
                db.link(f"c/{i}", "t/x", "e")
            for pattern in ("(a:c)", "(a:c)-[:e]->(t)"):
                for order, want in [("h", [None, "a", "b"]), ("h DESC", ["b", "a", None]), ("a.g DESC", ["b", "a", None])]:
                    sql = f"SELECT a.g AS h, COUNT(*) AS n FROM MATCH {pattern} GROUP BY a.g ORDER BY {order}"
                    assert [json.loads(r)["h"] for r in rows(db, sql)] == want, (null_first, sql)


# The null group against a model: random documents whose k1 and k2 are
# missing, null, texts or numbers; grouped by k1 or by k1 and k2, tested by
# HAVING on the grouped values (by name and by alias) and ordered by one or
# two keys. The model knows nothing of first rows: a group's values are
# null where its rows lack the member or hold null.
NULL_GROUP_VALUES = ["missing", None, "x", "y", 1, 1.0, 2]
NULL_GROUP_TESTS = ["{} = NULL", "{} IN (NULL)", "{} IN ('x', NULL)", "{} IS NULL", "{} IS NOT NULL", "{} != 'x'",
                    "{} = 1", "NOT {} = NULL"]


def _rank(v):
    if v is None:
        return (1, 0)
    if isinstance(v, (int, float)):
        return (4, v)
    return (5, v)


def _model_test(test, v):
    if test == "{} = NULL" or test == "{} IN (NULL)" or test == "{} IS NULL":
        return v is None
    if test == "{} IN ('x', NULL)":
        return v is None or v == "x"
    if test in ("{} IS NOT NULL", "NOT {} = NULL"):
        return v is not None
    if test == "{} != 'x'":
        return v != "x"
    return isinstance(v, (int, float)) and v == 1


def _model_rows(docs, fields, cols, test, order):
    """The group rows: `cols` names the columns of `fields`; `test` reads the
    first column; `order` is a list of (column, descending)."""
    groups = {}
    for d in docs:
        values = tuple(d.get(f) for f in fields)  # missing reads as None
        key = tuple(json.dumps(v) for v in values)
        groups.setdefault(key, [values, 0])[1] += 1
    out = []
    for values, n in groups.values():
        row = dict(zip(cols, values), n=n)
        if test is None or _model_test(test, row[cols[0]]):
            out.append(row)
    # Stable sorts from the last key to the first; equal groups keep the
    # order of their first rows.
    for name, desc in reversed(order):
        out.sort(key=lambda r: _rank(r[name]), reverse=desc)
    return out


def test_null_group_answers_as_the_model(tmp_path):
    rng = random.Random(99)
    for trial in range(12):
        docs = []
        for _ in range(rng.randrange(3, 30)):
            d = {"_collection": "c", "i": len(docs)}
            for f in ("k1", "k2"):
                v = rng.choice(NULL_GROUP_VALUES)
                if v != "missing":
                    d[f] = v
            docs.append(d)

        def load(db):
            for d in docs:
                db.put(f"c/{d['i']}", json.dumps(d))

        statements = []
        for _ in range(40):
            fields = ["k1"] if rng.random() < 0.4 else ["k1", "k2"]
            aliased = rng.random() < 0.6
            cols = [f"h{i + 1}" for i in range(len(fields))] if aliased else fields
            items = ", ".join(f"{f} AS {c}" if aliased else f for f, c in zip(fields, cols))
            test = rng.choice(NULL_GROUP_TESTS + [None, None])
            having = f" HAVING {test.format(rng.choice([cols[0], fields[0]]))}" if test else ""
            keys = rng.choice([[cols[0]], [cols[0], "n"], ["n", cols[0]]] + ([cols, cols[::-1]] if len(cols) == 2 else []))
            order = [(k, rng.random() < 0.5) for k in keys]
            order_sql = ", ".join(k + (" DESC" if desc else "") for k, desc in order)
            tail = f" GROUP BY {', '.join(fields)}{having} ORDER BY {order_sql}"
            statements.append((f"SELECT {items}, COUNT(*) AS n FROM c", tail, _model_rows(docs, fields, cols, test, order)))
        for route, db, where in group_routes(tmp_path / str(trial), load):
            for head, tail, want in statements:
                sql = head + where + tail
                assert [json.loads(r) for r in rows(db, sql)] == want, (trial, route, sql)


# Every graph route over no path or node, with a member each source binds:
# the aggregates' one row, whatever the route, the indexes or where the
# database lives.
NOTHING_SOURCES = [
    ("MATCH shortest((a)-[p]->(b)) WHERE a._key = 'c/9' AND b._key = 'c/0'", "p.length"),  # edges lead away
    ("MATCH shortest((a)-[p]->(b)) WHERE a._key = 'c/99' AND b._key = 'c/0'", "b.k"),  # no start node
    ("MATCH shortest((a:c)-[p]->(b:c)) WHERE a._key = '0' AND b._key = 'zz'", "a.k"),  # no end node
    ("MATCH shortest((a)-[p]->(b)) WHERE a._key = 'c/0' AND b._key = 'c/3' AND ALL(n IN nodes(p) WHERE n.k > 1000)",
     "p.length"),
    ("MATCH shortest((a)-[p]->(b)) WHERE a._key = 'c/0' AND b._key = 'c/3' AND SINGLE(n IN nodes(p) WHERE n.k >= 0)",
     "b.k"),
    ("MATCH (a:c) WHERE a.k > 1000", "a.k"),
    ("MATCH (a:nothere)", "a.k"),
    ("MATCH (a:c {m: 'none'})", "a.k"),
    ("MATCH (a:c) WHERE a._key = 'zz'", "a.k"),
    ("MATCH ('c/zz')-[r:e]->(b)", "r.w"),
    ("MATCH (a:c)-[r:e]->(b) WHERE a.k > 1000 WITH a, b MATCH (b)", "b.k"),
    ("MATCH (a:c) WHERE a.m = 'none' WITH a MATCH (a)-[r:e]->(b)", "b.k"),
    ("MATCH (a:nothere) WITH a, a.k AS k MATCH (a)", "a.k"),
]


def test_every_graph_route_makes_the_row_over_nothing(tmp_path, capfd):
    def load(db):
        fill_no_numbers(db)
        for i in range(10):
            db.link_meta(f"c/{i}", f"c/{i + 1}", "e", json.dumps({"w": i}))

    def routes():
        mem = DB()
        load(mem)
        yield "memory", mem
        mem.execute("CREATE INDEX ON c USING btree (m, k)")
        yield "memory, indexed", mem
        mem.close()
        path = str(tmp_path / "db")
        db = DB(path)
        load(db)
        yield "directory", db
        db.execute("CREATE INDEX ON c USING btree (m, k)")
        db.compact()
        db.close()
        db = DB(path)
        yield "compacted, indexed and reopened", db
        db.close()

    # The rows exist where the sources find something.
    with DB() as db:
        load(db)
        assert rows(db, agg_select(["n"], "p.length", "MATCH shortest((a)-[p]->(b)) WHERE a._key = 'c/0' AND "
                                   "b._key = 'c/3'")) == ['{"n":1}']
    for route, db in routes():
        for keys in ITEM_SETS:
            for source, field in NOTHING_SOURCES:
                got = rows(db, agg_select(keys, field, source))
                assert got == [agg_row(keys, NO_ROWS)], (route, keys, source)
        # LIMIT 0 still cuts the row.
        assert rows(db, "SELECT COUNT(*) AS n FROM " + NOTHING_SOURCES[0][0] + " LIMIT 0") == [], route
    capfd.readouterr()  # the notices of the missing ends
