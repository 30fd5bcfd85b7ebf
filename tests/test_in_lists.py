"""IN lists over values of every kind answer as comparing the value with
each listed one does: numbers by their float values at any depth (1 IN (1.0),
[1] IN ([1.0]), a big integer IN its float), other values by kind and content. Random
lists, short (scanned) and long (hashed), against a model, over every route
that tests them: the typed columns (SELECT and COUNT), the records (a list
with an array in it), NOT IN, a B-tree index seeding another condition,
UPDATE and DELETE with the same WHERE, and the UPDATEs replayed from the log
of a reopened directory."""
import json
import random

from graph_model import value_equal
from velkora import DB

BIG = 123456789012345678901234567890
# Member values of every kind a document holds.
SPECIAL_VALUES = [0, -0.0, 0.0, 1, 1.0, 2.5, -5, -5.0, 100, 100.0, 2**53, 2**53 + 1, float(2**53), BIG, -BIG, float(BIG),
                  "1", "", "x", "s7", None, True, False, [1.0], [1.0, 2.0], [1], [], {"x": 1}, {}]
# (SQL literal, the value it stands for): an array literal is a list of floats.
SPECIAL_LITERALS = [("0", 0), ("-0.0", -0.0), ("1", 1), ("1.0", 1.0), ("2.5", 2.5), ("-5", -5), ("100", 100),
                    ("100.0", 100.0), (str(2**53), 2**53), (str(2**53 + 1), 2**53 + 1), (str(BIG), BIG),
                    (f"{BIG}.0", float(BIG)), ("'1'", "1"), ("''", ""), ("'x'", "x"), ("'s7'", "s7"), ("NULL", None),
                    ("TRUE", True), ("FALSE", False), ("[1]", [1.0]), ("[1, 2]", [1.0, 2.0])]
# An array no document holds: with it in the list, the records answer.
RECORD_ROUTE = "[987654321]"
SIZE = 600


def listed(value, values):
    return any(value_equal(x, value) for x in values)


def doc_value(rng):
    if rng.random() < 0.5:
        return rng.choice(SPECIAL_VALUES)
    k = rng.randrange(60)
    return rng.choice([k, float(k), k + 0.5, f"s{k}"])


def literal(rng):
    if rng.random() < 0.3:
        return rng.choice(SPECIAL_LITERALS)
    k = rng.randrange(60)
    return rng.choice([(str(k), k), (f"{k}.0", float(k)), (f"{k}.5", k + 0.5), (f"'s{k}'", f"s{k}")])


def in_list(rng):
    n = rng.choice([1, 2, 5, 8, 9, 20, 60, 300])
    return [literal(rng) for _ in range(n)]


def keys(db, sql):
    return sorted(h.slug for h in db.query(sql))


def count(db, sql):
    return json.loads(db.query(sql)[0].payload)["c"]


def test_in_lists_answer_as_each_value_compared(tmp_path):
    rng = random.Random(91)
    docs = {}
    for i in range(SIZE):
        doc = {"_collection": "t", "i": i}
        if rng.random() < 0.9:
            doc["v"] = doc_value(rng)
        docs[f"t/k{i}"] = doc
    plain, indexed, logged = DB(), DB(), DB(str(tmp_path / "logged"))
    # A B-tree on `i` seeds `i >= 0`, leaving the IN list to filter its
    # candidates; any B-tree keeps COUNT off the columns.
    indexed.execute("CREATE INDEX ON t USING btree (i)")
    for db in (plain, indexed, logged):
        for key, doc in docs.items():
            db.put(key, json.dumps(doc))
    everyone = sorted(docs)
    for round_no in range(40):
        lits = in_list(rng)
        text = ", ".join(t for t, _ in lits)
        values = [v for _, v in lits]
        want = sorted(k for k, d in docs.items() if "v" in d and listed(d["v"], values))
        where = f"v IN ({text})"
        ask = (round_no, text[:200])
        for db in (plain, indexed):
            assert keys(db, f"SELECT _key FROM t WHERE {where}") == want, ask
            assert keys(db, f"SELECT _key FROM t WHERE v IN ({text}, {RECORD_ROUTE})") == want, ask
            assert keys(db, f"SELECT _key FROM t WHERE i >= 0 AND {where}") == want, ask
            assert count(db, f"SELECT COUNT(*) AS c FROM t WHERE {where}") == len(want), ask
            # NOT IN holds where IN does not, an absent member included.
            assert keys(db, f"SELECT _key FROM t WHERE NOT {where}") == sorted(set(everyone) - set(want)), ask
            assert keys(db, f"SELECT _key FROM t WHERE NOT v IN ({text}, {RECORD_ROUTE})") == \
                sorted(set(everyone) - set(want)), ask
        for db in (plain, logged):
            assert db.execute(f"UPDATE t SET hit = {round_no} WHERE {where}") == len(want), ask
            assert keys(db, f"SELECT _key FROM t WHERE hit = {round_no}") == want, ask
        assert indexed.execute(f"DELETE FROM t WHERE {where}") == len(want), ask
        assert keys(indexed, "SELECT _key FROM t") == sorted(set(everyone) - set(want)), ask
        for key in want:
            indexed.put(key, json.dumps(docs[key]))
    hits = {h.slug: h.payload for h in plain.query("SELECT _key, hit FROM t")}
    logged.close()
    # The log holds the UPDATEs as statements: the reopening runs their IN lists again.
    with DB(str(tmp_path / "logged")) as reopened:
        assert {h.slug: h.payload for h in reopened.query("SELECT _key, hit FROM t")} == hits
    plain.close()
    indexed.close()
