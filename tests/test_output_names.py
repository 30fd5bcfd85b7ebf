"""Select items without AS that would write one column are refused by name,
on every statement that builds rows; AS on either item, or distinct names,
keep today's rows."""
import json

import pytest

from velkora import DB


@pytest.fixture(scope="module")
def db():
    d = DB()
    d.execute("INSERT INTO u (_key, name, age, data) VALUES ('a', 'Ann', 31, '{\"name\": \"x\"}'), "
              "('b', 'Ben', null, null)")
    d.execute("INSERT INTO c (_key, name) VALUES ('o', 'Oslo')")
    d.link("u/a", "u/b", "f")
    d.link("u/a", "c/o", "in")
    yield d
    d.close()


def refusal(name):
    return f'two items without AS are both named "{name}"; name one of them with AS or leave one out'


@pytest.mark.parametrize("sql, name", [
    ("SELECT COUNT(*), COUNT(age) FROM u", "count"),
    ("SELECT SUM(age), SUM(age) FROM u", "sum"),
    ("SELECT UPPER(name), UPPER(name) FROM u", "__FUNC__UPPER__name"),
    ("SELECT name, data->name FROM u", "name"),
    ("SELECT name, age, name FROM u WHERE age > 0 ORDER BY age LIMIT 1", "name"),
    ("SELECT age, COUNT(*), COUNT(DISTINCT name) FROM u GROUP BY age", "count"),
    ("SELECT a.name, a.name FROM MATCH (a:u)", "a.name"),
    ("SELECT COUNT(*), COUNT(b) FROM MATCH (a:u)-[:f]->(b)", "count"),
    ("SELECT SUM(b.age), SUM(a.age) FROM MATCH (a:u)-[:f]->(b)", "sum"),
    ("SELECT n FROM MATCH (a:u)-[]->(b) WITH a.name, b.name MATCH (x:c)", "name"),
    ("SELECT a.name FROM MATCH (a:u) UNION SELECT COUNT(*), COUNT(a) FROM MATCH (a:u)", "count"),
    ("SELECT u.name, u.name FROM u AS u, c AS c", "u.name"),
    ("SELECT a.name, a.name FROM MATCH shortest((a:u)-[p]->(b:u)) WHERE a._key = 'a' AND b._key = 'b'", "a.name"),
])
def test_refused(db, sql, name):
    with pytest.raises(OSError, match=f"^invalid value: {refusal(name)}$".replace("(", r"\(").replace(")", r"\)")):
        db.query(sql)


@pytest.mark.parametrize("sql, rows", [
    ("SELECT COUNT(*), COUNT(age) AS aged FROM u", [{"count": 2, "aged": 1}]),
    ("SELECT COUNT(*) AS n, COUNT(age) AS n FROM u", [{"n": 1}]),  # named: the later one wins, as before
    ("SELECT COUNT(*), COUNT(age) AS count FROM u", [{"count": 1}]),
    ("SELECT name, age FROM u WHERE age > 0", [{"name": "Ann", "age": 31.0}]),
    ("SELECT COUNT(*) AS paths, COUNT(DISTINCT b) AS nodes FROM MATCH (a:u)-[]->(b)", [{"paths": 2, "nodes": 2}]),
    ("SELECT a.name, b.name AS other FROM MATCH (a:u)-[:f]->(b)", [{"a.name": "Ann", "other": "Ben"}]),
    ("SELECT an, bn FROM MATCH (a:u)-[:f]->(b) WITH a.name AS an, b.name AS bn MATCH (x:c)",
     [{"an": "Ann", "bn": "Ben"}]),
])
def test_named_or_distinct_items_keep_their_rows(db, sql, rows):
    assert [json.loads(h.payload) for h in db.query(sql)] == rows


def one_name_model(doc, items):
    """The row of items (member path, name) over `doc`: an item whose member
    is missing gives nothing, a later item of one name that gives a value
    replaces the earlier one."""
    row = {}
    for path, name in items:
        v = doc
        for step in path:
            if not isinstance(v, dict) or step not in v:
                break
            v = v[step]
        else:
            row[name] = v
    return row


ONE_NAME_LISTS = [
    [("a", "x"), ("b", "x")],
    [("b", "x"), ("a", "x")],
    [("a", "x"), ("b", "x"), ("c", "x")],
    [("a", "a"), ("b", "a")],
    [("a", "x"), ("a", "x")],
    [("a", "x"), ("o->k", "x")],
    [("o->k", "x"), ("a", "x"), ("o->j", "x")],
]


@pytest.mark.parametrize("route", ["memory", "one row", "large", "reopened", "compacted", "binary log"])
def test_of_items_of_one_name_the_last_that_gives_a_value_stands(tmp_path, route):
    """Plain selects, on the projections that read members from the stored
    bytes (a batch, one row, a record over 64 KiB) and that parse documents
    (paths), live, reopened and compacted: a later item of one name whose
    member is missing leaves the earlier value."""
    path = None if route in ("memory", "one row", "large") else str(tmp_path / "db")
    db = DB(path) if path else DB()
    if route == "binary log":
        db.execute("SET WAL_FORMAT = binary")
    docs = {}
    for i in range(16):
        doc = {"_collection": "t", "_key": f"k{i}"}
        for bit, m in enumerate("abc"):
            if i >> bit & 1:
                doc[m] = f"{m}{i}"
        if i & 8:
            doc["o"] = {"k": i} if i & 1 else {}
        if route == "large":
            doc = {**doc, "pad": "p" * 70000} if i % 2 else {"pad": "p" * 70000, **doc}
        docs[f"t/k{i}"] = doc
        db.put(f"t/k{i}", json.dumps(doc))
    if route == "compacted":
        db.compact()
    if path:
        db.close()
        db = DB(path)
    for items in ONE_NAME_LISTS:
        select = ", ".join(f"{m} AS {name}" for m, name in items)
        model_items = [(m.split("->"), name) for m, name in items]
        where = " WHERE _key = 'k7'" if route == "one row" else ""
        got = {h.slug: json.loads(h.payload) for h in db.query(f"SELECT {select} FROM t{where}")}
        want = {k: one_name_model(d, model_items) for k, d in docs.items() if not where or k == "t/k7"}
        assert got == want, select
    db.close()
