"""Numbers inside arrays compare by value wherever a condition tests
equality (`=`, `!=`, `IN`, `NOT IN`, `= ANY`, `@>`, literals and
parameters): a stored [1, 2], whether put, inserted from text or bound as
an int parameter, equals [1.0, 2.0]. The same answers with no index, a
B-tree or a trigram index on the member, in memory and in a directory live,
reopened and compacted; UPDATE and DELETE select what SELECT selects.
DISTINCT and GROUP BY keep telling [1, 2] and [1.0, 2.0] apart by their
text. Random conditions are also checked against a Python model."""
import json
import random

import pytest

from graph_model import value_equal
from velkora import DB

BIG = 12345678901234567890123

# Key -> how the member v is written: ("put", value) stores the document as
# JSON text; ("insert", SQL literal) and ("param", JSON text) go through
# INSERT, which stores a text holding an array as that array.
DOCS = {
    "put_ints": ("put", [1, 2]),
    "insert_text": ("insert", "'[1, 2]'"),
    "param_text": ("param", "[1, 2]"),
    "floats": ("put", [1.0, 2.0]),
    "reversed": ("put", [2, 1]),
    "one": ("put", [1]),
    "nested": ("put", [[1, 2], 3]),
    "zero": ("put", "[-0, 2.5]"),  # JSON text: an integer -0
    "big": ("put", [BIG]),
    "tenth": ("put", [0.1, -0.3]),
    "text": ("put", "\"[1, 2]\""),
    "number": ("put", 1),
    "null": ("put", None),
    "missing": None,
}
EVERYONE = set(DOCS)
PAIR = {"put_ints", "insert_text", "param_text", "floats"}
HOLDS_ONE = PAIR | {"reversed", "one"}

# (condition, parameters, the keys it selects)
CASES = [
    ("v @> [1]", None, HOLDS_ONE),
    ("v @> 1", None, HOLDS_ONE),
    ("v @> 1.0", None, HOLDS_ONE),
    ("v @> [1, 2]", None, PAIR | {"reversed"}),
    ("v @> [2, 2.0]", None, PAIR | {"reversed"}),
    ("v @> $1", [1], HOLDS_ONE),
    ("v @> $1", [[1]], HOLDS_ONE),
    ("v @> $1", [[2.0, 1]], PAIR | {"reversed"}),
    ("v @> [[1, 2]]", None, {"nested"}),
    ("v @> [0.0]", None, {"zero"}),
    ("v = [1, 2]", None, PAIR),
    ("v = [1.0, 2.0]", None, PAIR),
    ("v = $1", [[1, 2]], PAIR),
    ("v = $1", [[1.0, 2.0]], PAIR),
    ("v = [2, 1]", None, {"reversed"}),
    ("v = [0, 2.5]", None, {"zero"}),
    (f"v = [{BIG}]", None, {"big"}),
    ("v = '[1, 2]'", None, {"text"}),
    # A list written in a condition keeps its numbers as written (not as
    # the 32-bit elements of a vector).
    ("v = [0.1, -0.3]", None, {"tenth"}),
    ("v IN ([0.1, -0.3])", None, {"tenth"}),
    ("v = ANY([[0.1, -0.3]])", None, {"tenth"}),
    ("v = 1", None, {"number"}),
    ("v != [1, 2]", None, EVERYONE - PAIR),
    ("v <> $1", [[1, 2]], EVERYONE - PAIR),
    ("NOT v = [1, 2]", None, EVERYONE - PAIR),
    ("v IN ([1, 2])", None, PAIR),
    ("v IN ([2, 1], [1], 'x')", None, {"reversed", "one"}),
    ("v IN ($1, $2)", [[1], [3]], {"one"}),
    ("v NOT IN ([1, 2], [1])", None, EVERYONE - PAIR - {"one"}),
    ("v = ANY([[1, 2], [1]])", None, PAIR | {"one"}),
    ("v = ANY([1, 2])", None, {"number"}),
    ("v = [1, 2] OR v = [1]", None, PAIR | {"one"}),
    ("v @> 1 AND NOT v = [1]", None, PAIR | {"reversed"}),
]


def load(db):
    for key, how in DOCS.items():
        if how is None:
            db.put(f"c/{key}", json.dumps({"_collection": "c"}))
            continue
        kind, value = how
        if kind == "put":
            text = value if isinstance(value, str) else json.dumps(value)
            db.put(f"c/{key}", '{"_collection": "c", "v": %s}' % text)
        elif kind == "insert":
            db.execute(f"INSERT INTO c (_key, v) VALUES ('{key}', {value})")
        else:
            db.execute("INSERT INTO c (_key, v) VALUES ($1, $2)", [key, value])


def routes(tmp_path):
    """(route name, database) with the same documents."""
    mem = DB()
    load(mem)
    yield "memory", mem
    mem.execute("CREATE INDEX ON c USING btree (v)")
    yield "memory, B-tree", mem
    mem.execute("DROP INDEX ON c USING btree (v)")
    mem.execute("CREATE INDEX ON c USING gin (v)")
    yield "memory, trigram", mem
    mem.close()
    path = str(tmp_path / "db")
    db = DB(path)
    load(db)
    yield "directory", db
    db.execute("CREATE INDEX ON c USING btree (v)")
    yield "directory, B-tree", db
    db.close()
    db = DB(path)
    yield "reopened, B-tree", db
    db.compact()
    yield "compacted, B-tree", db
    db.execute("DROP INDEX ON c USING btree (v)")
    db.close()
    db = DB(path)
    yield "compacted and reopened", db
    db.close()


def keys(db, where, params=None):
    sql = f"SELECT _key FROM c WHERE {where}"
    return {h.slug[2:] for h in (db.query(sql, params) if params is not None else db.query(sql))}


def test_every_equality_form_finds_arrays_by_value_on_every_route(tmp_path):
    seen = []
    for route, db in routes(tmp_path):
        seen.append(route)
        for where, params, want in CASES:
            assert keys(db, where, params) == want, (route, where, params)
            count = json.loads(db.query(f"SELECT COUNT(*) AS n FROM c WHERE {where}", params)[0].payload)["n"]
            assert count == len(want), (route, where, params)
        # UPDATE selects the rows SELECT selects.
        for i, (where, params, want) in enumerate(CASES[::5]):
            assert db.execute(f"UPDATE c SET hit = {i} WHERE {where}", params) == len(want), (route, where)
            assert keys(db, f"hit = {i}") == want, (route, where)
    assert len(seen) == 8


def test_distinct_and_group_by_keep_telling_the_forms_apart(tmp_path):
    for route, db in routes(tmp_path):
        distinct = [h.payload for h in db.query("SELECT DISTINCT v FROM c WHERE v = [1, 2]")]
        assert distinct == ['{"v":[1,2]}', '{"v":[1.0,2.0]}'], route
        grouped = [h.payload for h in db.query("SELECT v, COUNT(*) AS n FROM c WHERE v @> 2 GROUP BY v")]
        assert sorted(grouped) == ['{"n":1,"v":[1.0,2.0]}', '{"n":1,"v":[2,1]}', '{"n":3,"v":[1,2]}'], route
        assert db.query("SELECT COUNT(DISTINCT v) AS d FROM c WHERE v = [1, 2]")[0].payload == '{"d":2}', route


def test_delete_removes_what_the_condition_selects(tmp_path):
    for where, params, want in CASES[::3]:
        with DB() as db:
            load(db)
            assert db.execute(f"DELETE FROM c WHERE {where}", params) == len(want), where
            assert keys(db, "_key IS NOT NULL") == EVERYONE - want, where


# ---- Against a model --------------------------------------------------------

POOL = [0, 1, 2, 1.0, 2.0, -0.0, 0.5, 3]


def random_value(rng, nested=False):
    """A member value; `nested`: arrays may hold an array (which a condition
    cannot write)."""
    r = rng.random()
    if r < 0.55:
        items = [rng.choice(POOL) for _ in range(rng.randrange(4))]
        if nested and rng.random() < 0.15:
            items.append([rng.choice(POOL) for _ in range(rng.randrange(3))])
        return items
    if r < 0.75:
        return rng.choice(POOL)
    return rng.choice(["a", "[1]", None, True])


def literal(v):
    if isinstance(v, list):
        return "[" + ", ".join(literal(x) for x in v) + "]"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return f"'{v}'"
    return repr(float(v))


def random_condition(rng):
    """(SQL, parameters, the model's test of a member: value or MISSING)."""
    op = rng.choice(["=", "!=", "IN", "NOT IN", "ANY", "@>"])
    as_param = rng.random() < 0.4
    if op == "@>":
        want = [rng.choice(POOL) for _ in range(rng.randrange(1, 3))]
        scalar = len(want) == 1 and rng.random() < 0.5
        operand = want[0] if scalar else want
        text = "$1" if as_param else literal(operand)

        def test(v):
            return isinstance(v, list) and all(any(value_equal(w, x) for x in v) for w in want)
        return f"v @> {text}", [operand] if as_param else None, test
    if op in ("IN", "NOT IN"):
        values = [random_value(rng) for _ in range(rng.randrange(1, 4))]
        values = [x for x in values if x is not None] or [[1]]
        text = ", ".join(literal(x) for x in values)

        def test(v):
            found = v is not MISSING and any(value_equal(x, v) for x in values)
            return found if op == "IN" else not found
        return f"v {op} ({text})", None, test
    if op == "ANY":
        values = [[rng.choice(POOL) for _ in range(rng.randrange(3))] for _ in range(rng.randrange(1, 3))]
        return (f"v = ANY({literal(values)})", None,
                lambda v: v is not MISSING and any(value_equal(x, v) for x in values))
    value = random_value(rng)
    while value is None:
        value = random_value(rng)
    text = "$1" if as_param and not isinstance(value, str) else literal(value)
    params = [value] if text == "$1" else None

    def test(v):
        same = v is not MISSING and value_equal(value, v)
        return same if op == "=" else not same
    return f"v {op} {text}", params, test


MISSING = object()


def test_random_conditions_answer_as_the_model(tmp_path):
    rng = random.Random(4242)
    docs = {}
    for i in range(150):
        doc = {"_collection": "r"}
        if rng.random() < 0.9:
            doc["v"] = random_value(rng, nested=True)
        docs[f"k{i}"] = doc
    mem, indexed, path = DB(), DB(), str(tmp_path / "db")
    disk = DB(path)
    for db in (mem, indexed, disk):
        for key, doc in docs.items():
            # INSERT stores an array given as JSON text as that array (a
            # list parameter would be a vector); a text member is put.
            if rng.random() < 0.5 or "v" not in doc or isinstance(doc["v"], str):
                db.put(f"r/{key}", json.dumps(doc))
            else:
                v = doc["v"]
                db.execute("INSERT INTO r (_key, v) VALUES ($1, $2)", [key, json.dumps(v) if isinstance(v, list) else v])
    indexed.execute("CREATE INDEX ON r USING btree (v)")
    disk.close()
    disk = DB(path)
    disk.compact()
    conditions = [random_condition(rng) for _ in range(250)]
    for where, params, test in conditions:
        want = {k for k, d in docs.items() if test(d.get("v", MISSING))}
        for name, db in (("memory", mem), ("B-tree", indexed), ("compacted", disk)):
            sql = f"SELECT _key FROM r WHERE {where}"
            got = {h.slug[2:] for h in (db.query(sql, params) if params else db.query(sql))}
            assert got == want, (name, where, params)
    for db in (mem, indexed, disk):
        db.close()
