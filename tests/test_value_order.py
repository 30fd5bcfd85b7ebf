"""One order of values on every ordering route.

Members of every kind (missing, null, false, true, integers, floats, both
zeros, strings with shared prefixes and non-ASCII bytes, arrays, objects)
are sorted by the database and by Python's `sorted` with the same order:
kind first (missing, null, false, true, numbers, strings, arrays, objects),
then numbers by value, strings bytewise, arrays and objects by their compact
JSON text, ties in member order. The routes: the scan sort, its top-k cut
(LIMIT/OFFSET), the B-tree order, sorted GROUP BY rows, MATCH and
multi-source ORDER BY.
"""
import json
import random

import pytest

from graph_model import MISSING, order_key
from graph_model import text as compact
from velkora import DB

SEEDS = (11, 12, 13, 14)


def random_value(rng, containers):
    kinds = ["missing", "null", "bool", "int", "float", "str"] + (["array", "object"] if containers else [])
    kind = rng.choice(kinds)
    if kind == "missing":
        return MISSING
    if kind == "null":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "int":
        return rng.choice([0, 1, 2, -3, 10, 7, 1 << 40])
    if kind == "float":
        return rng.choice([0.5, -0.25, 1.0, 2.0, 1e20, -7.5, 10.0])
    if kind == "str":
        return rng.choice(["", "a", "ab", "b", "B", "10", "9", "é", "z", "a b", "ab\u0000c"[:2]])
    if kind == "array":
        return rng.choice([[], [1], [1, 2], [10], [2], ["a"], [[1]], [{"a": 1}]])
    return rng.choice([{}, {"a": 1}, {"a": 2}, {"b": 0}, {"a": [1]}, {"a": 1, "b": 2}])


def make_docs(seed, containers, n=40):
    rng = random.Random(seed)
    docs = []
    for i in range(n):
        doc = {"_collection": "o", "i": i}
        for field in ("v", "w"):
            value = random_value(rng, containers)
            if value is not MISSING:
                doc[field] = value
        docs.append((f"o/{i:03d}", doc))
    return docs


def load(db, docs):
    for key, doc in docs:
        db.put(key, json.dumps(doc))
    db.put("one/x", json.dumps({"_collection": "one"}))


def sorted_indices(docs, fields, descending):
    """Python's stable sort of the member list by `fields`."""
    rows = [doc for _, doc in docs]
    for field, desc in reversed(list(zip(fields, descending))):
        def key(doc, field=field):
            if field not in doc:
                return order_key(MISSING)
            return order_key(doc[field])
        rows = sorted(rows, key=key, reverse=desc)
    return [doc["i"] for doc in rows]


def query_indices(db, sql):
    return [json.loads(h.payload)["i"] for h in db.query(sql)]


def check_routes(db, docs, rng):
    for desc in (False, True):
        word = "DESC" if desc else "ASC"
        want = sorted_indices(docs, ["v"], [desc])
        assert query_indices(db, f"SELECT i FROM o ORDER BY v {word}") == want
        for _ in range(4):
            limit, offset = rng.randrange(1, 12), rng.randrange(0, 30)
            assert query_indices(db, f"SELECT i FROM o ORDER BY v {word} LIMIT {limit} OFFSET {offset}") == \
                want[offset:offset + limit], (limit, offset)
        both = sorted_indices(docs, ["v", "w"], [desc, not desc])
        assert query_indices(db, f"SELECT i FROM o ORDER BY v {word}, w {'ASC' if desc else 'DESC'}") == both
        assert query_indices(db, f"SELECT i FROM o ORDER BY v {word}, w {'ASC' if desc else 'DESC'} LIMIT 7") == \
            both[:7]
        # Graph rows show a missing member as null but order it as missing.
        assert query_indices(db, f"SELECT a.i AS i, a.v AS v FROM MATCH (a:o) ORDER BY v {word}") == want
        assert query_indices(db, f"SELECT a.i AS i FROM MATCH (a:o) ORDER BY a.v {word} LIMIT 9") == want[:9]
        # Multi-source rows the same, by alias or by member, selected or not.
        assert query_indices(db, f"SELECT x.i AS i, x.v AS v FROM o AS x, one AS y ORDER BY v {word}") == want
        assert query_indices(db, f"SELECT x.i AS i FROM o AS x, one AS y ORDER BY x.v {word} LIMIT 9") == want[:9]
        # Grouped rows: the rows are sorted, then grouped by value text (a
        # missing member with null, shown as null), each group shown by its
        # first row.
        by_i = {doc["i"]: doc for _, doc in docs}
        firsts = {}
        for i in want:
            doc = by_i[i]
            firsts.setdefault(compact(doc.get("v")), doc)
        want_groups = [(d.get("v"), sum(1 for _, e in docs if compact(e.get("v")) == text))
                       for text, d in firsts.items()]
        got = [(r.get("v", "missing"), r["count"])
               for r in (json.loads(h.payload) for h in db.query(f"SELECT v, COUNT(*) FROM o GROUP BY v "
                                                                  f"ORDER BY v {word}"))]
        assert got == want_groups


@pytest.mark.parametrize("seed", SEEDS)
def test_sorted_like_python_with_and_without_an_index(seed):
    # Even seeds hold arrays and objects (the per-node sort answers for an
    # index); odd seeds scalars only (the B-tree order answers).
    docs = make_docs(seed, containers=seed % 2 == 0)
    db = DB()
    load(db, docs)
    check_routes(db, docs, random.Random(seed))
    db.execute("CREATE INDEX ON o USING btree (v)")
    plan = [h.payload for h in db.explain("SELECT i FROM o ORDER BY v DESC LIMIT 3")]
    assert any("btree order" in row for row in plan) == (seed % 2 == 1), plan
    check_routes(db, docs, random.Random(seed))


def test_index_order_survives_reopening_and_compaction(tmp_path):
    docs = make_docs(15, containers=False)
    path = str(tmp_path / "db")
    with DB(path) as db:
        load(db, docs)
        db.execute("CREATE INDEX ON o USING btree (v)")
        assert any("btree order" in h.payload for h in db.explain("SELECT i FROM o ORDER BY v"))
        check_routes(db, docs, random.Random(1))
    with DB(path) as db:
        check_routes(db, docs, random.Random(2))
        db.compact()
        check_routes(db, docs, random.Random(3))


@pytest.mark.parametrize("seed", SEEDS)
def test_many_keys_sort_like_python(seed):
    # Twelve keys whose first ones mostly tie, so that comparisons go deep;
    # directions mixed; the whole sort and its head, and the same with the
    # first three keys only.
    rng = random.Random(seed)
    fields = [f"f{j}" for j in range(12)]
    docs = []
    for i in range(80):
        doc = {"_collection": "o", "i": i}
        for j, field in enumerate(fields):
            common = [1, 1, 1, 1, MISSING, "x"] if j < 9 else [MISSING, None, 0, 2.5, "a", [1], {"a": 1}]
            value = rng.choice(common)
            if value is not MISSING:
                doc[field] = value
        docs.append((f"o/{i:03d}", doc))
    db = DB()
    load(db, docs)
    for keys in (fields, fields[:3]):
        descending = [rng.random() < 0.5 for _ in keys]
        by = ", ".join(f"{f} {'DESC' if d else 'ASC'}" for f, d in zip(keys, descending))
        want = sorted_indices(docs, keys, descending)
        assert query_indices(db, f"SELECT i FROM o ORDER BY {by}") == want
        for limit, offset in ((1, 0), (7, 3), (30, 45)):
            assert query_indices(db, f"SELECT i FROM o ORDER BY {by} LIMIT {limit} OFFSET {offset}") == \
                want[offset:offset + limit], (limit, offset)
