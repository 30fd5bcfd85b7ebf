"""Typed columns filled from records in hand (a put into a collection that
has columns, a replayed log at opening, a JSON batch) answer as the columns
read from the stored records: random puts and statements, then the same
queries on the live database, the reopened directory (its log replayed) and
the directory compacted and reopened (nothing in hand at opening)."""
import json
import random

import pytest

from velkora import DB

# Member value texts of every scalar kind, as a put gives them.
VALUES = ["0", "1", "2", "-7", "9", "10", "81", "2.5", "-0.5", "1.0", "1e2", "-0", "18446744073709551615",
          "-9223372036854775808", "123456789012345678901234567890", "-98765432109876543210987",
          '"x"', '"y"', '"10"', '""', '"it\'s"', '"a\\\\b"', '"\\u00e9"', '"\\"q\\""', "null", "true", "false",
          "[1, 2]", '{"n": 1}', "[]", "{}"]
FIELDS = ["n", "s", "g"]
CONDITIONS = ["n < 10", "n = 2", "n >= 1", "n <> 1", "n IN (0, 2, 10)", "n IS NULL", "n IS NOT NULL", "s = 'x'",
              "s <> 'x'", "s IS NOT NULL", "g = 1", "g < 2 AND n > 0", "s = \"it's\" OR n = 9",
              "s IN ('a\\\\b', 'é', '\"q\"')", "n = '10'", "n = TRUE", "n > 100000000000000000000", "n < -100000000000000000000", "late = 3",
              "late IS NULL"]


def member_text(rng, field):
    if field == "g":
        return str(rng.randrange(3))
    return rng.choice(VALUES)


def doc_text(rng, late):
    """A document text: members drawn from FIELDS (some missing), at times
    one given twice (the later counts) or with an escaped name."""
    parts = ['"_collection": "items"']
    for f in FIELDS:
        if rng.random() < 0.8:
            name = "\\u006e" if f == "n" and rng.random() < 0.1 else f
            parts.append(f'"{name}": {member_text(rng, f)}')
    if late and rng.random() < 0.7:
        parts.append(f'"late": {rng.randrange(5)}')
    if rng.random() < 0.1:
        parts.append(f'"n": {member_text(rng, "n")}')
    if rng.random() < 0.1:
        parts.append('"nested": {"n": 5, "s": "x"}')
    rng.shuffle(parts)
    return "{" + ", ".join(parts) + "}"


def insert(rng):
    cols = [c for c in FIELDS if rng.random() < 0.8] or ["n"]
    rows = []
    for _ in range(rng.randint(1, 60)):
        vals = [str(rng.randrange(3)) if c == "g" else rng.choice(["0", "5", "81", "-2.5", "'x'", "NULL", "TRUE"])
                for c in cols]
        rows.append(f"('k{rng.randrange(300)}', {', '.join(vals)})")
    return ("sql", f"INSERT INTO items (_key, {', '.join(cols)}) VALUES " + ", ".join(rows))


def writes(rng, round_no):
    """One round of writes: puts (new and replaced keys), a statement or
    two, at times a rolled-back unit; a member `late` only from round 4."""
    late = round_no >= 4
    out = [("put", f"items/k{rng.randrange(300)}", doc_text(rng, late)) for _ in range(rng.randint(5, 60))]
    if rng.random() < 0.5:
        out.append(insert(rng))
    if rng.random() < 0.4:
        out.append(("sql", f"UPDATE items SET n = {rng.choice(['3', '0.5', 'NULL', chr(39) + 'z' + chr(39)])} "
                           f"WHERE {rng.choice(CONDITIONS)}"))
    if rng.random() < 0.3:
        out.append(("sql", f"DELETE FROM items WHERE {rng.choice(CONDITIONS)}"))
    if rng.random() < 0.3:
        out.append(("remove", f"items/k{rng.randrange(300)}"))
    if rng.random() < 0.2:
        out.append(("put", f"other/o{round_no}", '{"_collection": "other", "n": 1}'))
    rng.shuffle(out)
    if rng.random() < 0.3:
        at = rng.randrange(len(out) + 1)
        out[at:at] = [("sql", "BEGIN"), ("put", f"items/k{rng.randrange(300)}", doc_text(rng, late)), insert(rng),
                      ("sql", "ROLLBACK")]
    return out


def apply(db, op):
    if op[0] == "put":
        db.put(op[1], op[2])
    elif op[0] == "remove":
        db.remove(op[1])
    else:
        return db.execute(op[1])
    return None


def answers(db):
    got = {}
    for cond in CONDITIONS:
        got[cond] = [h.payload for h in db.query(f"SELECT _key FROM items WHERE {cond} ORDER BY _key")]
        got["count " + cond] = [h.payload for h in db.query(f"SELECT COUNT(*) FROM items WHERE {cond}")]
    for q in ["SELECT g, COUNT(*) FROM items GROUP BY g", "SELECT _key, n FROM items ORDER BY n, _key LIMIT 40",
              "SELECT MAX(n), MIN(s), SUM(g) FROM items", "SELECT s, COUNT(*) FROM items GROUP BY s",
              "SELECT n, s, g FROM items ORDER BY _key", "SELECT s, late FROM items WHERE g = 1 ORDER BY _key"]:
        got[q] = [h.payload for h in db.query(q)]
    return got


def reopened_answers(path, compact):
    db = DB(path)
    if compact:
        db.compact()
        db.close()
        db = DB(path)
    got = answers(db)
    db.close()
    return got


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_cells_from_records_in_hand_read_as_stored(tmp_path, seed):
    rng = random.Random(seed)
    live = DB()
    path = str(tmp_path / "db")
    for round_no in range(10):
        written = DB(path)
        for op in writes(rng, round_no):
            assert apply(live, op) == apply(written, op), op
        # The live databases hold columns from the rounds before: their
        # puts filled them.
        a = answers(live)
        assert answers(written) == a, round_no
        written.close()
        assert reopened_answers(path, compact=False) == a, round_no
        # Every few rounds the log folds into the stored files, so that the
        # next openings replay onto members read from records.
        assert reopened_answers(path, compact=round_no % 3 == 2) == a, round_no


def test_opening_leaves_mostly_distinct_strings_to_a_query(tmp_path):
    """A replayed log of many rows with distinct names, few cities, numbers
    and members that come and go: the columns made at opening answer as
    those read from records, for names too."""
    path = str(tmp_path / "db")
    db = DB(path)
    rng = random.Random(5)
    for i in range(6000):
        d = {"_collection": "users", "name": f"user{i}", "city": f"c{rng.randrange(20)}", "age": rng.randrange(90)}
        if i % 7 == 0:
            d["extra"] = rng.choice([1, "one", None, [1]])
        if i >= 3000:
            d["late"] = i % 4
        db.put(f"users/u{i}", json.dumps(d))
    db.execute("INSERT INTO users (_key, name, age) VALUES ('u1', 'user1', 5), ('x', 'user9', 40)")
    db.close()
    queries = ["SELECT COUNT(*) FROM users WHERE age > 80", "SELECT COUNT(*) FROM users WHERE name = 'user77'",
               "SELECT _key FROM users WHERE name IN ('user9', 'user5999') ORDER BY _key",
               "SELECT city, COUNT(*) FROM users GROUP BY city", "SELECT COUNT(*) FROM users WHERE extra = 'one'",
               "SELECT COUNT(*) FROM users WHERE late = 2", "SELECT COUNT(*) FROM users WHERE late IS NULL"]

    def run():
        db = DB(path)
        got = [[h.payload for h in db.query(q)] for q in queries]
        db.close()
        return got

    replayed = run()
    db = DB(path)
    db.compact()
    db.close()
    assert replayed == run()
    assert replayed[1] == ['{"COUNT(*)":1}'] or replayed[1][0].endswith("1}")


# Members of a compacted collection: more than the columns made at opening,
# their values of every kind.
WIDE = [f"m{i:02d}" for i in range(12)]
WIDE_VALUES = [0, 1, 7, -3, 2.5, 1e300, 18446744073709551615, "x", "y", "", "é", None, True, False, [1], {"a": 1}]


def wide_doc(rng, coll):
    d = {"_collection": coll}
    for f in WIDE:
        if rng.random() < 0.85:
            d[f] = rng.choice(WIDE_VALUES)
    if rng.random() < 0.5:
        d["u"] = f"u{rng.randrange(10**9)}"
    return json.dumps(d)


def scan(db, keys, coll, test):
    """Keys of the collection whose stored text passes `test`."""
    out = []
    for k in keys:
        text = db.get(k)
        if text is not None:
            d = json.loads(text)
            if d.get("_collection") == coll and test(d):
                out.append(d["_key"])
    return sorted(out)


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


SCANS = [("m00 > 1", lambda d: is_num(d.get("m00")) and d["m00"] > 1),
         ("m05 = 'x'", lambda d: d.get("m05") == "x"),
         ("m08 IS NULL", lambda d: d.get("m08") is None),
         ("m11 <= 0 OR m10 = 'y'", lambda d: (is_num(d.get("m11")) and d["m11"] <= 0) or d.get("m10") == "y"),
         ("m03 = TRUE", lambda d: d.get("m03") is True)]


@pytest.mark.parametrize("seed", [21, 22])
def test_compacted_opening_answers_as_a_scan_of_the_records(tmp_path, seed):
    """Collections of more members than columns, mixed kinds in each: after
    compacting and reopening, after writing on top and reopening, and after
    compacting again, answers equal a scan of the stored texts and those of
    a database in memory given the same writes."""
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    live = DB()
    keys = set()
    db = DB(path)
    for step in range(3):
        for _ in range(400):
            coll = rng.choice(["w", "w", "v"])
            key = f"{coll}/k{rng.randrange(600)}"
            keys.add(key)
            text = wide_doc(rng, coll)
            db.put(key, text)
            live.put(key, text)
        for sql in [f"UPDATE w SET m00 = {rng.choice(['2', chr(39) + 'x' + chr(39), 'NULL'])} WHERE m01 > 0",
                    "DELETE FROM v WHERE m02 = 'y'"]:
            assert db.execute(sql) == live.execute(sql)
        if step != 1:
            db.compact()
        db.close()
        db = DB(path)
        for coll in ["w", "v"]:
            for cond, test in SCANS:
                q = f"SELECT _key FROM {coll} WHERE {cond} ORDER BY _key"
                got = [json.loads(h.payload)["_key"] for h in db.query(q)]
                assert got == scan(db, sorted(keys), coll, test), (step, q)
                assert [h.payload for h in db.query(q)] == [h.payload for h in live.query(q)], (step, q)
            for q in [f"SELECT m04, COUNT(*) FROM {coll} GROUP BY m04", f"SELECT COUNT(*), SUM(m06) FROM {coll}",
                      f"SELECT COUNT(*) FROM {coll} WHERE u IS NOT NULL AND m09 < 5"]:
                assert [h.payload for h in db.query(q)] == [h.payload for h in live.query(q)], (step, q)
    db.close()
