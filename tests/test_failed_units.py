"""A unit that fails or is rolled back, with index declarations of every
kind and table statements among its writes, leaves every index answer,
plan and SHOW answer as it was before the unit, equal to a fresh build:
in memory and in a directory, live and reopened."""
import json

import pytest

from velkora import DB

import unit_undo_check
from unit_undo_check import KINDS, picture, sql_literal

WRITES = [
    "INSERT INTO c1 (_key, s, g, b, h, n) VALUES ('k0', 'apple', 'apply', 'quick fox', 1, 2)",
    "UPDATE c1 SET s = 'apple', b = 'quick', n = 3 WHERE _key = 'k1'",
    "UPDATE c1 SET emb = [0.5, 0.5, 0], loc = ST_GeomFromGeoJSON('{\"type\": \"Point\", \"coordinates\": [10.1, 50]}')",
    "DELETE FROM c1 WHERE _key = 'k2'",
]


def setup(db):
    db.execute(unit_undo_check.TYPED_TABLE)
    db.execute(unit_undo_check.C1_TABLE)
    # Any text index makes undone node records file themselves again.
    db.execute("CREATE INDEX ON c2 USING bm25 (b)")
    for i in range(4):
        loc = {"type": "Point", "coordinates": [10.0, 50.0 + i / 10]}
        db.execute("INSERT INTO c1 (_key, s, g, b, h, n, loc, emb) VALUES "
                   f"('k{i}', 'apple', 'apple', 'quick brown fox', {i % 2}, {i}, {sql_literal(loc)}, [1, {i}, 0])")
    db.execute("INSERT INTO c2 (_key, s, b) VALUES ('k0', 'apple', 'quick')")


@pytest.mark.parametrize("where", ["memory", "directory"])
def test_a_failed_commit_takes_back_the_declarations_it_made(tmp_path, where):
    """The unit writes rows that were there before, declares an index of
    one kind and fails: no index of that kind is left, in memory or after
    reopening, and later writes and queries see the indexes declared before
    the unit only."""
    for n, ((method, field), write) in enumerate((k, w) for k in KINDS for w in WRITES):
        path = str(tmp_path / f"db{n}") if where == "directory" else None
        db, twin = DB(path), DB()
        for d in (db, twin):
            setup(d)
        before = picture(db)
        db.execute("BEGIN")
        for sql in (write, f"CREATE INDEX ON c1 USING {method} ({field})",
                    "INSERT INTO typed (_key, v) VALUES ('z', 'bad')"):
            db.execute(sql)
        with pytest.raises(OSError, match="expected Integer"):
            db.execute("COMMIT")
        case = (method, write)
        assert picture(db) == before, case
        later = "INSERT INTO c1 (_key, s, b) VALUES ('k9', 'apple', 'quick')"
        for d in (db, twin):
            d.execute(later)
        assert picture(db) == picture(twin), case
        if path:
            db.close()
            db = DB(path)
            assert picture(db) == picture(twin), case
        db.close()
        twin.close()


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("where", ["memory", "directory"])
def test_failed_units_leave_the_state_before_them(tmp_path, where, seed):
    counts = unit_undo_check.UnitUndo(seed, tmp_path if where == "directory" else None).run(40)
    assert counts["failed"] > 0 and counts["differences"] == 0


@pytest.mark.parametrize("undo", ["failed commit", "rollback"])
def test_an_undone_node_leaves_its_edges_stored_by_key(tmp_path, undo):
    """Edges linked to a key with no node, then a unit that gives the key a
    node and is undone: the edges are still stored after compaction and
    reopening, and show again once the node comes, as in memory."""
    q = "SELECT a._key AS f, b._key AS t, e.w AS w FROM MATCH (a:t)-[e:e]->(b:t)"

    def feed(db):
        db.execute("INSERT INTO t (_key, g) VALUES ('k4', 1)")
        db.execute("INSERT ('t/k0')-[:e {w: 4}]->('t/k4'), ('t/k4')-[:e {w: 5}]->('t/k0')")
        db.execute("BEGIN")
        db.execute("INSERT INTO t (_key, g) VALUES ('k0', 1)")
        if undo == "rollback":
            db.execute("ROLLBACK")
        else:
            db.execute("DROP TABLE nosuch")
            with pytest.raises(Exception):
                db.execute("COMMIT")

    mem = DB()
    feed(mem)
    mem.execute("INSERT INTO t (_key, g) VALUES ('k0', 2)")
    want = sorted(h.payload for h in mem.query(q))
    assert len(want) == 2
    path = tmp_path / "db"
    db = DB(path)
    feed(db)
    db.compact()
    db.close()
    db = DB(path)
    db.execute("INSERT INTO t (_key, g) VALUES ('k0', 2)")
    assert sorted(h.payload for h in db.query(q)) == want
    db.compact()
    db.close()
    db = DB(path)
    assert sorted(h.payload for h in db.query(q)) == want
    db.close()
