"""ALTER TABLE, DROP TABLE and DROP INDEX: refusals, rewritten documents, the
indexes that follow a renamed or dropped column, and a reopened database."""
import json

import pytest

import velkora


def doc(db, key):
    d = json.loads(db.get(key))
    return {k: v for k, v in d.items() if not k.startswith("_") or k == "_collection"}




@pytest.fixture
def db():
    d = velkora.DB()
    d.execute("CREATE TABLE t (a TEXT, b INTEGER)")
    d.execute("INSERT INTO t (_key, a, b) VALUES ('x', 'p', 1), ('y', 'q', 2), ('z', 'r', 3)")
    d.put("t/w", json.dumps({"_collection": "t", "_key": "w", "a": "s", "extra": 1}))
    return d


@pytest.mark.parametrize("sql, message", [
    ("ALTER TABLE nope ADD COLUMN c TEXT", "table 'nope' does not exist"),
    ("ALTER TABLE t ADD COLUMN a TEXT", "column 'a' already exists in 't'"),
    ("ALTER TABLE nope DROP COLUMN IF EXISTS a", "table 'nope' does not exist"),
    ("ALTER TABLE t DROP COLUMN extra", "column 'extra' does not exist in 't'"),
    ("ALTER TABLE t RENAME COLUMN q TO r", "column 'q' does not exist in 't'"),
    ("ALTER TABLE t RENAME COLUMN a TO a", "column 'a' already exists in 't'"),
    ("ALTER TABLE t RENAME COLUMN a TO b", "column 'b' already exists in 't'"),
    ("ALTER TABLE t RENAME TO t", "table 't' already exists"),
    ("ALTER TABLE nope RENAME TO t2", "table 'nope' does not exist"),
    ("ALTER TABLE t ALTER COLUMN q TYPE TEXT", "column 'q' does not exist in 't'"),
    ("DROP TABLE nope", "table 'nope' does not exist"),
    ("DROP INDEX ON t USING btree (a)", "index on 'a' does not exist for table 't'"),
    ("DROP INDEX ON nope USING gin (a)", "index on 'a' does not exist for table 'nope'"),
])
def test_refusals_change_nothing(db, sql, message):
    before = {k: db.get(k) for k in ("t/x", "t/w")}
    with pytest.raises(OSError, match="^invalid value: " + message.replace("(", r"\(") + "$"):
        db.execute(sql)
    assert {k: db.get(k) for k in ("t/x", "t/w")} == before


def test_rename_table_onto_a_collection_with_rows_is_refused(db):
    db.put("busy/1", json.dumps({"_collection": "busy", "_key": "1"}))
    with pytest.raises(OSError, match="table 'busy' already exists"):
        db.execute("ALTER TABLE t RENAME TO busy")
    assert len(db.query("SELECT * FROM t")) == 4


def test_column_changes_rewrite_only_documents_holding_the_member(db):
    assert db.execute("ALTER TABLE t ADD COLUMN c TEXT") == 0
    assert "c" not in doc(db, "t/x")
    assert db.execute("ALTER TABLE t DROP COLUMN IF EXISTS extra") == 0
    assert doc(db, "t/w")["extra"] == 1
    assert db.execute("ALTER TABLE t DROP COLUMN b") == 3
    assert "b" not in doc(db, "t/x")
    # The renamed member replaces a value the schema did not declare.
    db.put("t/v", json.dumps({"_collection": "t", "_key": "v", "a": "o", "extra": 9}))
    assert db.execute("ALTER TABLE t RENAME COLUMN a TO extra") == 5
    assert doc(db, "t/v")["extra"] == "o" and "a" not in doc(db, "t/v")
    assert db.execute("ALTER TABLE t ALTER COLUMN extra TYPE INTEGER") == 0
    assert doc(db, "t/x")["extra"] == "p"


def test_indexes_follow_renamed_and_dropped_columns(db):
    db.execute("CREATE INDEX ON t USING btree (b)")
    db.execute("CREATE INDEX ON t USING gin (a)")
    db.execute("ALTER TABLE t RENAME COLUMN b TO n")
    db.execute("ALTER TABLE t RENAME COLUMN a TO title")
    rows = db.query("SELECT _key FROM t WHERE n >= 2 ORDER BY _key")
    assert [json.loads(h.payload)["_key"] for h in rows] == ["y", "z"]
    plan = [json.loads(h.payload) for h in db.explain("SELECT * FROM t WHERE n = 2")]
    assert plan[1].get("index") == "btree"
    got = db.query("SELECT _key FROM t WHERE title LIKE 'q%'")
    assert [json.loads(h.payload)["_key"] for h in got] == ["y"]
    db.execute("ALTER TABLE t DROP COLUMN n")
    plan = [json.loads(h.payload) for h in db.explain("SELECT * FROM t WHERE n = 2")]
    assert "index" not in plan[1]


def test_rename_table_moves_rows_and_indexes(db):
    db.execute("CREATE INDEX ON t USING btree (b)")
    assert db.execute("ALTER TABLE t RENAME TO u") == 4
    assert len(db.query("SELECT * FROM t")) == 0
    assert json.loads(db.get("t/x"))["_collection"] == "u"
    rows = db.query("SELECT _key FROM u WHERE b > 1")
    assert sorted(json.loads(h.payload)["_key"] for h in rows) == ["y", "z"]
    assert db.schema_ddl("u") is not None and db.schema_ddl("t") is None


def test_drop_table_and_index(db):
    db.put("keep/1", json.dumps({"_collection": "keep", "_key": "1", "b": 1}))
    db.execute("CREATE INDEX ON t USING btree (b)")
    db.execute("CREATE INDEX ON t USING hash (b)")
    assert db.execute("DROP INDEX ON t USING hash (b)") == 1
    assert db.execute("DROP INDEX IF EXISTS ON t USING hash (b)") == 0
    plan = [json.loads(h.payload) for h in db.explain("SELECT * FROM t WHERE b = 2")]
    assert plan[1].get("index") == "btree"
    assert db.execute("DROP INDEX ON t USING btree (b)") == 1
    plan = [json.loads(h.payload) for h in db.explain("SELECT * FROM t WHERE b = 2")]
    assert "index" not in plan[1]
    assert db.execute("DROP TABLE t") == 4
    assert db.execute("DROP TABLE IF EXISTS t") == 0
    assert db.get("t/x") is None and db.get("keep/1") is not None
    assert db.schema_ddl("t") is None


def test_a_reopened_database_replays_schema_changes(tmp_path):
    path = str(tmp_path / "d")
    d = velkora.DB(path)
    d.execute("CREATE TABLE t (a TEXT, b INTEGER)")
    d.execute("INSERT INTO t (_key, a, b) VALUES ('x', 'p', 1), ('y', 'q', 2)")
    d.execute("CREATE INDEX ON t USING btree (b)")
    d.execute("ALTER TABLE t RENAME COLUMN b TO n")
    d.execute("ALTER TABLE t RENAME TO u")
    with pytest.raises(OSError):
        d.execute("ALTER TABLE u DROP COLUMN nope")
    expected = {json.loads(h.payload)["_key"] for h in d.query("SELECT _key FROM u WHERE n > 1")}
    d.close()
    d = velkora.DB(path)
    assert {json.loads(h.payload)["_key"] for h in d.query("SELECT _key FROM u WHERE n > 1")} == expected == {"y"}
    plan = [json.loads(h.payload) for h in d.explain("SELECT * FROM u WHERE n = 2")]
    assert plan[1].get("index") == "btree"
