"""UPDATE cannot rename a node: an assignment of `_key` or `_id` other than
the node's own value is refused with an error naming the member and changes
nothing, on every route (memory, directory live, reopened and compacted, a
typed `_key` column, indexes, the logical log, the rewriting path, inside a
transaction); the node's own value is taken. `SET _collection` moves a node
under its key."""
import json

import pytest

import velkora

KEYS = ["t/a", "t/b", "t/c", "t/odd", "u/a"]
SCHEMA = "CREATE TABLE t (_key TEXT PRIMARY KEY, v INTEGER, area GEO)"
INDEXES = ["CREATE INDEX ON t USING btree (_key)", "CREATE INDEX ON t USING btree (v)",
           "CREATE INDEX ON t USING hash (s)", "CREATE INDEX ON t USING gin (s)",
           "CREATE INDEX ON t USING hnsw (emb)",
           "CREATE INDEX ON u USING btree (v)"]
LOOKUPS = [
    "SELECT _id, v FROM t WHERE _key = 'a'",
    "SELECT _id FROM t WHERE _key = 'b'",
    "SELECT _id FROM t WHERE _key IN ('x', 'custom', 'odd')",
    "SELECT _id FROM t WHERE v = 2",
    "SELECT _id FROM t WHERE s = 'two'",
    "SELECT _id FROM t WHERE SEARCH('two')",
    "SELECT _id FROM t WHERE VECTOR_NEAR(emb, [1, 0], 3)",
    "SELECT _id FROM u WHERE _key = 'a'",
    "SELECT _id, _key FROM u ORDER BY v",
    "SELECT COUNT(*) AS n FROM t",
]
KEY_ERROR = ("invalid value: field '{}': UPDATE cannot change it, a node's key is its identity "
             "(INSERT the node under the new key and DELETE the old one)")


def fill(db, typed, indexed):
    if typed:
        db.execute(SCHEMA)
    if indexed:
        for sql in INDEXES:
            db.execute(sql)
    db.execute("CREATE INDEX ON t USING search (s)")  # SEARCH has no scan route
    db.execute("INSERT INTO t (_key, v, s, emb) VALUES ('a', 1, 'one', [1, 0]), ('b', 2, 'two', [0, 1]), "
               "('c', 3, 'three', [1, 1])")
    db.execute("INSERT INTO u (_key, v) VALUES ('a', 10)")
    # A member whose `_key` is not its key's: put keeps the one it holds.
    db.put("t/odd", json.dumps({"_collection": "t", "_key": "custom", "v": 4, "s": "four"}))


def picture(db, stamps=True):
    docs = {}
    for k in KEYS:
        text = db.get(k)
        doc = None if text is None else json.loads(text)
        if doc is not None and not stamps:
            doc.pop("_updated_unix")
            doc.pop("_created_unix")
        docs[k] = doc
    answers = [[(h.slug, h.payload) for h in db.query(q)] for q in LOOKUPS]
    return docs, answers


class Route:
    """One database of a route: `prepare` brings it to the route's state
    before the statement, `reopen` opens a directory again after it."""

    def __init__(self, name, tmp_path):
        self.name = name
        self.path = None if name in ("memory", "transaction") else str(tmp_path / "db")
        self.db = velkora.DB(self.path) if self.path else velkora.DB()
        if name == "logical log":
            self.db.execute("SET WAL_MODE = logical")

    def prepare(self):
        if self.name == "dir compacted":
            self.db.compact()
        if self.name == "dir reopened":
            self.reopen()

    def reopen(self):
        self.db.close()
        self.db = velkora.DB(self.path)

    def execute(self, sql, params):
        if self.name != "transaction":
            return self.db.execute(sql, params)
        self.db.execute("BEGIN")
        self.db.execute("INSERT INTO w (_key) VALUES ('z')")  # undone when the unit fails
        assert self.db.execute(sql, params) == 0
        try:
            return self.db.execute("COMMIT") - 1
        finally:
            assert self.db.contains("w/z") == (self.db.execute("DELETE FROM w") == 1)

ROUTES = ["memory", "dir live", "dir reopened", "dir compacted", "logical log", "transaction"]

# (statement, parameters, the member refused or None, rows updated)
CASES = [
    ("UPDATE t SET _key = 'a' WHERE _key = 'b'", None, "_key", 0),
    ("UPDATE t SET _key = 'x' WHERE v = 2", None, "_key", 0),
    ("UPDATE t SET _key = $1 WHERE _key = $2", ["x", "b"], "_key", 0),
    ("UPDATE t SET _key = NULL WHERE _key = 'b'", None, "_key", 0),
    ("UPDATE t SET _key = 5 WHERE _key = 'b'", None, "_key", 0),
    ("UPDATE t SET _key = 't/b' WHERE _key = 'b'", None, "_key", 0),
    # Every row's own value differs: refused for the one that is not 'b'.
    ("UPDATE t SET _key = 'b' WHERE v <= 2", None, "_key", 0),
    # The other assignments of a refused statement do not happen either.
    ("UPDATE t SET v = 7, s = 'seven', _key = 'x' WHERE v >= 1", None, "_key", 0),
    ("UPDATE t SET _key = 'b', _key = 'x' WHERE _key = 'b'", None, "_key", 0),
    # The rewriting path (a vector, a GEO column) refuses alike.
    ("UPDATE t SET emb = [0.5, 0.5], _key = 'x' WHERE _key = 'b'", None, "_key", 0),
    ("UPDATE t SET area = [1, 2], _id = 't/x' WHERE _key = 'b'", None, "_id", 0),
    ("UPDATE t SET _id = 't/x' WHERE _key = 'b'", None, "_id", 0),
    ("UPDATE t SET _id = 'b' WHERE _key = 'b'", None, "_id", 0),
    ("UPDATE t SET _id = 'u/a' WHERE _key = 'a'", None, "_id", 0),
    ("UPDATE t SET _key = 'odd' WHERE _key = 'custom'", None, None, 1),  # its key's own part
    ("UPDATE t SET _key = 'custom', v = 5 WHERE v = 4", None, None, 1),  # the member it holds
    ("UPDATE t SET _key = 'b' WHERE _key = 'b'", None, None, 1),
    ("UPDATE t SET _key = $1, v = 8 WHERE _id = $1", ["t/b"], "_key", 0),
    ("UPDATE t SET _id = 't/b', v = 8 WHERE _key = 'b'", None, None, 1),
    ("UPDATE t SET _key = 'c', _id = 't/c', emb = [0.5, 0.5] WHERE v = 3", None, None, 1),
    ("UPDATE t SET _key = 'zz' WHERE _key = 'nosuch'", None, None, 0),
    # A node moves to another collection under its key.
    ("UPDATE t SET _collection = 'u' WHERE _key = 'a'", None, None, 1),
    ("UPDATE t SET _collection = 'u', _key = 'a' WHERE v = 1", None, None, 1),
    ("UPDATE t SET _collection = 'u', _key = 'q' WHERE v = 1", None, "_key", 0),
    ("UPDATE t SET _collection = NULL, emb = [0.5, 0.5] WHERE _key = 'b'", None, None, 1),
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("typed, indexed", [(False, False), (True, True), (False, True)])
def test_update_keeps_every_node_its_key(tmp_path, route, typed, indexed):
    for n, (sql, params, member, count) in enumerate(CASES):
        case = (route, sql)
        r = Route(route, tmp_path / str(n))
        twin = velkora.DB()  # no schema, no index: every answer scanned
        fill(r.db, typed, indexed)
        fill(twin, typed=False, indexed=False)
        r.prepare()
        before = picture(r.db)
        assert picture(r.db, stamps=False) == picture(twin, stamps=False), case
        if member is None:
            assert r.execute(sql, params) == count, case
            assert twin.execute(sql, params) == count, case
            want = picture(twin, stamps=False)
        else:
            with pytest.raises(OSError) as info:
                r.execute(sql, params)
            assert str(info.value) == KEY_ERROR.format(member), case
            want = before
        for _ in range(2 if r.path else 1):  # live, then reopened
            assert picture(r.db, stamps=member is not None) == want, case
            if r.path:
                r.reopen()
        # The next write finds the database as the statement left it.
        for db in (r.db, twin):
            db.execute("UPDATE t SET v = 6 WHERE _key = 'b'")
        assert picture(r.db, stamps=False) == picture(twin, stamps=False), case
        r.db.close()


def test_a_moved_node_keeps_its_key_and_its_key_member():
    db = velkora.DB()
    fill(db, typed=False, indexed=False)
    assert db.execute("UPDATE t SET _collection = 'u' WHERE _key = 'a'") == 1
    assert [h.slug for h in db.query("SELECT _key FROM u WHERE _key = 'a'")] == ["u/a", "t/a"]
    assert json.loads(db.get("t/a"))["_collection"] == "u"
    assert db.query("SELECT _key FROM t WHERE _key = 'a'") == []
    assert db.execute("UPDATE u SET _collection = NULL WHERE v = 1") == 1
    assert [h.slug for h in db.query("SELECT _key FROM u")] == ["u/a"]
    assert json.loads(db.get("t/a"))["_collection"] is None and db.contains("t/a")
