"""DB.execute: rows reported, refusals as OSError with the statement layer's
texts, parameters, transactions, and what a reopened directory database keeps."""
import json

import pytest

import velkora


def docs(db, sql):
    return {h.slug: json.loads(h.payload) for h in db.query(sql)}


def test_statements_report_rows_and_change_the_database():
    db = velkora.DB()
    assert db.execute("INSERT INTO items (_key, title, emb) VALUES ('i1', 'lamp', [0.5, 1])") == 1
    assert db.execute("INSERT INTO items (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3);") == 3
    assert db.execute("UPDATE items SET n = 10, tag = 'x' WHERE n >= 2") == 2
    got = docs(db, "SELECT _key, n, tag FROM items WHERE tag = 'x'")
    assert got == {"items/b": {"_key": "b", "n": 10.0, "tag": "x"}, "items/c": {"_key": "c", "n": 10.0, "tag": "x"}}
    assert db.execute("DELETE FROM items WHERE n = 10") == 2
    assert sorted(docs(db, "SELECT _key FROM items")) == ["items/a", "items/i1"]
    assert db.execute("INSERT ('items/a')-[:knows {w: 1}]->('items/i1'), ('x/1')-[:knows]->('x/2')") == 2
    assert db.execute("MATCH (p:items) WHERE p.n = 1 INSERT (p)-[:in]->(g:groups {_key: 'g1'})") == 1
    assert db.execute("DELETE ('x/1')-[:knows]->('x/2')") == 1
    assert db.execute("CREATE TABLE t (name TEXT)") == 1
    assert db.execute("CREATE INDEX ON t USING btree (name)") == 1
    assert db.schema_ddl("t") == "CREATE TABLE t (_key TEXT PRIMARY KEY, name TEXT, _created_unix INTEGER, _updated_unix INTEGER)"


def test_edge_delete_counts_the_edges_it_removed(tmp_path):
    # Against a count of the edges each DELETE names, kept by hand: parallel
    # edges count each, an edge named twice or never linked counts 0, and a
    # transaction reports the sum at COMMIT.
    path = str(tmp_path / "db")
    with velkora.DB(path) as db:
        assert db.execute("INSERT ('a/1')-[:k]->('a/2'), ('a/1')-[:k]->('a/2'), ('a/1')-[:j]->('a/2'), "
                          "('a/2')-[:k]->('a/1')") == 4
        assert db.execute("DELETE ('a/1')-[:k]->('a/3')") == 0
        assert db.execute("DELETE ('a/1')-[:k]->('a/2'), ('a/1')-[:k]->('a/2')") == 2
        assert db.execute("DELETE ('a/1')-[:k]->('a/2')") == 0
        assert db.edge_count() == 2
        db.execute("BEGIN")
        assert db.execute("DELETE ('a/1')-[:j]->('a/2')") == 0
        assert db.execute("DELETE ('a/2')-[:k]->('a/1'), ('a/9')-[:k]->('a/1')") == 0
        assert db.execute("COMMIT") == 2
        assert db.edge_count() == 0
    with velkora.DB(path) as db:
        assert db.edge_count() == 0
        assert db.execute("DELETE ('a/2')-[:k]->('a/1')") == 0


@pytest.mark.parametrize("sql, message", [
    ("INSERT INTO u (a) VALUES (1)", "INSERT requires a `_key` field"),
    ("SELECT * FROM t", "expected INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, "
                        "or ROLLBACK, got `Kw(Select)`"),
    ("DELETE FROM users u WHERE u.id = 1", "expected end of statement, got `Ident(\"u\")`"),
    ("COMMIT", "transaction error: COMMIT without an active transaction"),
    ("ROLLBACK", "transaction error: ROLLBACK without an active transaction"),
    ("INSERT INTO t (n) VALUES ('1')", "invalid value: field 'n': expected Integer, got \"1\""),
])
def test_refusals(sql, message):
    db = velkora.DB()
    db.execute("CREATE TABLE t (n INTEGER)")
    with pytest.raises(OSError) as e:
        db.execute(sql)
    assert str(e.value) == message


EXECUTE_NOTE = "{} statements go to DB.execute"
SELECT_NOTE = "SELECT statements go to DB.query (their plans come from DB.explain)"


# A statement sent to a method that does not run it keeps the statement
# layer's message and gains a note naming the method that does; one sent to
# the right method gains none.
@pytest.mark.skipif(not hasattr(BaseException, "add_note"), reason="exception notes came with Python 3.11")
@pytest.mark.parametrize("method, sql, message, note", [
    ("query", "INSERT INTO t (_key) VALUES ('a')", "expected SELECT, got `Kw(Insert)`", EXECUTE_NOTE.format("INSERT")),
    ("query", " ;update t SET n = 1", "expected SELECT, got `Kw(Update)`", EXECUTE_NOTE.format("UPDATE")),
    ("query", "SHOW TABLES", "expected SELECT, got `Kw(Show)`", "SHOW statements go to DB.show"),
    ("query", "EXPLAIN SELECT * FROM t", "expected SELECT, got `Kw(Explain)`",
     "plans come from DB.explain, given the SELECT alone (without EXPLAIN)"),
    ("explain", "DELETE FROM t", "expected SELECT, got `Kw(Delete)`", EXECUTE_NOTE.format("DELETE")),
    ("explain", "SHOW TABLES", "expected SELECT, got `Kw(Show)`", "SHOW statements go to DB.show"),
    ("show", "SELECT * FROM t", "expected SHOW, got `Kw(Select)`", SELECT_NOTE),
    ("show", "BEGIN", "expected SHOW, got `Kw(Begin)`", EXECUTE_NOTE.format("BEGIN")),
    ("execute", "select * FROM t", "expected INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, "
                                   "BEGIN, COMMIT, or ROLLBACK, got `Kw(Select)`", SELECT_NOTE),
    ("execute", "SHOW TABLES", "expected INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, "
                               "BEGIN, COMMIT, or ROLLBACK, got `Kw(Show)`", "SHOW statements go to DB.show"),
    # Right methods, wrong statements: no note.
    ("query", "SELECT FROM t", "expected FROM, got `Ident(\"t\")`", None),
    ("execute", "INSERT t", "expected INTO or (, got `Ident(\"t\")`", None),
    ("query", "SELECTED * FROM t", "expected SELECT, got `Ident(\"SELECTED\")`", None),
])
def test_a_statement_sent_to_the_wrong_method_names_the_right_one(method, sql, message, note):
    db = velkora.DB()
    with pytest.raises(OSError) as e:
        getattr(db, method)(sql)
    assert e.value.args == (message,)
    assert getattr(e.value, "__notes__", None) == ([note] if note else None)


BEYOND_F32 = "1" + "0" * 39  # rounds to infinity as a 32-bit float


@pytest.mark.parametrize("sql", [
    f"INSERT INTO v (_key, emb) VALUES ('b', [{BEYOND_F32}, 0])",
    f"INSERT INTO v (_key, emb) VALUES ('b', [0, -{BEYOND_F32}])",
    "INSERT INTO v (_key, emb) VALUES ('b', [340282356779733661637539395458142568448, 0])",
    f"UPDATE v SET emb = [{BEYOND_F32}, 0] WHERE _key = 'a'",
    f"SELECT * FROM v WHERE VECTOR_NEAR(emb, [{BEYOND_F32}, 0], 1)",
    f"SELECT VECTOR_DOT(emb, [{BEYOND_F32}, 0]) AS s FROM v",
])
def test_vector_components_beyond_f32_are_refused(sql):
    db = velkora.DB()
    db.execute("INSERT INTO v (_key, emb) VALUES ('a', [1, 2])")
    run = db.query if sql.startswith("SELECT") else db.execute
    with pytest.raises(OSError, match=r"invalid number: `-?[0-9]{39,40}`"):
        run(sql)
    # Nothing changed; the largest float itself is a vector component.
    assert docs(db, "SELECT _key, VECTOR_DOT(emb, [1, 0]) AS s FROM v") == {"v/a": {"_key": "a", "s": 1.0}}
    assert db.execute("INSERT INTO v (_key, emb) VALUES ('m', [340282350000000000000000000000000000000, 0])") == 1
    assert docs(db, "SELECT _key, VECTOR_DOT(emb, [1, 0]) AS s FROM v WHERE _key = 'm'") == {
        "v/m": {"_key": "m", "s": 3.4028234663852886e38}}


def test_parameters_bind_values_never_text():
    db = velkora.DB()
    assert db.execute("INSERT INTO t (_key, name, v) VALUES ($1, $2, $3)", ["a", "x'); DELETE FROM t", [1.0, 2.0]]) == 1
    assert docs(db, "SELECT name FROM t") == {"t/a": {"name": "x'); DELETE FROM t"}}
    with pytest.raises(OSError, match=r"parameter \$1 out of range"):
        db.execute("UPDATE t SET a = $1")


def test_transactions():
    db = velkora.DB()
    assert db.execute("BEGIN TRANSACTION") == 0
    with pytest.raises(OSError, match="nested BEGIN not supported"):
        db.execute("BEGIN")
    assert db.execute("INSERT INTO t (_key) VALUES ('a')") == 0
    assert db.query("SELECT * FROM t") == []
    assert db.execute("COMMIT WORK") == 1
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key) VALUES ('b')")
    assert db.execute("ROLLBACK") == 0
    assert [h.slug for h in db.query("SELECT * FROM t")] == ["t/a"]


def test_reopened_database_keeps_statements(tmp_path):
    path = str(tmp_path / "db")
    with velkora.DB(path) as db:
        db.execute("CREATE TABLE t (name TEXT)")
        db.execute("INSERT INTO t (_key, name, n) VALUES ('a', 'x', 1), ('b', 'y', 2)")
        db.execute("SET WAL_MODE = logical")
        db.execute("UPDATE t SET n = 5 WHERE n > 1")
        db.execute("BEGIN")
        db.execute("INSERT INTO t (_key, name) VALUES ('c', 'z')")
        db.execute("COMMIT")
        before = docs(db, "SELECT * FROM t")
    with velkora.DB(path) as db:
        assert docs(db, "SELECT * FROM t") == before
        assert before["t/b"]["n"] == 5.0
        with pytest.raises(OSError, match="expected Text"):
            db.execute("INSERT INTO t (_key, name) VALUES ('d', 1)")
