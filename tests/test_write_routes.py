"""Every write path keeps every index current, an UPDATE never writes a member
name twice, and one WHERE selects the same rows in SELECT, UPDATE and DELETE.

The random runs come from tests/route_check.py; scripts/write_routes.py runs
the same checks with more seeds and longer sequences.
"""
import json

import pytest
import velkora

import route_check


def keys(db, sql):
    return sorted(json.loads(h.payload)["_key"] for h in db.query(sql))


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_indexed_and_plain_databases_agree_in_memory(seed):
    route_check.Routes(seed).run(200)


@pytest.mark.parametrize("seed", [5, 6])
def test_indexed_and_plain_databases_agree_on_disk(tmp_path, seed):
    # Adds COMPACT and reopening to the write paths.
    route_check.Routes(seed, directory=tmp_path).run(120)


@pytest.mark.parametrize("declare_first", [True, False])
def test_spliced_update_reaches_a_gist_index_declared_elsewhere(declare_first):
    db = velkora.DB()
    if declare_first:
        db.execute("CREATE INDEX ON other USING gist (x)")
    for i in range(20):
        db.put(f"c1/k{i}", json.dumps({"_collection": "c1", "_key": f"k{i}", "m": "zzz"}))
    if not declare_first:
        db.execute("CREATE INDEX ON other USING gist (x)")
    assert db.execute("UPDATE c1 SET m = 'quote' WHERE _key = 'k3'") == 1
    assert keys(db, "SELECT _key FROM c1 WHERE m LIKE 'quo%'") == ["k3"]
    assert len(keys(db, "SELECT _key FROM c1 WHERE m LIKE 'zz%'")) == 19
    assert db.execute("DELETE FROM c1 WHERE m ILIKE 'QUO%'") == 1
    assert not db.contains("c1/k3")


def test_spliced_update_that_drops_a_geometry_leaves_the_spatial_grid():
    db = velkora.DB()
    db.execute("CREATE INDEX ON p USING spatial (loc)")
    for i in range(3):
        doc = {"_collection": "p", "_key": f"k{i}", "loc": {"type": "Point", "coordinates": [10.0, 50.0]}}
        db.put(f"p/k{i}", json.dumps(doc))
    near = "SELECT _key FROM p WHERE ST_DWITHIN(loc, POINT(10.0 50.0), 1)"
    assert db.execute("UPDATE p SET loc = NULL WHERE _key = 'k1'") == 1
    assert keys(db, near) == ["k0", "k2"]
    assert db.execute("ALTER TABLE p ADD COLUMN loc JSON") == 0
    assert db.execute("ALTER TABLE p DROP COLUMN loc") == 3
    assert keys(db, near) == []


def test_dropping_one_declaration_keeps_shared_text_indexes_whole():
    # GIN and BM25 indexes are kept per field for every collection.
    db = velkora.DB()
    db.execute("INSERT INTO a (_key, title) VALUES ('1', 'alpha')")
    db.execute("INSERT INTO b (_key, title) VALUES ('2', 'beta')")
    score = "SELECT _key, BM25(title, 'alpha') AS s FROM a WHERE BM25(title, 'alpha') > 0"
    for method in ("gin", "bm25"):
        db.execute(f"CREATE INDEX ON a USING {method} (title)")
        db.execute(f"CREATE INDEX ON b USING {method} (title)")
    before = [h.payload for h in db.query(score)]
    for method in ("gin", "bm25"):
        db.execute(f"DROP INDEX ON b USING {method} (title)")
    assert keys(db, "SELECT _key FROM b WHERE title LIKE '%bet%'") == ["2"]
    assert [h.payload for h in db.query(score)] == before


# Python's json.dumps writes "ñ" as "\u00f1"; other escapes name the same member too.
@pytest.mark.parametrize("stored_name", ['"\\u00f1"', '"\\u00F1"', '"ñ"'])
@pytest.mark.parametrize("method", ["btree", "hash", None])
def test_update_replaces_a_member_whatever_escapes_spell_its_name(tmp_path, stored_name, method):
    db = velkora.DB(str(tmp_path / "d"))
    if method:
        db.execute(f"CREATE INDEX ON u USING {method} (ñ)")
    for i in range(3):
        db.put(f"u/k{i}", '{"_collection": "u", "_key": "k%d", %s: %d}' % (i, stored_name, i))
    assert db.execute("UPDATE u SET ñ = 5 WHERE _key = 'k0'") == 1

    def check():
        text = db.get("u/k0")
        pairs = json.loads(text, object_pairs_hook=lambda p: p)
        assert [v for k, v in pairs if k == "ñ"] == [5], text
        assert keys(db, "SELECT _key FROM u WHERE ñ = 0") == []
        assert keys(db, "SELECT _key FROM u WHERE ñ = 5") == ["k0"]
        order = [json.loads(h.payload)["_key"] for h in db.query("SELECT _key FROM u ORDER BY ñ DESC")]
        assert order == ["k0", "k2", "k1"]

    check()
    db.compact()
    check()
    db.close()
    db = velkora.DB(str(tmp_path / "d"))
    check()


def test_update_stamps_a_system_member_spelled_with_escapes():
    db = velkora.DB()
    db.put("u/a", '{"_collection": "u", "_key": "a", "\\u005fupdated_unix": 1}')
    db.execute("UPDATE u SET v = 1")
    pairs = json.loads(db.get("u/a"), object_pairs_hook=lambda p: p)
    names = [k for k, _ in pairs]
    assert len(names) == len(set(names)), names


# One WHERE, three statements: a `_key` condition selects the members whose
# `_key` member it names in each, and a condition that leaves no row never
# lets a later one start afresh.
HERE = {"type": "Point", "coordinates": [10.0, 50.0]}


@pytest.mark.parametrize("where,expected", [
    ("_key = 'k1'", []),                 # c/k1 stores the `_key` k9
    ("_key = 'k9'", ["c/k1", "x/k2"]),   # both store it, whatever their node keys
    ("_key = 'k2'", []),                 # x/k2 stores k9 too
    ("_key = 'k3' AND v = 3", ["c/k3"]),
    ("v > 1", ["c/k1", "c/k3", "x/k2"]),
    ("v = 99 AND ST_DWITHIN(loc, POINT(10 50), 5)", []),
    ("_key = 'nope' AND ST_DWITHIN(loc, POINT(10 50), 5)", []),
    ("_key = 'k4' AND ST_DWITHIN(loc, POINT(10 50), 5)", ["c/k4"]),
    ("v = 99 AND SEARCH('zzz')", []),
    ("v = 3 AND SEARCH('zzz')", ["c/k3"]),
])
def test_select_update_and_delete_select_the_same_rows(where, expected):
    def fresh():
        db = velkora.DB()
        db.execute("CREATE INDEX ON c USING search (t)")
        db.put("c/k1", json.dumps({"_collection": "c", "_key": "k9", "v": 2}))
        db.put("x/k2", json.dumps({"_collection": "c", "_key": "k9", "v": 4}))
        db.put("c/k3", json.dumps({"_collection": "c", "_key": "k3", "v": 3, "t": "zzz"}))
        db.put("c/k4", json.dumps({"_collection": "c", "_key": "k4", "v": 1, "loc": HERE}))
        db.put("o/k1", json.dumps({"_collection": "o", "_key": "k1", "v": 99, "loc": HERE}))
        return db

    everything = ("c/k1", "x/k2", "c/k3", "c/k4", "o/k1")
    db = fresh()
    assert sorted(h.slug for h in db.query(f"SELECT * FROM c WHERE {where}")) == expected
    assert db.execute(f"UPDATE c SET marked = 1 WHERE {where}") == len(expected)
    assert sorted(k for k in everything if json.loads(db.get(k)).get("marked") == 1) == expected
    db = fresh()
    assert db.execute(f"DELETE FROM c WHERE {where}") == len(expected)
    assert sorted(k for k in everything if not db.contains(k)) == expected
