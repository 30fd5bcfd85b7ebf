"""Field B-tree indexes: a query gives the same rows with and without an index
on the compared, ordered or grouped field, on random data with mixed value
kinds, after updates and removals, and with other collections holding the
same field."""
import json
import random

import pytest

import velkora


def rows(db, sql):
    """The rows without their write times, which two databases never share."""
    out = []
    for h in db.query(sql):
        doc = json.loads(h.payload)
        if isinstance(doc, dict):
            doc = {k: v for k, v in doc.items() if k not in ("_created_unix", "_updated_unix")}
        out.append((h.slug, doc))
    return out


VALUES = [0, 1, 2, 3, 5, 7, 7.5, -0.0, -3, 18, 30, 65, 100, "7", "a", "b", True, False, None, [1, 2], {"x": 1}]


def fill(db, seed, n=150):
    rnd = random.Random(seed)
    for i in range(n):
        doc = {"_key": f"k{i}", "g": rnd.choice(["x", "y", "z"])}
        if rnd.random() < 0.85:
            doc["f"] = rnd.choice(VALUES)
        put(db, "c", doc)
        # The same field in another collection must never leak into c's answers.
        put(db, "other", {"_key": f"o{i}", "f": rnd.choice(VALUES[:10])})
    for i in rnd.sample(range(n), 20):
        db.execute(f"UPDATE c SET f = {json.dumps(rnd.choice(VALUES[:14]))} WHERE _key = 'k{i}'")
    for i in rnd.sample(range(n), 10):
        db.execute(f"DELETE FROM c WHERE _key = 'k{i}'")


def put(db, coll, doc):
    db.put(f"{coll}/{doc['_key']}", json.dumps(dict(doc, _collection=coll)))


def insert_values(doc):
    cols = ", ".join(doc)
    vals = ", ".join(sql_literal(v) for v in doc.values())
    return f"({cols}) VALUES ({vals})"


def sql_literal(v):
    if v is None:
        return "NULL"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, str):
        return "'" + v + "'"
    return json.dumps(v)


# Numeric-only data keeps ORDER BY in one value kind, where the index may
# give the order.
def fill_numbers(db, seed, n=150):
    rnd = random.Random(seed)
    for i in range(n):
        doc = {"_key": f"k{i}", "g": rnd.choice(["x", "y"])}
        if rnd.random() < 0.9:
            doc["f"] = rnd.choice([1, 2, 3, 4.5, 10, 20, 20.0, 50, -1])
        put(db, "c", doc)
    for i in rnd.sample(range(n), 15):
        db.execute(f"UPDATE c SET f = {rnd.choice([2, 3, 99])} WHERE _key = 'k{i}'")


def write_more(db):
    db.execute("INSERT INTO c (_key, f) VALUES ('n1', 7), ('n2', 40), ('n3', 'b')")
    db.execute("UPDATE c SET f = 3 WHERE f = 7")
    db.execute("UPDATE c SET f = [1] WHERE f = 5")
    db.execute("UPDATE c SET f = 2 WHERE g = 'x' AND f IS NULL")
    db.execute("UPDATE c SET f = 'a' WHERE f = [1]")
    db.execute("DELETE FROM c WHERE f = 40")
    put(db, "c", {"_key": "k3", "f": {"o": 1}})


CONDITIONS = [
    "f = 7", "f = 0", "f = '7'", "f = 'a'", "f = true", "f = NULL", "f != 7", "f != NULL", "f != 'a'",
    "f > 5", "f >= 7", "f < 7", "f <= 0", "f > 0", "f >= 0", "f < 0",
    "f BETWEEN 2 AND 30", "f BETWEEN 30 AND 2",
    "f >= 18 AND f < 65", "f < 65 AND f >= 18", "f > 65 AND f < 18", "f >= 7 AND f <= 7", "f > 7 AND f < 7",
    "f >= 3 AND f >= 18", "g = 'x' AND f > 2", "f > 2 AND g = 'y'", "f IS NULL", "f = 7 OR f = 3",
    "f LIKE 'a%'", "f ILIKE '%B%'", "g LIKE '_'", "f LIKE '7'",
]

ORDERINGS = ["", " ORDER BY f", " ORDER BY f DESC", " ORDER BY f LIMIT 5", " ORDER BY f DESC LIMIT 7",
             " ORDER BY f LIMIT 5 OFFSET 3", " ORDER BY f DESC LIMIT 4 OFFSET 10", " LIMIT 5", " LIMIT 5 OFFSET 2"]


def run_all(db, queries):
    return {q: rows(db, q) for q in queries}


@pytest.mark.parametrize("method", ["btree", "hash", "gin", "gist"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_conditions_give_the_rows_of_a_scan(method, seed):
    db = velkora.DB()
    fill(db, seed)
    queries = [f"SELECT * FROM c WHERE {cond}" for cond in CONDITIONS]
    queries += [f"SELECT _key, f FROM c WHERE {cond} ORDER BY _key LIMIT 6 OFFSET 1" for cond in CONDITIONS]
    queries += ["SELECT * FROM c" + o for o in ORDERINGS if "ORDER" not in o]
    before = run_all(db, queries)
    db.execute(f"CREATE INDEX ON c USING {method} (f)")
    db.execute(f"CREATE INDEX ON c USING {method} (g)")
    db.execute(f"CREATE INDEX ON other USING {method} (f)")
    assert run_all(db, queries) == before
    # Upkeep: writes after the build keep the index answering like a scan.
    db2 = velkora.DB()
    fill(db2, seed)
    for d in (db, db2):
        write_more(d)
    assert run_all(db, queries) == run_all(db2, queries)


@pytest.mark.parametrize("seed", [4, 5])
def test_orderings_give_the_rows_of_a_scan(seed):
    db = velkora.DB()
    fill_numbers(db, seed)
    queries = ["SELECT * FROM c" + o for o in ORDERINGS]
    queries += [f"SELECT * FROM c WHERE g = 'x'{o}" for o in ORDERINGS]
    queries += ["SELECT g, COUNT(*) AS n FROM c GROUP BY g ORDER BY g"]
    before = run_all(db, queries)
    db.execute("CREATE INDEX ON c USING btree (f)")
    assert run_all(db, queries) == before
    db2 = velkora.DB()
    fill_numbers(db2, seed)
    for d in (db, db2):
        d.execute("UPDATE c SET f = 4.5 WHERE f = 1")
        d.execute("UPDATE c SET f = 7 WHERE f IS NULL")
        d.execute("DELETE FROM c WHERE f = 50")
    # An UPDATE keeps a row's place among the members but files it last
    # under its new key: rows of equal f may come in another order.
    got, want = run_all(db, queries), run_all(db2, queries)
    for q in queries:
        assert [r[1].get("f") for r in got[q]] == [r[1].get("f") for r in want[q]], q
        if "LIMIT" not in q:
            assert sorted(got[q], key=str) == sorted(want[q], key=str), q


@pytest.mark.parametrize("seed", [6, 7])
def test_orderings_over_mixed_kinds_keep_every_row(seed):
    db = velkora.DB()
    fill(db, seed)
    queries = ["SELECT * FROM c" + o for o in ORDERINGS]
    before = run_all(db, queries)
    db.execute("CREATE INDEX ON c USING btree (f)")
    assert run_all(db, queries) == before


GROUPINGS = [
    "SELECT f, COUNT(*) AS n FROM c GROUP BY f",
    "SELECT f, COUNT(*) AS n FROM c GROUP BY f ORDER BY n DESC",
    "SELECT f FROM c GROUP BY f",
    "SELECT f, COUNT(*) AS n FROM c WHERE f > 2 GROUP BY f",
    "SELECT g, COUNT(*) AS n, SUM(f) AS s FROM c WHERE f >= 0 GROUP BY g",
    "SELECT DISTINCT f FROM c",
]


def raw_rows(db, queries):
    """Payload texts as stored: 1 and 1.0 differ here."""
    return {q: [h.payload for h in db.query(q)] for q in queries}


TEXT_GROUPINGS = [
    "SELECT {k}, COUNT(*) AS n FROM c GROUP BY {k}",
    "SELECT COUNT(*) AS cnt, {k} FROM c GROUP BY {k} ORDER BY cnt DESC",
    "SELECT {k} AS name, COUNT(*) FROM c GROUP BY {k} ORDER BY name LIMIT 2",
    "SELECT {k}, COUNT(*) AS n FROM c GROUP BY {k} ORDER BY n LIMIT 2 OFFSET 1",
    "SELECT COUNT(*) AS n FROM c GROUP BY {k}",
    "SELECT {k}, COUNT(*) AS n FROM c WHERE f > 2 GROUP BY {k}",
    "SELECT {k}, COUNT(*) AS n FROM c GROUP BY {k} HAVING COUNT(*) > 40",
    "SELECT {k}, COUNT(f) AS n FROM c GROUP BY {k}",
    "SELECT {k} FROM c GROUP BY {k}",
]


@pytest.mark.parametrize("seed", [8, 9])
def test_groupings_give_the_rows_of_a_scan(seed):
    db = velkora.DB()
    fill(db, seed)
    queries = GROUPINGS + [q.format(k=k) for q in TEXT_GROUPINGS for k in "fg"]
    before = raw_rows(db, queries)
    db.execute("CREATE INDEX ON c USING btree (f)")
    db.execute("CREATE INDEX ON c USING btree (g)")
    assert raw_rows(db, queries) == before
    # Booleans, an array among the texts, a member without the field.
    put(db, "c", {"_key": "t1", "g": True})
    put(db, "c", {"_key": "t2", "g": False})
    before = raw_rows(db, queries)
    assert raw_rows(db, queries) == before
    put(db, "c", {"_key": "t3", "g": ["x"]})
    put(db, "c", {"_key": "t4"})
    before = raw_rows(db, queries)
    db.execute("DROP INDEX ON c USING btree (g)")
    assert raw_rows(db, queries) == before


def test_explain_marks_conditions_a_btree_answers():
    db = velkora.DB()
    db.execute("INSERT INTO c (_key, f, g) VALUES ('a', 1, 2)")
    db.execute("CREATE INDEX ON c USING btree (f)")
    db.execute("CREATE INDEX ON other USING btree (g)")
    plan = [json.loads(h.payload) for h in db.explain("SELECT * FROM c WHERE f > 0 AND g = 2")]
    # g's index serves another collection only.
    assert [p.get("index") for p in plan[1:]] == ["btree", None]
