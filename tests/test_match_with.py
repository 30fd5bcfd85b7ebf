"""WITH stages of SELECT ... FROM MATCH and statements without hops, through DB.query."""
import json
import random

import pytest

from velkora import DB

PEOPLE = {
    "a": {"age": 30, "city": "paris", "tags": ["x", "y"]},
    "b": {"age": 25, "city": "rome", "tags": []},
    "c": {"age": 35, "city": "paris", "tags": ["z"]},
    "d": {"age": "40", "city": "oslo"},
}
KNOWS = [("a", "b"), ("a", "c"), ("b", "c"), ("c", "d")]
LIKES = [("a", "x"), ("b", "x"), ("c", "y")]


@pytest.fixture
def db():
    d = DB()
    for name, doc in PEOPLE.items():
        d.put(f"u/{name}", json.dumps({"_collection": "u", "name": name, **doc}))
    for name, price in [("x", 10), ("y", 20)]:
        d.put(f"p/{name}", json.dumps({"_collection": "p", "name": name, "price": price}))
    for src, dst in KNOWS:
        d.link(f"u/{src}", f"u/{dst}", "knows")
    for src, dst in LIKES:
        d.link(f"u/{src}", f"p/{dst}", "likes")
    yield d
    d.close()


def rows(db, sql, params=None):
    hits = db.query(sql, params) if params is not None else db.query(sql)
    assert all(h.slug == "" for h in hits)
    return [json.loads(h.payload) for h in hits]


def sorted_rows(db, sql):
    return sorted(rows(db, sql), key=lambda r: json.dumps(r, sort_keys=True))


PIN_A = "(a:u) WHERE a._key = 'a'"


@pytest.mark.parametrize("sql, expected", [
    # One row per qualifying node, whether or not the statement aggregates.
    ("SELECT a.name FROM MATCH (a:u) WHERE a.age > 28", [{"a.name": "a"}, {"a.name": "c"}]),
    ("SELECT a.name, a.age FROM MATCH (a:u {city: 'paris'})",
     [{"a.age": 30, "a.name": "a"}, {"a.age": 35, "a.name": "c"}]),
    ("SELECT COUNT(*) AS n, AVG(a.age) AS m FROM MATCH (a:u)", [{"m": 22.5, "n": 4}]),
    ("SELECT a.city, COUNT(*) AS n FROM MATCH (a:u) GROUP BY a.city",
     [{"a.city": "oslo", "n": 1}, {"a.city": "paris", "n": 2}, {"a.city": "rome", "n": 1}]),
    ("SELECT JSON_ARRAY_LENGTH(a.tags) AS t FROM MATCH (a:u) WHERE a.city = 'paris'", [{"t": 1}, {"t": 2}]),
    # Aggregates over no node make their one row, as over no paths.
    ("SELECT COUNT(*) AS n FROM MATCH (a:nobody)", [{"n": 0}]),
    ("SELECT COUNT(*) AS n, SUM(a.age) AS s, MIN(a.age) AS lo FROM MATCH (a:u) WHERE a.age > 99",
     [{"lo": None, "n": 0, "s": 0.0}]),
    ("SELECT a.city, COUNT(*) AS n FROM MATCH (a:u) WHERE a.age > 99 GROUP BY a.city", []),
    # A condition on a variable the pattern does not bind is not passed over.
    ("SELECT a.name FROM MATCH (a:u) WHERE b.age > 1", []),
])
def test_statements_without_hops(db, sql, expected):
    assert sorted_rows(db, sql) == expected


def test_chains_of_stages(db):
    # Count friends per person, then continue from the carried person.
    assert sorted_rows(db, "SELECT a.name AS who, n, p.name AS likes FROM MATCH (a:u)-[:knows]->(f) "
                           "WITH a, COUNT(*) AS n MATCH (a)-[:likes]->(p)") == [
        {"likes": "x", "n": 1, "who": "b"}, {"likes": "x", "n": 2, "who": "a"}, {"likes": "y", "n": 1, "who": "c"}]
    # Three stages: friends, friends of friends with the friend's age summed
    # per reached person, then what that person likes.
    assert rows(db, f"SELECT g.name AS g, k, p.name AS p FROM MATCH {PIN_A.replace(')', ')-[:knows]->(f)', 1)} "
                    "WITH f, f.age AS k MATCH (f)-[:knows]->(g) "
                    "WITH g, SUM(k) AS k MATCH (g)-[:likes]->(p)") == [{"g": "c", "k": 25.0, "p": "y"}]
    # Plain projections keep every row, equal ones included.
    assert rows(db, "SELECT c FROM MATCH (a:u)-[:knows]->(f) WHERE f.city = 'paris' "
                    "WITH f.city AS c MATCH ('p/x')") == [{"c": "paris"}, {"c": "paris"}]
    # An aggregate-only stage makes one row.
    assert rows(db, "SELECT n, s, lo, hi FROM MATCH (a:u)-[:knows]->(f) "
                    "WITH COUNT(*) AS n, SUM(f.age * 2) AS s, MIN(f.age) AS lo, MAX(f.age) AS hi "
                    "MATCH ('p/x')") == [{"hi": 35.0, "lo": 0.0, "n": 4, "s": 190.0}]


# A stage of aggregates alone makes its one row over no rows (COUNT 0, SUM
# 0.0, the others null), and its pattern goes on from that row; a stage
# grouped by a plain output makes none.
@pytest.mark.parametrize("sql, expected", [
    ("SELECT n, s, lo, p.name AS p FROM MATCH (a:u) WHERE a.age > 99 "
     "WITH COUNT(*) AS n, SUM(a.age) AS s, MIN(a.age) AS lo MATCH (p:p)",
     [{"lo": None, "n": 0, "p": "x", "s": 0.0}, {"lo": None, "n": 0, "p": "y", "s": 0.0}]),
    ("SELECT n, m FROM MATCH (a:u)-[:knows]->(f) WHERE f.age > 99 WITH COUNT(*) AS n, MAX(f.age) AS m MATCH ('p/x')",
     [{"m": None, "n": 0}]),
    ("SELECT n, q.name AS q FROM MATCH (a:u)-[:nothing]->(f) WITH COUNT(*) AS n MATCH ('u/c')-[:knows]->(q)",
     [{"n": 0, "q": "d"}]),
    ("SELECT COUNT(*) AS k, SUM(n) AS s FROM MATCH (a:u) WHERE a.age > 99 WITH COUNT(*) AS n MATCH (p:p)",
     [{"k": 2, "s": 0.0}]),
    ("SELECT n, m FROM MATCH (a:nobody) WITH COUNT(*) AS n MATCH ('p/x') WITH n, COUNT(*) AS m MATCH ('p/y')",
     [{"m": 1, "n": 0}]),
    ("SELECT c, n FROM MATCH (a:u) WHERE a.age > 99 WITH a.city AS c, COUNT(*) AS n MATCH ('p/x')", []),
    ("SELECT n FROM MATCH (a:u) WHERE a.age > 99 WITH a, COUNT(*) AS n MATCH (a)-[:likes]->(p)", []),
])
def test_aggregate_stages_over_no_rows(db, tmp_path, sql, expected):
    assert sorted_rows(db, sql) == expected
    path = str(tmp_path / "db")
    with DB(path) as d:
        for key in ("u/a", "u/b", "u/c", "u/d", "p/x", "p/y"):
            d.put(key, db.get(key))
        for src, dst in KNOWS:
            d.link(f"u/{src}", f"u/{dst}", "knows")
        for src, dst in LIKES:
            d.link(f"u/{src}", f"p/{dst}", "likes")
    with DB(path) as d:
        assert sorted_rows(d, sql) == expected
        d.compact()
        d.execute("CREATE INDEX ON u USING btree (age, city)")
        assert sorted_rows(d, sql) == expected


def test_stage_conditions_are_applied(db):
    # A row reference on the start variable, and on a later variable.
    assert sorted_rows(db, "SELECT a.name AS a, b.name AS b FROM MATCH (a:u) WITH a, a.age AS lim "
                           "MATCH (a)-[:knows]->(b) WHERE b.age > lim") == [
        {"a": "a", "b": "c"}, {"a": "b", "b": "c"}]
    assert sorted_rows(db, "SELECT a.name AS a FROM MATCH (a:u) WITH a, 30 AS lim "
                           "MATCH (a:u WHERE age >= lim)") == [{"a": "a"}, {"a": "c"}]
    # A literal condition on a stage destination.
    assert rows(db, f"SELECT b.name AS b FROM MATCH {PIN_A} WITH a "
                    "MATCH (a)-[:knows]->(b) WHERE b.city = 'rome'") == [{"b": "b"}]
    assert rows(db, f"SELECT b.name AS b FROM MATCH {PIN_A} WITH a "
                    "MATCH (a)-[:knows]->(b {city: 'paris'})") == [{"b": "c"}]
    # A comparison with another variable's member is refused, not passed over.
    with pytest.raises(OSError, match="expected end of statement"):
        db.query("SELECT b.name FROM MATCH (a:u) WITH a MATCH (a)-[:knows]->(b) WHERE b.age > a.age")
    # A reference to a column the rows do not have fails the condition.
    assert rows(db, f"SELECT a.name FROM MATCH {PIN_A} WITH a MATCH (a) WHERE a.age = nothing") == []


@pytest.mark.parametrize("stage, expected", [
    ("MATCH (s)<-[:knows]-(b)", ["a", "b"]),
    ("MATCH (s)-[:knows*2..2]->(b)", []),
    ("MATCH (s)<-[:knows*2..2]-(b)", ["a"]),
    ("MATCH (s)<-[*1..3]-(b)", ["a", "a", "b"]),
    ("MATCH (s)-[:knows*0..1]->(b)", ["d"]),
])
def test_stage_hops_honour_direction_and_range(db, stage, expected):
    got = rows(db, f"SELECT b.name AS b FROM MATCH (s:u) WHERE s._key = 'c' WITH s {stage}")
    assert sorted(r["b"] for r in got) == expected


def test_stage_patterns_that_carry_nothing(db):
    # A start the rows do not carry is matched by itself and crossed with
    # every row.
    assert sorted_rows(db, "SELECT nm, p.name AS p FROM MATCH (a:u) WHERE a.city = 'paris' "
                           "WITH a.name AS nm MATCH (p:p)") == [
        {"nm": "a", "p": "x"}, {"nm": "a", "p": "y"}, {"nm": "c", "p": "x"}, {"nm": "c", "p": "y"}]
    assert rows(db, "SELECT n, q.name AS q FROM MATCH (a:u) WITH COUNT(*) AS n "
                    "MATCH ('u/c')-[:knows]->(q)") == [{"n": 4, "q": "d"}]
    # A carried column that holds no node continues nowhere.
    assert rows(db, "SELECT p FROM MATCH (a:u) WITH a.name AS a MATCH (a)-[:likes]->(p)") == []


def test_return_over_with_rows(db):
    # v.f is the member when v is an object (null without it), v itself when
    # it is not.
    assert rows(db, f"SELECT total, total.f, a.nothing, a.name FROM MATCH {PIN_A} "
                    "WITH a, a.age + 1 AS total MATCH (a)") == [
        {"a.name": "a", "a.nothing": None, "total": 31.0, "total.f": 31.0}]
    # COUNT(DISTINCT v) counts distinct bindings.
    assert rows(db, "SELECT COUNT(DISTINCT f) AS people, COUNT(DISTINCT f.city) AS cities, COUNT(*) AS n "
                    "FROM MATCH (a:u)-[:knows]->(f) WITH f MATCH (f)") == [{"cities": 3, "n": 4, "people": 3}]
    assert rows(db, "SELECT COUNT(DISTINCT c) AS n FROM MATCH (a:u) WITH a.city AS c MATCH ('p/x')") == [{"n": 3}]
    # GROUP BY keeps the order of first rows; SUM reads numbers only.
    assert rows(db, f"SELECT f.city, COUNT(*) AS n, SUM(f.age) AS s "
                    f"FROM MATCH {PIN_A.replace(')', ')-[:knows*1..3]->(f)', 1)} WITH f MATCH (f) GROUP BY f.city") == [
        {"f.city": "rome", "n": 1, "s": 25.0}, {"f.city": "paris", "n": 2, "s": 70.0},
        {"f.city": "oslo", "n": 2, "s": 0.0}]
    # NOW() after WITH is a whole number of seconds.
    (row,) = rows(db, f"SELECT NOW() AS t FROM MATCH {PIN_A} WITH a MATCH (a)")
    assert isinstance(row["t"], int) and row["t"] > 1_700_000_000
    # LIMIT cuts the returned rows.
    assert len(rows(db, "SELECT a.name FROM MATCH (a:u) WITH a MATCH (a) LIMIT 3")) == 3


def test_with_item_needs_alias(db):
    with pytest.raises(OSError, match=r"AS alias \(required for aggregate/complex expressions\)"):
        db.query("SELECT n FROM MATCH (a:u) WITH COUNT(*) MATCH (a)")


def test_stage_combinations_are_bounded():
    with DB() as d:
        for i in range(3200):
            d.put(f"q/{i}", json.dumps({"_collection": "q", "k": i}))
        # 3,200 rows crossed with 3,200 matches pass the work bound.
        with pytest.raises(OSError, match="WITH stage exceeds 10000000 row combinations"):
            d.query("SELECT COUNT(*) AS n FROM MATCH (a:q) WITH a.k AS k MATCH (b:q)")
        assert rows(d, "SELECT COUNT(*) AS n FROM MATCH (a:q) WHERE a.k < 3 WITH a.k AS k MATCH (b:q)") == [{"n": 9600}]


@pytest.fixture(scope="module")
def hub():
    """3,200 nodes q/i (k = i) each linked to and from one hub: a stage from the hub pairs every row with
    3,200 matches unless its tests narrow them."""
    with DB() as d:
        d.put("h/0", json.dumps({"_collection": "h"}))
        for i in range(3200):
            d.put(f"q/{i}", json.dumps({"_collection": "q", "k": i, "odd": i % 2}))
            d.link(f"q/{i}", "h/0", "f")
            d.link("h/0", f"q/{i}", "f")
        yield d


@pytest.mark.parametrize("staged, alone, n", [
    # A test on the stage's hop end, on its start (not carried), on a carried column.
    ("MATCH (a:q)-[:f]->(b) WITH a, b MATCH (b)-[:f]->(c) WHERE c.k = 5",
     "MATCH (a:q)-[:f]->(b)-[:f]->(c) WHERE c.k = 5", 3200),
    ("MATCH (a:q)-[:f]->(b) WITH a, b MATCH (b)-[:f]->(c {k: 5})",
     "MATCH (a:q)-[:f]->(b)-[:f]->(c) WHERE c.k = 5", 3200),
    ("MATCH (a:q) WITH a MATCH (c:q) WHERE c.k < 2", None, 6400),
    ("MATCH (a:q) WITH a MATCH (c:q WHERE k < 2)", None, 6400),
    ("MATCH (a:q) WITH a MATCH (c:q) WHERE a.k = 7", None, 3200),
    # A test that needs the row and the match: only the pairs that pass count.
    ("MATCH (a:q) WITH a, a.k AS k MATCH (c:q) WHERE c.k = k", None, 3200),
])
def test_stage_tests_its_nodes_before_pairing(hub, staged, alone, n):
    assert rows(hub, f"SELECT COUNT(*) AS n FROM {staged}") == [{"n": n}]
    if alone:
        assert rows(hub, f"SELECT COUNT(*) AS n FROM {alone}") == [{"n": n}]


@pytest.mark.parametrize("staged", [
    "MATCH (a:q)-[:f]->(b) WITH a, b MATCH (b)-[:f]->(c)",
    "MATCH (a:q)-[:f]->(b) WITH a, b MATCH (b)-[:f]->(c) WHERE c.k >= 50",
    "MATCH (a:q) WITH a MATCH (c:q) WHERE c.k >= 50",
])
def test_stage_pairs_that_pass_past_the_bound_are_refused(hub, staged):
    with pytest.raises(OSError, match="WITH stage exceeds 10000000 row combinations"):
        hub.query(f"SELECT COUNT(*) AS n FROM {staged}")


def test_key_pin_on_a_carried_start_takes_the_whole_key_and_the_member(db):
    # Without a label as the value `SELECT b._key` shows or the whole key; with one, the member only, as on
    # a pattern start.
    base = "SELECT b.name AS b, c.name AS c FROM MATCH (a:u)-[:knows]->(b) WITH b MATCH "
    shown = rows(db, "SELECT DISTINCT b._key AS k FROM MATCH (a:u)-[:knows]->(b)")
    assert {"k": "c"} in shown
    for pin in ("'c'", "'u/c'"):
        assert rows(db, f"{base}(b)-[:knows]->(c) WHERE b._key = {pin}") == [{"b": "c", "c": "d"}] * 2
    assert rows(db, f"{base}(b:u)-[:knows]->(c) WHERE b._key = 'c'") == [{"b": "c", "c": "d"}] * 2
    assert rows(db, f"{base}(b:u)-[:knows]->(c) WHERE b._key = 'u/c'") == []
    assert rows(db, f"{base}(b)-[:knows]->(c) WHERE b._key = 'c' AND b._key = 'u/b'") == []


# The same question with and without a WITH stage that carries the pattern's
# variables on: over random graphs, empty ones included.
SAME_QUESTIONS = [
    # (items, pattern, carried variables, GROUP BY)
    ("COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS m, MIN(a.age) AS lo, MAX(b.age) AS hi, "
     "COUNT(DISTINCT a.city) AS c, a.name AS first", "(a:u)-[:knows]->(b)", "a, b", ""),
    ("COUNT(*) AS n", "(a:u)-[:knows]->(b)-[:knows]->(c)", "a, b, c", ""),
    ("a.city AS city, COUNT(*) AS n", "(a:u)-[:knows]->(b)", "a, b", " GROUP BY a.city"),
    ("a.name AS x, b.name AS y", "(a:u)-[:knows]->(b)", "a, b", ""),
]


def random_people(rng, d):
    n = rng.choice([0, 0, 1, 3, 6])
    for i in range(n):
        doc = {"_collection": "u", "name": f"p{i}", "city": rng.choice(["paris", "rome"])}
        if rng.random() < 0.8:
            doc["age"] = rng.randint(18, 60)
        d.put(f"u/p{i}", json.dumps(doc))
    for _ in range(rng.choice([0, n, 2 * n])):
        d.link(f"u/p{rng.randrange(n)}", f"u/p{rng.randrange(n)}", "knows")


def test_with_stage_answers_as_the_pattern_alone():
    rng = random.Random(3607)
    for trial in range(40):
        with DB() as d:
            random_people(rng, d)
            for items, pattern, carried, group in SAME_QUESTIONS:
                where = rng.choice(["", " WHERE b.age > 40", " WHERE a.age > 99"])
                alone = f"SELECT {items} FROM MATCH {pattern}{where}{group}"
                staged = f"SELECT {items} FROM MATCH {pattern}{where} WITH {carried} MATCH (b){group}"
                assert sorted_rows(d, staged) == sorted_rows(d, alone), (trial, staged)
    # Over no path both give the initial aggregate row, also when the stage
    # brings the hops.
    with DB() as d:
        assert rows(d, "SELECT COUNT(*) AS n FROM MATCH (a:u)-[:knows]->(b) WITH a, b MATCH (b)") == [{"n": 0}]
        assert rows(d, "SELECT COUNT(*) AS n FROM MATCH (a:u) WITH a MATCH (a)-[:knows]->(b)") == [{"n": 0}]


# The two-hop pattern split after its first hop: the stage's start and its
# hop's end are each read for their own members, some of them the same.
SPLIT_ITEMS = [
    "a.name AS x, b.city AS y, c.age AS z",
    "b.name AS x, c.name AS y, b.age AS z",
    "b._key AS k, c.city AS y, c._key AS j",
    "c.age AS z",
    "b.city AS y",
]


def test_a_stage_that_continues_the_pattern_answers_as_the_pattern_alone():
    rng = random.Random(5147)
    for trial in range(40):
        with DB() as d:
            random_people(rng, d)
            for items in SPLIT_ITEMS:
                where = rng.choice(["", " WHERE c.age > 30", " WHERE b.city = 'rome'"])
                alone = f"SELECT {items} FROM MATCH (a:u)-[:knows]->(b)-[:knows]->(c){where}"
                staged = f"SELECT {items} FROM MATCH (a:u)-[:knows]->(b) WITH a, b MATCH (b)-[:knows]->(c){where}"
                assert sorted_rows(d, staged) == sorted_rows(d, alone), (trial, staged)


# A stage that only carries one node on and counts: (first pattern, its start
# variable, what the statement returns after `WITH b, COUNT(*) AS n MATCH (b)...`).
COUNTED = [
    ("(a:u)-[:knows]->(b)", "a", "b.name AS x, n, c.age AS z"),
    ("(b:u)-[:knows]->(m)", "b", "b._key AS k, n, c.name AS y"),
    ("(a:u)-[:knows]->(m)-[:knows]->(b)", "a", "n, c.city AS y"),
    ("(a:u)-[r:knows]->(b)", "a", "b.age AS z, n"),
    ("(a:u)-[:knows]->(b)", "a", "SUM(n) AS s, COUNT(*) AS m, MAX(b.age) AS hi"),
    ("(a:u)-[:knows]->(b)", "a", "b.city AS y, SUM(n) AS s GROUP BY b.city"),
]


def test_a_stage_that_counts_per_carried_node():
    # The same question with a condition that holds for every node: the
    # stage's rows are then projected from the pattern's rows.
    rng = random.Random(6619)
    for trial in range(40):
        with DB() as d:
            random_people(rng, d)
            for pattern, start, items in COUNTED:
                group = ""
                if " GROUP BY " in items:
                    items, group = items.split(" GROUP BY ")
                    group = f" GROUP BY {group}"
                stage = rng.choice(["WITH b, COUNT(*) AS n MATCH (b)-[:knows]->(c)",
                                    "WITH COUNT(*) AS n, b MATCH (b)-[:knows]->(c) WHERE c.age > 30",
                                    "WITH b, COUNT(*) AS n, COUNT(*) AS n2 MATCH (b)-[:knows]->(c)"])
                counted = f"SELECT {items} FROM MATCH {pattern} {stage}{group}"
                rows_first = f"SELECT {items} FROM MATCH {pattern} WHERE {start}.name >= '' {stage}{group}"
                assert sorted_rows(d, counted) == sorted_rows(d, rows_first), (trial, counted)


def test_members_read_from_columns_after_writes_changed_them():
    """Walks read members from complete value columns (a filter fills
    them): after UPDATE, overwrites (a member turning into text, an
    array, or going), removal and rewriting, with the columns stale and
    filled again, the answers are those of a fresh database holding the
    same documents and edges."""
    rng = random.Random(7211)
    docs = {f"n/{i}": {"_collection": "n", "w": i % 7, "m": rng.choice([1, 2.5, "x", None])} for i in range(60)}
    edges = [(f"n/{rng.randrange(60)}", f"n/{rng.randrange(60)}") for _ in range(150)]
    questions = [
        "SELECT a._key AS k, c.w AS w, c.m AS m FROM MATCH (a:n)-[:e]->(b)-[:e]->(c)",
        "SELECT c._key AS k, SUM(b.w) AS s, COUNT(*) AS n FROM MATCH (a:n)-[:e]->(b)-[:e]->(c) GROUP BY c._key",
        "SELECT b._key AS k, n, c.w AS w, c.m AS m FROM MATCH (a:n)-[:e]->(b) WITH b, COUNT(*) AS n MATCH (b)-[:e]->(c)",
    ]

    def answers(d):
        return [sorted_rows(d, q) for q in questions]

    def fill(d):
        d.query("SELECT COUNT(*) FROM n WHERE w >= 0 AND m >= 0")

    with DB() as d:
        for key, doc in docs.items():
            d.put(key, json.dumps(doc))
        for src, dst in edges:
            d.link(src, dst, "e")
        fill(d)
        answers(d)
        d.execute("UPDATE n SET w = 100 WHERE w > 4")
        for doc in docs.values():
            if doc["w"] > 4:
                doc["w"] = 100
        for i in rng.sample(range(60), 12):
            doc = dict(docs[f"n/{i}"])
            change = rng.choice(["text", "array", "gone"])
            if change == "text":
                doc["w"] = f"t{i}"
            elif change == "array":
                doc["m"] = [i, i]
            else:
                doc.pop("w")
            docs[f"n/{i}"] = doc
            d.put(f"n/{i}", json.dumps(doc))
        for i in rng.sample(range(60), 8):
            d.remove(f"n/{i}")
            d.put(f"n/{i}", json.dumps(docs[f"n/{i}"]))
            for src, dst in edges:
                if f"n/{i}" in (src, dst):
                    d.link(src, dst, "e")
        stale = answers(d)
        fill(d)
        got = answers(d)
        assert got == stale
    with DB() as fresh:
        for key, doc in docs.items():
            fresh.put(key, json.dumps(doc))
        for src, dst in edges:
            fresh.link(src, dst, "e")
        assert got == answers(fresh)
