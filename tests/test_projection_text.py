"""A projection of plain members writes rows straight from JSON text records
where a value prints as it is stored; every row must equal the one the
general projection (which reads the values and prints them) gives, for
stored texts as written by users: escapes, repeated and escaped names,
white space, numbers of every form, nested values, missing members."""
import random

import pytest

from velkora import DB

TOKENS = [
    '"plain"', '""', '"café ñandú"', '"x\\u00e9"', '"quote \\" in"', '"back\\\\slash"', '"tab\\t"', '"\\/"',
    "0", "-0", "7", "-12", "123456789012345678", "1234567890123456789", "12345678901234567890",
    "-9223372036854775808", "1e2", "1E2", "0.5", "-0.0", "2.50", "1.0e-7", "true", "false", "null",
    "[1, 2]", "[]", '{"a": 1}', "{}",
]
NAMES = ['"a"', '"b"', '"\\u0061"', '"n"', '"c"']


def document(rng, i):
    members = ['"_collection":"t"', f'"n":{i % 7}']
    for _ in range(rng.randint(0, 5)):
        gap = rng.choice(["", " ", "\n "])
        members.append(f"{rng.choice(NAMES)}{gap}:{gap}{rng.choice(TOKENS)}")
    rng.shuffle(members)
    return "{" + ", ".join(members) + "}"


QUERIES = [
    ("SELECT a, b FROM t", "SELECT a AS a, b AS b FROM t"),
    ("SELECT b, c, a FROM t WHERE n > 3", "SELECT b AS b, c AS c, a AS a FROM t WHERE n > 3"),
    ("SELECT c FROM t WHERE n = 2", "SELECT c AS c FROM t WHERE n = 2"),
]


def rows(db, sql):
    return [(h.slug, h.payload) for h in db.query(sql)]


@pytest.mark.parametrize("where", ["memory", "directory"])
def test_rows_copied_from_records_equal_rows_printed_from_values(tmp_path, where):
    rng = random.Random(11)
    path = str(tmp_path / "db") if where == "directory" else None
    db = DB(path) if path else DB()
    for i in range(400):
        db.put(f"t/k{i}", document(rng, i))

    def check():
        for simple, general in QUERIES:
            got = rows(db, simple)
            assert got == rows(db, general), simple
            assert len(got) > 0

    check()
    if path:
        db.close()
        db = DB(path)
        check()
        db.compact()
        check()
        db.close()
