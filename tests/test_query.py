"""Plain SELECT through DB.query: compilation, execution and result rows."""
import json

import pytest

from velkora import DB, Hit

STATUSES = ["active", "idle", "banned"]


def user(i):
    return {"_collection": "users", "name": f"user{i:02d}", "age": 20 + i,
            "status": STATUSES[i % 3], "city": f"c{i % 4}"}


@pytest.fixture
def db():
    d = DB()
    for i in range(40):
        d.put(f"users/u{i:02d}", json.dumps(user(i)))
    # Names full of 'a' in other collections: a filter that loses its
    # candidates must not pick these up.
    for i in range(5):
        d.put(f"pets/p{i}", json.dumps({"_collection": "pets", "name": f"alfa{i}", "age": 300 + i}))
    d.put("loose", json.dumps({"name": "banana", "age": 500}))
    yield d
    d.close()


def payloads(rows):
    return [json.loads(h.payload) for h in rows]


def column(rows, name):
    return [json.loads(h.payload).get(name) for h in rows]


def test_worked_example(db):
    rows = db.query("SELECT name FROM users WHERE age > 30 AND NOT (status = 'active') "
                    "ORDER BY age DESC LIMIT 10")
    want = [user(i) for i in range(39, -1, -1) if user(i)["age"] > 30 and user(i)["status"] != "active"][:10]
    assert all(type(h) is Hit for h in rows)
    assert column(rows, "name") == [u["name"] for u in want]
    assert all(set(p) == {"name"} for p in payloads(rows))


def test_star_rows_carry_the_stored_document(db):
    rows = db.query("SELECT * FROM users WHERE _key = 'u07'")
    assert [h.slug for h in rows] == ["users/u07"]
    doc = json.loads(rows[0].payload)
    assert {k: doc[k] for k in user(7)} == user(7)
    assert doc["_key"] == "u07"
    assert db.query("SELECT * FROM users WHERE _key = 'nope'") == []
    assert db.query("SELECT * FROM pets WHERE _key = 'u07'") == []


@pytest.mark.parametrize("sql, want", [
    ("SELECT name FROM users WHERE age BETWEEN 21 AND 23", ["user01", "user02", "user03"]),
    ("SELECT name FROM users WHERE age > 55 OR name = 'user00'", ["user00", "user36", "user37", "user38", "user39"]),
    ("SELECT name FROM users WHERE city IN ('c1') AND age < 35", ["user01", "user05", "user09", "user13"]),
    ("SELECT name FROM users WHERE name LIKE 'user3%'", [f"user3{i}" for i in range(10)]),
    ("SELECT name FROM users WHERE name LIKE '9'", ["user09", "user19", "user29", "user39"]),  # unanchored
    ("SELECT name FROM users WHERE name ILIKE 'USER0%' AND status = 'banned'", ["user02", "user05", "user08"]),
    ("SELECT name FROM users ORDER BY city DESC, age ASC LIMIT 3", ["user03", "user07", "user11"]),
    ("SELECT name FROM users ORDER BY age LIMIT 2 OFFSET 5", ["user05", "user06"]),
    ("SELECT name FROM users OFFSET 38", ["user38", "user39"]),
    ("SELECT name FROM users LIMIT 3 OFFSET 100", []),
    ("SELECT name FROM users LIMIT 0", []),
    ("SELECT name FROM users WHERE nothing IS NULL AND age < 22", ["user00", "user01"]),
    ("SELECT name FROM ALL WHERE age >= 500", ["banana"]),
    ("SELECT name FROM nobody", []),
])
def test_filters_ordering_paging(db, sql, want):
    assert column(db.query(sql), "name") == want


def test_parameters_bind_as_values(db):
    rows = db.query("SELECT name FROM users WHERE age > $1 AND status = $2 ORDER BY age LIMIT $3",
                    [50, "idle", 2])
    assert column(rows, "name") == ["user31", "user34"]
    assert column(db.query("SELECT name FROM users WHERE name = $1", ["user01' OR 1=1"]), "name") == []
    assert payloads(db.query("SELECT name FROM users LIMIT 2", [])) == payloads(db.query("SELECT name FROM users LIMIT 2"))
    with pytest.raises(OSError, match=r"parameter \$1 out of range \(only 0 parameter\(s\) provided\)"):
        db.query("SELECT * FROM users WHERE age > $1")


def test_missing_columns_are_left_out(db):
    rows = db.query("SELECT name, nothing FROM users WHERE _key = 'u01'")
    assert payloads(rows) == [{"name": "user01"}]


# A candidate list that earlier filters emptied stays empty.
@pytest.mark.parametrize("sql", [
    "SELECT * FROM users WHERE age > 200 AND name LIKE '%a%'",
    "SELECT * FROM users WHERE age > 200 AND name ILIKE '%A%'",
    "SELECT * FROM users WHERE age > 200 AND NOT (name LIKE '%zzz%')",
    "SELECT * FROM users WHERE age > 200 AND (name LIKE '%a%' OR age > 0)",
])
def test_emptied_candidates_stay_empty(db, sql):
    assert db.query(sql) == []


# OFFSET and LIMIT apply to the finished rows.
def test_distinct_pages_the_finished_rows():
    db = DB()
    # The first 20 members hold only 3 cities; 12 cities in all.
    for i in range(20):
        db.put(f"users/a{i:02d}", json.dumps({"_collection": "users", "city": f"c{i % 3}"}))
    for i in range(3, 12):
        db.put(f"users/b{i:02d}", json.dumps({"_collection": "users", "city": f"c{i}"}))
    cities = column(db.query("SELECT DISTINCT city FROM users LIMIT 10"), "city")
    assert cities == [f"c{i}" for i in range(10)]
    assert column(db.query("SELECT DISTINCT city FROM users LIMIT 3 OFFSET 2"), "city") == ["c2", "c3", "c4"]
    assert len(db.query("SELECT DISTINCT city FROM users")) == 12


def test_grouped_rows_are_paged_after_grouping(db):
    rows = db.query("SELECT COUNT(*) FROM users LIMIT 5")
    assert len(rows) == 1 and list(payloads(rows)[0].values()) == [40]
    rows = db.query("SELECT city, COUNT(*) AS n FROM users GROUP BY city ORDER BY city LIMIT 2 OFFSET 1")
    assert payloads(rows) == [{"city": "c1", "n": 10}, {"city": "c2", "n": 10}]


# Members are read from the whole record, whatever its size and
# wherever the member stands.
def test_large_payloads_read_members_anywhere():
    db = DB()
    pad = "x" * 100_000
    docs = {
        "middle": {"_collection": "big", "head": pad, "n": 5, "tail": pad},
        "end": {"_collection": "big", "head": pad + pad, "n": 5},
        "decoy": {"_collection": "big", "head": pad, "s": '"n": 5, ' + pad, "inner": {"n": 5}, "n": 6},
        "split": {"_collection": "big", "head": pad, "n": "5" * 70_000},
    }
    for key, doc in docs.items():
        db.put(f"big/{key}", json.dumps(doc))
    hit_keys = lambda sql: sorted(h.slug for h in db.query(sql))  # noqa: E731
    assert hit_keys("SELECT * FROM big WHERE n = 5") == ["big/end", "big/middle"]
    assert hit_keys("SELECT * FROM big WHERE n > 5.5") == ["big/decoy"]
    assert hit_keys("SELECT * FROM big WHERE n LIKE '5%5'") == ["big/split"]
    rows = db.query("SELECT n, inner FROM big WHERE _key = 'decoy'")
    assert payloads(rows) == [{"n": 6, "inner": {"n": 5}}]
    assert column(db.query("SELECT n FROM big WHERE _key = 'split'"), "n") == ["5" * 70_000]


# LIKE reads a computed operand the way every condition does.
def test_like_on_a_computed_field():
    db = DB()
    for key, d in [("a", "2024-05-17T08:09:10Z"), ("b", "2023-12-31T23:00:00Z"), ("c", "2024-01-02T00:00:00Z")]:
        db.put(f"ev/{key}", json.dumps({"_collection": "ev", "d": d}))
    keys = lambda sql: sorted(h.slug for h in db.query(sql))  # noqa: E731
    assert keys("SELECT * FROM ev WHERE DATE_TRUNC('month', d) LIKE '2024%'") == ["ev/a", "ev/c"]
    assert keys("SELECT * FROM ev WHERE DATE_TRUNC('year', d) = '2024-01-01T00:00:00+00:00'") == ["ev/a", "ev/c"]
    assert keys("SELECT * FROM ev WHERE DATE_TRUNC('month', d) ILIKE '%-12-01T%'") == ["ev/b"]


# The whole statement is read, and the other refusals: every one an OSError with the SQL
# error's text; nothing is run.
@pytest.mark.parametrize("sql, message", [
    ("SELECT * FROM users LIMIT 5 WHERE age = 1", "expected end of statement, got `Kw(Where)`"),
    ("SELECT name FROM users extra", 'expected end of statement, got `Ident("extra")`'),
    ("SELECT a FROM t UNION SELECT b FROM u",
     "expected end of query, got `UNION — plain `SELECT … UNION SELECT …` is not supported; use "
     "`SELECT … FROM MATCH … UNION SELECT … FROM MATCH …`, or run the two SELECTs separately and merge`"),
    # Graph statements are parsed in full before anything runs.
    ("SELECT b FROM MATCH (a:users)-[:knows*5..2]->(b)", "invalid value: graph hop range invalid: min 5 > max 2"),
    ("SELECT b FROM MATCH (a)-[:knows]-(b)", "expected ->, got `Dash (expected `->` to close forward hop)`"),
    ("SELECT p FROM MATCH shortest (a)-[p]->(b) WHERE a._key = 'u1'",
     "unexpected end of input, expected end node _key condition"),
    ("INSERT INTO users (a) VALUES (1)", "expected SELECT, got `Kw(Insert)`"),
    ("", "unexpected end of input, expected SELECT"),
    ("SELECT name, COUNT(*) FROM users GROUP BY city",
     'column "name" must appear in the GROUP BY clause or be used in an aggregate function'),
    # A string without its closing quote would otherwise run to the end and match.
    ("SELECT * FROM users WHERE name = 'user01", "unexpected end of input, expected closing ' of the string literal"),
    ("SELECT * FROM users WHERE age < 1e21",
     "invalid value: number `1e21` has an exponent; exponents are not part of this SQL dialect, write the number "
     "out or pass it as a parameter"),
])
def test_refused_statements(db, sql, message):
    with pytest.raises(OSError) as info:
        db.query(sql)
    assert info.value.args == (message,)


def test_search_without_a_declared_index_finds_nothing(db):
    assert db.query("SELECT * FROM users WHERE SEARCH('fox')") == []


def test_rows_see_writes_made_before_the_call(db):
    assert column(db.query("SELECT name FROM users WHERE age = 1000"), "name") == []
    db.put("users/new", json.dumps({"_collection": "users", "name": "new", "age": 1000}))
    assert column(db.query("SELECT name FROM users WHERE age = 1000"), "name") == ["new"]
    db.remove("users/new")
    assert db.query("SELECT name FROM users WHERE age = 1000") == []


def test_bm25_without_an_index_matches_nothing(db):
    assert db.query("SELECT * FROM users WHERE BM25(name, 'user01') > 0") == []
    rows = db.query("SELECT name, BM25(name, 'user01') AS s FROM users WHERE age = 21")
    assert payloads(rows) == [{"name": "user01", "s": 0.0}]
