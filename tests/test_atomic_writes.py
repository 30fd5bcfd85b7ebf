"""A statement or COMMIT that fails changes nothing: memory, every index and
the files stay as they were (live, reopened, compacted); the log keeps what
came before and after."""
import json
import os

import pytest

import velkora

TABLES = ("acct", "other")

# Reads that go through each index, and through none.
PROBES = [
    "SELECT _key, bal FROM acct WHERE bal = 50",
    "SELECT _key FROM acct WHERE bal > 20 ORDER BY bal",
    "SELECT _key FROM acct WHERE name LIKE '%an%'",
    "SELECT _key FROM acct WHERE BM25(note, 'graph') > 0",
    "SELECT _key FROM acct WHERE VECTOR_NEAR(emb, [1, 0, 0], 4)",
    "SELECT _key FROM acct WHERE ST_DWITHIN(loc, POINT(2.35 48.86), 50)",
    "SELECT a._key AS f, b._key AS t FROM MATCH (a:acct)-[:pays]->(b)",
    "SELECT a._key AS f, b._key AS t FROM MATCH (a)-[:in]->(b:other)",
    "SELECT COUNT(*) AS c FROM other",
]


def fingerprint(db, ordered=True):
    """What the database answers. Reopening may list rows in another order
    (a rewritten row is replayed as a new write), so across a reopening
    only the sets are compared."""
    keep = (lambda rows: rows) if ordered else sorted
    out = {
        "nodes": db.node_count(),
        "edges": db.edge_count(),
        "collections": sorted(db.collection_names()),
        "edge_schema": sorted(db.edge_schema()),
        "ddl": [db.schema_ddl(t) for t in TABLES],
    }
    for t in TABLES:
        out[t] = keep([(h.slug, h.payload) for h in db.query(f"SELECT * FROM {t}")])
    for sql in PROBES:
        rows = [(h.slug, h.payload) for h in db.query(sql)]
        out[sql] = rows if "ORDER BY" in sql else keep(rows)
    return out


def build(path):
    db = velkora.DB(path)
    db.execute("CREATE TABLE acct (name TEXT, bal INTEGER, note TEXT)")
    db.execute("CREATE INDEX ON acct USING btree (bal)")
    db.execute("CREATE INDEX ON acct USING gin (name)")
    db.execute("CREATE INDEX ON acct USING bm25 (note)")
    db.execute("CREATE INDEX ON acct USING hnsw (emb)")
    db.execute("CREATE INDEX ON acct USING spatial (loc)")
    rows = []
    for i, name in enumerate(["anna", "bob", "dan", "eve", "frank", "hank"]):
        rows.append(f"('{name[0]}', '{name}', {10 * (i + 1)}, 'a graph note {i}', [{i % 3}, {i % 2}, 1])")
    db.execute("INSERT INTO acct (_key, name, bal, note, emb) VALUES " + ", ".join(rows))
    db.put("acct/p", json.dumps({"_collection": "acct", "name": "paris", "bal": 50,
                                 "loc": {"type": "Point", "coordinates": [2.35, 48.86]}}))
    db.execute("INSERT INTO other (_key, v) VALUES ('o1', 1), ('o2', 2)")
    db.execute("INSERT ('acct/a')-[:pays {amount: 5}]->('acct/b'), ('acct/b')-[:pays]->('acct/d')")
    db.execute("INSERT ('acct/a')-[:in]->('other/o1')")
    return db


# Statements that succeed on their own; together they touch every kind of state.
WORK = [
    "UPDATE acct SET bal = 70 WHERE _key = 'a'",
    "INSERT INTO acct (_key, name, bal, note, emb) VALUES ('n1', 'nancy', 50, 'graph', [1, 0, 0]), "
    "('n2', 'nina', 5, 'x', [0, 1, 0])",
    "INSERT INTO acct (_key, name, bal, emb) VALUES ('n3', 'andy', 50, [1, 1, 0])",
    "UPDATE acct SET emb = [0.5, 0.5, 0.5], note = 'graph graph' WHERE bal = 20",
    "DELETE FROM acct WHERE bal = 30",
    "INSERT ('acct/e')-[:pays {amount: 9}]->('acct/a'), ('acct/f')-[:pays]->('acct/e')",
    "DELETE ('acct/a')-[:pays]->('acct/b')",
    "MATCH (p:acct) WHERE p.bal = 50 INSERT (p)-[:in]->(g:other {_key: 'o3'})",
    "CREATE INDEX ON acct USING btree (name)",
    "ALTER TABLE other RENAME TO other2",
    "DROP TABLE other2",
    "CREATE TABLE other (w INTEGER)",
]
BAD = "INSERT INTO acct (_key, name, bal) VALUES ('z1', 'zed', 1), ('z2', 'zoe', 'bad')"


def snapshot_files(path):
    out = {}
    for name in sorted(os.listdir(path)):
        if name in ("wal.log", "payloads.bin") or name.startswith("vectors_"):
            with open(os.path.join(path, name), "rb") as f:
                out[name] = f.read()
    return out


@pytest.mark.parametrize("at", ["first", "middle", "last"])
@pytest.mark.parametrize("where", ["memory", "directory"])
def test_failed_commit_leaves_everything_as_before(tmp_path, at, where):
    path = str(tmp_path / "db") if where == "directory" else None
    db = build(path)
    before = fingerprint(db)
    files = snapshot_files(path) if path else None
    queue = {"first": [BAD] + WORK, "middle": WORK[:6] + [BAD] + WORK[6:], "last": WORK + [BAD]}[at]
    db.execute("BEGIN")
    for sql in queue:
        assert db.execute(sql) == 0
    with pytest.raises(OSError, match="expected Integer"):
        db.execute("COMMIT")
    # The transaction is closed; nothing of it stayed.
    with pytest.raises(OSError, match="ROLLBACK without an active transaction"):
        db.execute("ROLLBACK")
    assert fingerprint(db) == before
    if not path:
        return
    assert snapshot_files(path) == files
    # A later write is kept; the failed transaction never comes back.
    db.execute("UPDATE acct SET bal = 11 WHERE _key = 'b'")
    after = fingerprint(db, ordered=False)
    db.close()
    db = velkora.DB(path)
    assert fingerprint(db, ordered=False) == after
    db.compact()
    assert fingerprint(db, ordered=False) == after
    db.close()
    db = velkora.DB(path)
    assert fingerprint(db, ordered=False) == after
    # The same queue without the failing statement commits whole.
    db.execute("BEGIN")
    for sql in WORK:
        db.execute(sql)
    db.execute("COMMIT")
    committed = fingerprint(db, ordered=False)
    assert committed != after
    db.close()
    assert fingerprint(velkora.DB(path), ordered=False) == committed


@pytest.mark.parametrize("where", ["memory", "directory"])
def test_failed_statement_changes_nothing(tmp_path, where):
    path = str(tmp_path / "db") if where == "directory" else None
    db = build(path)
    before = fingerprint(db)
    before_sets = fingerprint(db, ordered=False)
    files = snapshot_files(path) if path else None
    cases = [
        (BAD, "expected Integer"),
        ("DROP TABLE nope", "does not exist"),
        ("ALTER TABLE acct RENAME COLUMN name TO bal", "already exists"),
        # The vector of the last row has another dimension.
        ("INSERT INTO acct (_key, emb) VALUES ('v1', [1, 2, 3]), ('v2', [1, 2])", "dimension|components|length"),
    ]
    for sql, message in cases:
        with pytest.raises(OSError, match=message):
            db.execute(sql)
        assert fingerprint(db) == before, sql
    if path:
        assert snapshot_files(path) == files
        db.close()
        assert fingerprint(velkora.DB(path), ordered=False) == before_sets


def test_edge_statement_refused_part_way(tmp_path):
    path = str(tmp_path / "db")
    db = build(path)
    before = fingerprint(db)
    files = snapshot_files(path)
    huge = "k" * (64 << 20)
    with pytest.raises(OSError, match="frame|limit|too large"):
        db.execute("INSERT ('acct/a')-[:pays]->('acct/d'), ('acct/d')-[:pays]->('acct/e'), "
                    "('acct/e')-[:pays]->($1)", [huge])
    assert fingerprint(db) == before
    assert snapshot_files(path) == files
    db.execute("INSERT ('acct/a')-[:pays]->('acct/d')")
    after = fingerprint(db, ordered=False)
    db.close()
    assert fingerprint(velkora.DB(path), ordered=False) == after


def test_update_past_the_frame_limit_is_refused_and_the_handle_stays_usable(tmp_path):
    path = str(tmp_path / "db")
    db = velkora.DB(path)
    db.execute("CREATE TABLE t (n INTEGER)")
    db.execute("CREATE INDEX ON t USING btree (n)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 1)")
    db.execute("UPDATE t SET pad = $1 WHERE _key = 'b'", ["p" * (40 << 20)])
    before = fingerprint_t(db)
    with pytest.raises(OSError, match="frame|limit|too large"):
        db.execute("UPDATE t SET n = 2, more = $1 WHERE n = 1", ["m" * (30 << 20)])
    assert fingerprint_t(db) == before
    assert db.execute("UPDATE t SET n = 3 WHERE _key = 'a'") == 1
    after = fingerprint_t(db)
    db.close()
    assert fingerprint_t(velkora.DB(path)) == after


def fingerprint_t(db):
    return (sorted((h.slug, len(h.payload)) for h in db.query("SELECT * FROM t")),
            sorted(h.slug for h in db.query("SELECT _key FROM t WHERE n = 1")))


def random_queue(seed):
    import random
    rng = random.Random(seed)
    pool = ["a", "b", "d", "e", "f", "h", "p", "o1", "o2"] + [f"r{i}" for i in range(30)]
    queue = []
    for _ in range(80):
        table = rng.choice(TABLES)
        keys = [rng.choice(pool) for _ in range(rng.randint(1, 6))]
        kind = rng.random()
        if kind < 0.6:
            values = ", ".join(f"('{k}', '{k}x', {rng.randrange(60)}, 'graph {k}')" for k in dict.fromkeys(keys))
            queue.append(f"INSERT INTO {table} (_key, name, bal, note) VALUES {values}")
        elif kind < 0.8:
            queue.append(f"DELETE FROM {table} WHERE _key = '{keys[0]}'")
        else:
            queue.append(f"UPDATE {table} SET bal = {rng.randrange(60)} WHERE _key = '{keys[0]}'")
    queue.insert(rng.randrange(len(queue) + 1), BAD)
    return queue


SMALL_WRITES = {
    # An old row removed and written anew between new rows.
    "removed and new again": [
        "INSERT INTO acct (_key, name) VALUES ('r1', 'x'), ('r2', 'y')",
        "DELETE FROM acct WHERE _key = 'b'",
        "INSERT INTO acct (_key, name) VALUES ('b', 'y'), ('r3', 'z')",
        BAD,
    ],
    # New rows of two collections in turn, one of them new.
    "collections in turn": [
        "INSERT INTO acct (_key, name) VALUES ('r1', 'x')",
        "INSERT INTO fresh (_key, name) VALUES ('r1', 'x')",
        "INSERT INTO acct (_key, name) VALUES ('r2', 'x')",
        "INSERT INTO fresh (_key, name) VALUES ('r2', 'x')",
        "DELETE FROM fresh WHERE _key = 'r1'",
        "INSERT INTO fresh (_key, name) VALUES ('r3', 'x')",
        BAD,
    ],
    **{f"random {seed}": random_queue(seed) for seed in (1, 2, 3)},
}


@pytest.mark.parametrize("case", SMALL_WRITES)
def test_failed_commit_of_many_small_writes_undoes_each(case):
    """New rows, rows (old and new) written again, removed and written back,
    then one refused statement: the whole unit goes."""
    queue = SMALL_WRITES[case]
    db = build(None)
    before = fingerprint(db)
    db.execute("BEGIN")
    for sql in queue:
        db.execute(sql)
    with pytest.raises(OSError, match="expected Integer"):
        db.execute("COMMIT")
    assert fingerprint(db) == before
    assert db.query("SELECT COUNT(*) AS c FROM fresh")[0].payload == '{"c":0}'
    # The same queue without the refused statement commits.
    db.execute("BEGIN")
    for sql in queue:
        if sql != BAD:
            db.execute(sql)
    db.execute("COMMIT")
    assert fingerprint(db) != before


def test_failed_commit_larger_than_the_log_buffer(tmp_path):
    """A transaction whose log entries outgrow what the log keeps in memory
    has them in the file before its COMMIT ends: a failed COMMIT still
    leaves the files as they were, a later one commits whole."""
    path = str(tmp_path / "db")
    db = build(path)
    before = fingerprint(db)
    before_sets = fingerprint(db, ordered=False)
    files = snapshot_files(path)
    text = "w" * (1 << 20)
    filler = ["INSERT INTO big (_key, body) VALUES " + ", ".join(f"('b{s}_{i}', '{text}')" for i in range(10))
              for s in range(7)]
    db.execute("BEGIN")
    for sql in filler + WORK[:6] + [BAD]:
        db.execute(sql)
    with pytest.raises(OSError, match="expected Integer"):
        db.execute("COMMIT")
    assert fingerprint(db) == before
    assert snapshot_files(path) == files
    db.close()
    db = velkora.DB(path)
    assert fingerprint(db, ordered=False) == before_sets

    db.execute("BEGIN")
    for sql in filler + WORK:
        db.execute(sql)
    db.execute("COMMIT")
    committed = fingerprint(db, ordered=False)
    assert db.query("SELECT COUNT(*) AS c FROM big")[0].payload == '{"c":70}'
    db.close()
    db = velkora.DB(path)
    assert fingerprint(db, ordered=False) == committed
    assert db.query("SELECT COUNT(*) AS c FROM big")[0].payload == '{"c":70}'
