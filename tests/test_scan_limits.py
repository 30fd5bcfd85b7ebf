"""Filtered scans with LIMIT/OFFSET and without: a limited scan stops early
but must return exactly the head of the full result, in member order."""
import json
import random

import pytest

from velkora import DB


@pytest.fixture(scope="module")
def db():
    rng = random.Random(3)
    d = DB()
    values = [0, 1, 50, 81, 99, -0.0, 1e300, None, "90", True, [90], {"age": 95}]
    for i in range(5000):
        doc = {"_collection": "users", "name": f"u{i}", "age": rng.choice(values) if i % 7 == 0 else rng.randrange(100),
               "bio": "quote \" and backslash \\ and \u00e9 " * (i % 3), "tag": rng.choice(["a", "b", "c"])}
        d.put(f"users/u{i}", json.dumps(doc))
    # Overwrites move members to the end of the scan order.
    for i in range(0, 5000, 11):
        d.put(f"users/u{i}", json.dumps({"_collection": "users", "name": f"moved{i}", "age": 85, "tag": "a"}))
    yield d
    d.close()


def rows(d, sql):
    return [(h.slug, h.payload) for h in d.query(sql)]


@pytest.mark.parametrize("where", [
    "age > 80",
    "age > 80 AND tag = 'a'",
    "tag = 'b' OR age < 3",
    "NOT (age > 10)",
    "age IS NULL",
    "name LIKE 'moved%'",
])
@pytest.mark.parametrize("select", ["*", "name, age"])
def test_limited_scan_is_head_of_full_scan(db, where, select):
    full = rows(db, f"SELECT {select} FROM users WHERE {where}")
    assert full, where
    for limit, offset in [(0, 0), (1, 0), (10, 0), (1000, 0), (7, 5), (3, len(full) - 2), (5, len(full) + 3),
                          (len(full) + 10, 0)]:
        got = rows(db, f"SELECT {select} FROM users WHERE {where} LIMIT {limit} OFFSET {offset}")
        assert got == full[offset:offset + limit], (where, limit, offset)


def test_count_and_ordering_see_every_row(db):
    full = rows(db, "SELECT * FROM users WHERE age > 80")
    count = json.loads(db.query("SELECT COUNT(*) FROM users WHERE age > 80")[0].payload)["count"]
    assert count == len(full)
    ordered = rows(db, "SELECT name, age FROM users WHERE age > 80 ORDER BY name LIMIT 5")
    assert [json.loads(p)["name"] for _, p in ordered] == sorted(json.loads(p)["name"] for _, p in full)[:5]
