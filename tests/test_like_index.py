"""LIKE/ILIKE through trigram indexes gives the rows a scan gives, whichever
write path stored them (put, one-row INSERT, multi-row INSERT)."""
import json

import pytest

from velkora import DB

ROWS = ["Apple pie", "apple tart", "Pineapple", "grape", "APPLESAUCE", "crab apple jelly"]
PATTERNS = [("LIKE", "%apple%"), ("ILIKE", "%apple%"), ("ILIKE", "apple%"), ("LIKE", "%ape"), ("ILIKE", "%APP_E%")]


def fill(db):
    values = ", ".join(f"('b{i}', '{t}')" for i, t in enumerate(ROWS))
    db.execute(f"INSERT INTO docs (_key, title) VALUES {values}")
    db.execute("INSERT INTO docs (_key, title) VALUES ('one', 'pineapple crush')")
    db.put("docs/p", json.dumps({"_collection": "docs", "title": "Snapple"}))


def keys(db, op, pattern):
    return sorted(json.loads(h.payload)["_key"] for h in db.query(f"SELECT _key FROM docs WHERE title {op} '{pattern}'"))


@pytest.mark.parametrize("method, table", [("gin", "docs"), ("gist", "docs"), ("gin", "other"), ("gist", "other")])
def test_indexed_like_matches_the_scan_after_every_write_path(method, table):
    plain = DB()
    fill(plain)
    indexed = DB()
    indexed.execute("INSERT INTO docs (_key, title) VALUES ('seed', 'applet')")
    plain.execute("INSERT INTO docs (_key, title) VALUES ('seed', 'applet')")
    # Declared on this collection, or on another one (docs then has no schema).
    indexed.execute(f"CREATE INDEX ON {table} USING {method} (title)")
    fill(indexed)
    for op, pattern in PATTERNS:
        assert keys(indexed, op, pattern) == keys(plain, op, pattern), (op, pattern)
    assert "b1" in keys(indexed, "ILIKE", "%apple%")
