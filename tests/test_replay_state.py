"""An opened database answers as the live handle did: replaying a log that
mixes UPDATEs logged as statements and as rows leaves the value cache and
every index as the writes left them, an UPDATE of `_collection` moves its
rows alike live and replayed, and CREATE TABLE keeps the indexes declared
before it.

The random runs come from tests/replay_check.py; scripts/replay_state.py
runs them with more seeds and longer sequences.
"""
import json

import pytest
import velkora

import replay_check


def slugs(db, sql):
    return [h.slug for h in db.query(sql)]


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_every_opening_answers_as_the_live_handle_and_the_documents(tmp_path, seed):
    replay_check.Replay(seed, tmp_path / "db").run(150)


def test_rows_updated_in_place_after_a_logged_statement_are_read_again(tmp_path):
    # The statement's replay reads `b` into the value cache; the rows logged
    # after it change `b` in place.
    db = velkora.DB(str(tmp_path / "db"))
    db.execute("SET WAL_MODE = logical")
    db.execute("INSERT INTO c (_key, b, n) VALUES ('k1', 1, 0), ('k2', 1, 0)")
    db.execute("UPDATE c SET n = 3 WHERE b > 0")
    db.execute("SET WAL_MODE = physical")
    db.execute("UPDATE c SET b = 0")
    db.close()
    db = velkora.DB(str(tmp_path / "db"))
    assert [json.loads(h.payload) for h in db.query("SELECT b, n FROM c")] == [{"b": 0, "n": 3}] * 2
    assert slugs(db, "SELECT _key FROM c WHERE b = 1") == []
    assert db.execute("DELETE FROM c WHERE b = 1") == 0
    assert slugs(db, "SELECT _key FROM c") == ["c/k1", "c/k2"]


@pytest.mark.parametrize("mode", ["physical", "logical"])
def test_update_of_collection_moves_rows_as_puts_of_their_texts_do(tmp_path, mode):
    def fill(db):
        db.execute("CREATE INDEX ON c USING btree (n)")
        db.execute("CREATE INDEX ON d USING btree (n)")
        db.execute(f"SET WAL_MODE = {mode}")
        db.execute("INSERT INTO d (_key, n) VALUES ('a', 2)")
        db.execute("INSERT INTO c (_key, n) VALUES ('k0', 1), ('k1', 2), ('k2', 3), ('k3', 2), ('k4', 5)")

    questions = ["SELECT _id FROM c", "SELECT _id FROM d", "SELECT _id FROM c WHERE n = 2",
                 "SELECT _id FROM d WHERE n = 2", "SELECT _id FROM d WHERE n > 1", "SELECT _id FROM d ORDER BY n",
                 "SELECT _id FROM c WHERE _key = 'k3'", "SELECT _id FROM d WHERE _key = 'k3'"]
    moved = velkora.DB(str(tmp_path / "moved"))
    fill(moved)
    put = velkora.DB()
    fill(put)
    selected = slugs(moved, "SELECT _id FROM c WHERE n >= 2 AND n <= 3")
    assert moved.execute("UPDATE c SET _collection = 'd' WHERE n >= 2 AND n <= 3") == 3
    for key in selected:
        doc = json.loads(put.get(key))
        doc["_collection"] = "d"
        put.put(key, json.dumps(doc))
    want = {q: slugs(put, q) for q in questions}
    assert want["SELECT _id FROM d"] == ["d/a", "c/k1", "c/k2", "c/k3"]
    assert want["SELECT _id FROM d WHERE _key = 'k3'"] == ["c/k3"]
    assert {q: slugs(moved, q) for q in questions} == want
    moved.close()
    moved = velkora.DB(str(tmp_path / "moved"))
    assert {q: slugs(moved, q) for q in questions} == want
    # Back out of every collection: no FROM finds them.
    assert moved.execute("UPDATE d SET _collection = NULL WHERE n = 2") == 3
    moved.close()
    moved = velkora.DB(str(tmp_path / "moved"))
    assert slugs(moved, "SELECT _id FROM d") == ["c/k2"]
    assert slugs(moved, "SELECT _id FROM d WHERE n = 2") == []
    assert json.loads(moved.get("c/k1"))["_collection"] is None



@pytest.mark.parametrize("mode", ["physical", "logical"])
def test_rows_an_update_rewrites_keep_their_members_through_replay(tmp_path, mode):
    # An UPDATE adds no system member a row lacks; replaying its logged
    # texts adds none either.
    db = velkora.DB(str(tmp_path / "db"))
    db.execute(f"SET WAL_MODE = {mode}")
    for i in range(4):
        db.put(f"c/k{i}", json.dumps({"_collection": "c", "n": i}))
    db.execute("CREATE TABLE c (n INTEGER, kk TEXT)")
    db.execute("ALTER TABLE c DROP COLUMN _key")
    db.execute("UPDATE c SET kk = 'x' WHERE n < 2")
    db.execute("UPDATE c SET _collection = 'c' WHERE n = 2")
    db.execute("UPDATE c SET _collection = 'e' WHERE n = 3")
    live = {k: json.loads(db.get(k)) for k in ("c/k0", "c/k1", "c/k2", "c/k3")}
    assert all("_key" not in doc for doc in live.values())
    db.close()
    for _ in range(2):
        db = velkora.DB(str(tmp_path / "db"))
        assert {k: json.loads(db.get(k)) for k in live} == live
        db.close()


# (declaration, a question it answers, the plan step that names it)
DECLARED = [
    ("CREATE INDEX ON c USING bm25 (t)", "SELECT _id FROM c WHERE BM25(t, 'apple') > 0", None),
    ("CREATE INDEX ON c USING search (t)", "SELECT _id FROM c WHERE SEARCH('apple')", None),
    ("CREATE INDEX ON c USING gin (t)", "SELECT _id FROM c WHERE t LIKE '%ppl%'", '"index":"gin"'),
    ("CREATE INDEX ON c USING btree (n)", "SELECT _id FROM c WHERE n = 1", '"index":"btree"'),
    ("CREATE INDEX ON c USING hnsw (emb)", "SELECT _id FROM c WHERE VECTOR_NEAR(emb, [1, 0], 1)",
     '"index":"hnsw"'),
]


@pytest.mark.parametrize("declare,question,plan", DECLARED)
def test_create_table_replaces_the_columns_and_keeps_the_indexes(tmp_path, declare, question, plan):
    db = velkora.DB(str(tmp_path / "db"))
    db.execute("INSERT INTO c (_key, n, t, emb) VALUES ('a', 1, 'apple pie', [1, 0]), "
               "('b', 2, 'pear tart', [0, 1]), ('c', 3, 'plum', [0.5, 0.5])")
    db.execute(declare)
    want = slugs(db, question)
    assert want and len(want) < 3
    db.execute("CREATE TABLE c (n INTEGER, t TEXT)")

    def check():
        assert slugs(db, question) == want
        if plan:
            assert any(plan in h.payload for h in db.explain(question)), [h.payload for h in db.explain(question)]
        assert db.schema_ddl("c").startswith("CREATE TABLE c (_key TEXT PRIMARY KEY, n INTEGER, t TEXT")

    check()
    db.close()
    db = velkora.DB(str(tmp_path / "db"))
    check()
    db.compact()
    db.close()
    db = velkora.DB(str(tmp_path / "db"))
    check()


@pytest.mark.parametrize("declare,question,plan", DECLARED)
def test_an_index_declared_after_compacting_is_there_after_reopening(tmp_path, declare, question, plan):
    db = velkora.DB(str(tmp_path / "db"))
    db.execute("INSERT INTO c (_key, n, t, emb) VALUES ('a', 1, 'apple pie', [1, 0]), ('b', 2, 'pear tart', [0, 1])")
    # Index files are saved for another collection's indexes.
    db.execute("INSERT INTO o (_key, t) VALUES ('a', 'apple')")
    db.execute("CREATE INDEX ON o USING search (t)")
    db.execute("CREATE INDEX ON o USING gin (u)")
    db.compact()
    db.execute(declare)
    want = slugs(db, question)
    assert want == ["c/a"]
    db.close()
    db = velkora.DB(str(tmp_path / "db"))
    assert slugs(db, question) == want
    if plan:
        assert any(plan in h.payload for h in db.explain(question))
