"""Long SET lists apply as their assignments one after another do: each
member takes its last value, members a row lacks are added. Random lists
of up to thousands of items, with repeated names, over rows that have some
of the members, against a model, on every route an UPDATE takes: splicing
in memory, the statement logged and replayed at reopening, the rows logged
(a B-tree index), the value columns kept current, the rewriting route of a
list that assigns a vector; and the schema check of a wide table names the
first assignment that does not fit."""
import json
import random

import pytest

from velkora import DB

NAMES = [f"m{k}" for k in range(150)]
# (SQL literal, value)
LITERALS = [("0", 0), ("7", 7), ("2.5", 2.5), ("-1", -1), ("'x}'", "x}"), ("'a,b'", "a,b"), ("'{\"q\": [1]}'", '{"q": [1]}'),
            ("''", ""), ("NULL", None), ("TRUE", True), ("FALSE", False)]
ROWS = 40


def start_doc(rng, i):
    doc = {"i": i}
    for name in rng.sample(NAMES[:60], rng.randrange(20)):
        doc[name] = rng.choice([1, "s", {"m1": [1, "}"]}, [2, 3], None])
    return doc


def members(db):
    out = {}
    for h in db.query("SELECT * FROM t"):
        doc = json.loads(h.payload)
        out[doc["_key"]] = {k: v for k, v in doc.items() if not k.startswith("_")}
    return out


def test_long_set_lists_apply_in_order(tmp_path):
    rng = random.Random(91)
    model = {f"r{i}": start_doc(rng, i) for i in range(ROWS)}
    mem, logged, rows_logged = DB(), DB(str(tmp_path / "logged")), DB(str(tmp_path / "rows"))
    # A B-tree on the WHERE's member: the UPDATE is logged row by row.
    rows_logged.execute("CREATE INDEX ON t USING btree (i)")
    dbs = (mem, logged, rows_logged)
    for db in dbs:
        for key, doc in model.items():
            db.put(f"t/{key}", json.dumps(dict(doc, _collection="t")))
        # Value columns of some members, which the UPDATEs keep current.
        for name in NAMES[:8]:
            db.query(f"SELECT COUNT(*) AS c FROM t WHERE {name} = 7")
    for round_no in range(25):
        items = [(rng.choice(NAMES), rng.choice(LITERALS)) for _ in range(rng.choice([1, 3, 9, 40, 300, 3000]))]
        cut = rng.randrange(ROWS + 1)
        sql = f"UPDATE t SET {', '.join(f'{name} = {lit}' for name, (lit, _) in items)} WHERE i < {cut}"
        for db in dbs:
            assert db.execute(sql) == cut
        for doc in model.values():
            if doc["i"] < cut:
                doc.update((name, value) for name, (_, value) in items)
        for db in dbs:
            assert members(db) == model, round_no
            name = rng.choice(NAMES[:8])
            want = sum(1 for d in model.values() if d.get(name) == 7 and not isinstance(d.get(name), bool))
            assert json.loads(db.query(f"SELECT COUNT(*) AS c FROM t WHERE {name} = 7")[0].payload)["c"] == want
    for db in dbs:
        db.close()
    for name in ("logged", "rows"):
        with DB(str(tmp_path / name)) as db:
            assert members(db) == model, name


def test_a_long_set_list_with_a_vector_takes_the_rewriting_route():
    rng = random.Random(7)
    db = DB()
    db.execute("CREATE INDEX ON t USING hnsw (emb)")
    model = {f"r{i}": start_doc(rng, i) for i in range(ROWS)}
    for key, doc in model.items():
        db.put(f"t/{key}", json.dumps(dict(doc, _collection="t")))
    items = [(rng.choice(NAMES), rng.choice(LITERALS)) for _ in range(2000)]
    listed = ", ".join(f"{name} = {lit}" for name, (lit, _) in items)
    db.execute("UPDATE t SET emb = [0.9, 0.1, 0] WHERE i >= 30")
    # The last assignment of `emb` decides: a vector, or none.
    db.execute(f"UPDATE t SET emb = [0, 1, 0], {listed}, emb = [1, 0, 0] WHERE i < 20")
    db.execute(f"UPDATE t SET emb = [1, 0, 0], {listed}, emb = NULL WHERE i >= 20 AND i < 30")
    for doc in model.values():
        if doc["i"] < 30:
            doc.update((name, value) for name, (_, value) in items)
    assert {k: {m: v for m, v in d.items() if m != "emb"} for k, d in members(db).items()} == model
    near = [h.slug for h in db.query("SELECT _key FROM t ORDER BY emb <-> [1, 0, 0] LIMIT 30")]
    assert sorted(near[:20]) == sorted(f"t/r{i}" for i in range(20))
    assert sorted(near[20:]) == sorted(f"t/r{i}" for i in range(30, 40))


# (assignments, the field the error names): the first assignment in list order whose value does not fit
# its column, in a short list and in a long one.
MISFITS = [
    ([("c1", "'a'"), ("c2", "3"), ("c3", "4")], "c2"),
    ([(f"c{k}", "'t'") for k in range(40)] + [("c7", "TRUE"), ("c3", "5")], "c7"),
    ([("zz", "1")] * 30 + [("c39", "'ok'"), ("c0", "[1, 2]")], "c0"),
]


@pytest.mark.parametrize("assignments, field", MISFITS)
def test_a_wide_table_refuses_the_first_assignment_that_does_not_fit(assignments, field):
    db = DB()
    db.execute("CREATE TABLE t (" + ", ".join(f"c{k} TEXT" for k in range(40)) + ")")
    db.execute("INSERT INTO t (_key, c0) VALUES ('k', 'a')")
    with pytest.raises(OSError, match=f"field '{field}': expected Text"):
        db.execute("UPDATE t SET " + ", ".join(f"{name} = {lit}" for name, lit in assignments))
    assert json.loads(db.get("t/k"))["c0"] == "a"
