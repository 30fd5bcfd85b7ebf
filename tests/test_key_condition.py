"""`WHERE _key = v` over `FROM c` selects the members of c whose `_key`
member is v, whatever keys they are stored under; the look-up by the key
"c/v" answers it without a scan.

The random runs come from tests/key_check.py; scripts/replay_state.py runs
them with more seeds and longer sequences.
"""
import json

import pytest
import velkora

import key_check


def fill(db):
    db.put("c1/k48", json.dumps({"n": 1}))  # no `_collection`: no member
    db.put("x/k49", json.dumps({"_collection": "c1", "n": 2}))  # `_key` k49, stamped
    db.put("c1/k50", json.dumps({"_collection": "c1", "_key": "custom", "n": 3}))
    db.put("c1/k51", json.dumps({"_collection": "c1", "n": 4}))
    db.put("k51", json.dumps({"_collection": "c1", "n": 5}))  # a second `_key` k51
    db.put("c2/k52", json.dumps({"_collection": "c1", "_key": 52, "n": 6}))  # no string `_key`


@pytest.mark.parametrize("value,expected", [
    ("k48", []),
    ("k49", ["x/k49"]),
    ("k50", []),
    ("custom", ["c1/k50"]),
    ("k51", ["c1/k51", "k51"]),
    ("k52", []),
    ("nope", []),
])
def test_select_update_and_delete_take_the_members_holding_the_key(tmp_path, value, expected):
    db = velkora.DB(str(tmp_path / "db"))
    fill(db)
    for _ in range(2):  # live, then reopened
        assert [h.slug for h in db.query(f"SELECT _id FROM c1 WHERE _key = '{value}'")] == expected
        assert [h.slug for h in db.query(f"SELECT _id FROM c1 WHERE _key IN ('{value}')")] == expected
        db.close()
        db = velkora.DB(str(tmp_path / "db"))
    assert db.execute(f"UPDATE c1 SET m = 1 WHERE _key = '{value}'") == len(expected)
    marked = [k for k in ("c1/k48", "x/k49", "c1/k50", "c1/k51", "k51", "c2/k52")
              if json.loads(db.get(k)).get("m") == 1]
    assert marked == expected
    before = db.node_count()
    assert db.execute(f"DELETE FROM c1 WHERE _key = '{value}'") == len(expected)
    assert db.node_count() == before - len(expected)
    assert not any(db.contains(k) for k in expected)


def test_the_key_lookup_stays_the_plan_and_follows_writes():
    db = velkora.DB()
    fill(db)
    plan = [json.loads(h.payload) for h in db.explain("SELECT _id FROM c1 WHERE _key = 'k51'")]
    assert plan[0]["detail"] == "collection (5 rows) by key lookup" and plan[1]["index"] == "key"
    # Writes after the first look-up: a `_key` that UPDATE sets back to the
    # node's own, one another put gives, a member moved to another
    # collection, one stored again under its own key. UPDATE renames none.
    with pytest.raises(OSError, match="field '_key'"):
        db.execute("UPDATE c1 SET _key = 'k51' WHERE n = 2")
    assert [h.slug for h in db.query("SELECT _id FROM c1 WHERE _key = 'k51'")] == ["c1/k51", "k51"]
    assert db.execute("UPDATE c1 SET _key = 'k50' WHERE n = 3") == 1
    assert [h.slug for h in db.query("SELECT _id FROM c1 WHERE _key = 'k50'")] == ["c1/k50"]
    assert db.query("SELECT _id FROM c1 WHERE _key = 'custom'") == []
    db.put("x/k49", json.dumps({"_collection": "c1", "_key": "k51", "n": 2}))
    assert [h.slug for h in db.query("SELECT _id FROM c1 WHERE _key = 'k51'")] == ["c1/k51", "k51", "x/k49"]
    assert db.execute("UPDATE c1 SET _collection = 'c2' WHERE n = 5") == 1
    db.put("c1/k50", json.dumps({"_collection": "c1", "n": 3}))
    assert [h.slug for h in db.query("SELECT _id FROM c1 WHERE _key = 'k51'")] == ["c1/k51", "x/k49"]
    assert [h.slug for h in db.query("SELECT _id FROM c2 WHERE _key = 'k51'")] == ["k51"]
    assert [h.slug for h in db.query("SELECT _id FROM c1 WHERE _key = 'k50'")] == ["c1/k50"]
    assert db.query("SELECT _id FROM c1 WHERE _key = 'custom'") == []


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_every_route_agrees_with_the_documents_in_memory(seed):
    key_check.KeyRun(seed).run(250)


@pytest.mark.parametrize("seed", [4, 5])
def test_every_route_agrees_with_the_documents_on_disk(tmp_path, seed):
    # Adds reopening and compact(): the look-up lists come back from the
    # opening's reading of the loaded records, and compaction keeps them.
    key_check.KeyRun(seed, tmp_path / "db").run(250)
