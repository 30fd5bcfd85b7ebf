"""Text indexes on the routes where a second copy of the truth could go
stale: later statements of one transaction, ROLLBACK and a failed COMMIT,
the logical log replayed, a saved gin.bin or search.bin after its log lost
its tail, a search index declared again, two indexes of one kind, BM25
scores past the best 10,000, and what EXPLAIN names.
"""
import hashlib
from decimal import Decimal
import json
import subprocess
import sys

import pytest
import velkora

# (index declaration, a condition choosing the rows whose t holds 'strasse')
KINDS = [
    ("gin (t)", "t LIKE '%stra%'"),
    ("gist (t)", "t LIKE '%stra%'"),
    ("bm25 (t)", "BM25(t, 'strasse') > 0"),
    ("search (t)", "SEARCH('strasse')"),
]


def keys(db, sql):
    return sorted(h.slug for h in db.query(sql))


def hundred_rows(kind):
    db = velkora.DB()
    db.execute(f"CREATE INDEX ON c USING {kind}")
    db.execute("INSERT INTO c (_key, n, t) VALUES " + ", ".join(f"('k{i}', {i}, 'pizza oven')" for i in range(100)))
    return db


@pytest.mark.parametrize("kind, chosen", KINDS)
@pytest.mark.parametrize("written", [10, 11, 50])
def test_a_statement_in_a_transaction_reads_what_an_earlier_one_wrote(kind, chosen, written):
    # Past a tenth of the documents the earlier statement rebuilds the index
    # at its end rather than row by row: the later one reads it all the same.
    with hundred_rows(kind) as db:
        db.execute("BEGIN")
        db.execute(f"UPDATE c SET t = 'strasse' WHERE n < {written}")
        db.execute(f"UPDATE c SET b = 'hit' WHERE {chosen}")
        db.execute(f"DELETE FROM c WHERE {chosen} AND n < 5")
        assert db.execute("COMMIT") == written + written + 5
        assert len(db.query("SELECT _id FROM c WHERE b = 'hit'")) == written - 5
        assert keys(db, f"SELECT _id FROM c WHERE {chosen}") == sorted(f"c/k{i}" for i in range(5, written))


@pytest.mark.parametrize("kind, chosen", KINDS)
@pytest.mark.parametrize("end", ["ROLLBACK", "a failed COMMIT"])
def test_rollback_and_a_failed_commit_leave_every_index_as_it_was(kind, chosen, end):
    with hundred_rows(kind) as db:
        db.execute("CREATE TABLE c (n INTEGER, t JSON, b JSON)")
        db.execute("BEGIN")
        db.execute("UPDATE c SET t = 'strasse' WHERE n < 50")
        db.execute(f"UPDATE c SET b = 'hit' WHERE {chosen}")
        if end == "ROLLBACK":
            db.execute("ROLLBACK")
        else:
            db.execute("INSERT INTO c (_key, n) VALUES ('bad', 'not a number')")
            with pytest.raises(OSError, match="expected Integer"):
                db.execute("COMMIT")
        assert db.query(f"SELECT _id FROM c WHERE {chosen}") == []
        assert keys(db, "SELECT _id FROM c WHERE t LIKE '%pizza%'") == sorted(f"c/k{i}" for i in range(100))


@pytest.mark.parametrize("kind", ["gin", "gist", "bm25", "search"])
@pytest.mark.parametrize("declared", ["first", "last"])
def test_a_logical_update_replays_against_the_indexes_of_its_point_of_the_log(tmp_path, kind, declared):
    chosen = {"gin": "t LIKE '%appl%'", "gist": "t LIKE '%appl%'", "bm25": "BM25(t, 'apples') > 0",
              "search": "SEARCH('apples')"}[kind]
    path = str(tmp_path / "db")
    with velkora.DB(path) as db:
        db.execute("SET WAL_MODE = logical")
        if declared == "first":
            db.execute(f"CREATE INDEX ON c USING {kind} (t)")
        db.put("c/k1", json.dumps({"_collection": "c", "t": "cafe apples pie", "b": "old"}))
        db.execute(f"UPDATE c SET b = 'new' WHERE {chosen}")
        db.execute("UPDATE c SET t = 'plain bread' WHERE _key = 'k1'")
        if declared == "last":
            db.execute(f"CREATE INDEX ON c USING {kind} (t)")
        live = json.loads(db.get("c/k1"))["b"]
    # Without its index a BM25 score is 0 and SEARCH holds for no row.
    assert live == ("old" if declared == "last" and kind in ("bm25", "search") else "new")
    # The first opening saves the indexes of the final rows; the next ones
    # must not replay the UPDATE against them.
    for _ in range(3):
        with velkora.DB(path) as db:
            assert json.loads(db.get("c/k1"))["b"] == live


def frame_ends(wal):
    ends, off = [], 8
    while off + 8 <= len(wal):
        off += 8 + int.from_bytes(wal[off + 4:off + 8], "little")
        ends.append(off)
    return ends


@pytest.mark.parametrize("route", ["damaged last frame", "cut back a unit"])
def test_a_saved_index_is_not_used_after_its_log_lost_its_tail(tmp_path, route):
    path = tmp_path / "db"
    with velkora.DB(str(path)) as db:
        db.execute("CREATE INDEX ON c USING gin (t)")
        db.execute("CREATE INDEX ON c USING search (t)")
        db.execute("INSERT INTO c (_key, n, t) VALUES " + ", ".join(f"('k{i}', {i}, 'apple')" for i in range(200)))
        db.compact()
        db.execute("UPDATE c SET t = 'pear' WHERE n >= 150")
    with velkora.DB(str(path)):
        pass  # builds both indexes after a long replay, saves them marked with the whole log
    wal = bytearray((path / "wal.log").read_bytes())
    ends = frame_ends(wal)
    if route == "damaged last frame":
        wal[-3] ^= 0xFF
    else:
        wal = wal[:ends[-2]]
    (path / "wal.log").write_bytes(bytes(wal))
    for _ in range(2):
        with velkora.DB(str(path)) as db:
            assert len(db.query("SELECT _id FROM c WHERE t = 'apple'")) == 200
            assert len(db.query("SELECT _id FROM c WHERE t LIKE '%apple%'")) == 200
            assert len(db.query("SELECT _id FROM c WHERE SEARCH('apple')")) == 200


@pytest.mark.parametrize("compacted", [False, True])
@pytest.mark.parametrize("reopened_between", [False, True])
def test_a_search_index_declared_again_on_other_members_is_the_new_one(tmp_path, compacted, reopened_between):
    path = str(tmp_path / "db")
    db = velkora.DB(path)
    db.execute("CREATE INDEX ON docs USING search (body)")
    for i in range(6):
        db.put(f"docs/b{i}", json.dumps({"_collection": "docs", "body": "grape jam", "title": "x"}))
    for i in range(2):
        db.put(f"docs/t{i}", json.dumps({"_collection": "docs", "body": "x", "title": "grape"}))
    if reopened_between:
        db.close()
        db = velkora.DB(path)
    db.execute("CREATE INDEX ON docs USING search (title)")
    want = ["docs/t0", "docs/t1"]
    assert keys(db, "SELECT _id FROM docs WHERE SEARCH('grape')") == want
    if compacted:
        db.compact()
    db.close()
    for _ in range(2):
        with velkora.DB(path) as db:
            assert keys(db, "SELECT _id FROM docs WHERE SEARCH('grape')") == want


def file_digests(path):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(path.iterdir()) if p.is_file()}


@pytest.mark.parametrize("compacted", [False, True])
def test_openings_of_an_unchanged_directory_write_no_file(tmp_path, compacted):
    # Two GIN and two BM25 indexes on one collection, each opening in a new
    # process (whose hash maps order the indexes their own way).
    path = tmp_path / "db"
    with velkora.DB(str(path)) as db:
        for sql in ("gin (t)", "gin (u)", "gin (v)", "bm25 (t)", "bm25 (u)", "search (t, u)"):
            db.execute(f"CREATE INDEX ON c USING {sql}")
        db.execute("CREATE INDEX ON d USING search (t)")
        for i in range(40):
            db.put(f"c/k{i}", json.dumps({"_collection": "c", "t": f"apple {i}", "u": f"pear {i}", "v": "plum"}))
            db.put(f"d/k{i}", json.dumps({"_collection": "d", "t": f"apple {i}"}))
        db.execute("SET WAL_MODE = logical")
        db.execute("UPDATE c SET v = 'fig' WHERE t LIKE '%apple 1%'")
        if compacted:
            db.compact()
    with velkora.DB(str(path)):
        pass
    before = file_digests(path)
    for _ in range(6):
        subprocess.run([sys.executable, "-c", f"import velkora; velkora.DB({str(path)!r}).close()"], check=True)
        assert file_digests(path) == before


def test_bm25_scores_selected_ordered_and_filtered_agree_past_10000_documents():
    with velkora.DB() as db:
        db.execute("CREATE INDEX ON c USING bm25 (b)")
        db.execute("INSERT INTO c (_key, b) VALUES " +
                   ", ".join(f"('k{i}', '{'apple ' * (1 + i % 7)}pear {i}')" for i in range(10400)))
        rows = db.query("SELECT _key, BM25(b, 'apple') AS s FROM c ORDER BY BM25(b, 'apple') DESC")
        scores = [json.loads(h.payload)["s"] for h in rows]
        assert len(scores) == 10400 and min(scores) > 0
        assert scores == sorted(scores, reverse=True)
        cut = scores[10200]
        filtered = db.query("SELECT _key, BM25(b, 'apple') AS s FROM c WHERE BM25(b, 'apple') > $1", [cut])
        assert sorted(json.loads(h.payload)["s"] for h in filtered) == sorted(s for s in scores if s > cut)


def like_index(db, member):
    rows = [json.loads(h.payload) for h in db.explain(f"SELECT _id FROM c WHERE {member} LIKE '%apple%'")]
    return sorted({r["index"] for r in rows if "index" in r})


def test_explain_names_the_declared_text_index_after_writes_and_reopening(tmp_path):
    path = str(tmp_path / "db")
    with velkora.DB(path) as db:
        db.execute("CREATE INDEX ON c USING gist (g)")
        db.execute("CREATE INDEX ON c USING gin (t)")
        db.put("c/k1", json.dumps({"_collection": "c", "g": "apple pie", "t": "apple tart"}))
        db.execute("UPDATE c SET g = 'apple crumble' WHERE _key = 'k1'")
        assert (like_index(db, "g"), like_index(db, "t")) == (["gist"], ["gin"])
        # A member's last declaration names its kind.
        db.execute("CREATE INDEX ON c USING gin (g)")
        db.execute("CREATE INDEX ON c USING gist (t)")
        assert (like_index(db, "g"), like_index(db, "t")) == (["gin"], ["gist"])
    for _ in range(2):
        with velkora.DB(path) as db:
            assert (like_index(db, "g"), like_index(db, "t")) == (["gin"], ["gist"])
            assert keys(db, "SELECT _id FROM c WHERE t LIKE '%apple%'") == ["c/k1"]
            db.put("c/k2", json.dumps({"_collection": "c", "t": "pear"}))
            assert like_index(db, "t") == ["gist"]
    with velkora.DB(path) as db:
        db.execute("DROP INDEX ON c USING gist (t)")
        assert (like_index(db, "g"), like_index(db, "t")) == (["gin"], [])
        assert keys(db, "SELECT _id FROM c WHERE t LIKE '%apple%'") == ["c/k1"]


@pytest.mark.parametrize("value", ["[]", "'[]'"])
def test_an_empty_list_into_a_vector_column_is_refused_on_both_routes(value):
    with velkora.DB() as db:
        db.execute("CREATE TABLE v (m VECTOR, t TEXT)")
        db.execute("INSERT INTO v (_key, m) VALUES ('a', [1, 2])")
        with pytest.raises(OSError, match="field 'm': expected Vector"):
            db.execute(f"INSERT INTO v (_key, m) VALUES ('b', {value})")
        with pytest.raises(OSError, match="field 'm': expected Vector"):
            db.execute(f"UPDATE v SET m = {value} WHERE _key = 'a'")
        assert db.get("v/b") is None
        assert [json.loads(h.payload)["m"] for h in db.query("SELECT m FROM v")] == [[1.0, 2.0]]


def test_graph_bm25_filters_and_orders_agree_with_the_selected_score_past_10000_documents():
    """10,400 documents hold 'apple', each reached from one hub: a BM25 filter of MATCH (plain rows, COUNT,
    a WITH stage, DISTINCT, GROUP BY) keeps the documents whose selected score passes, and its score order
    is the order of those scores."""
    with velkora.DB() as db:
        db.execute("CREATE INDEX ON c USING bm25 (b)")
        db.execute("INSERT INTO c (_key, b, g) VALUES " + ", ".join(
            f"('k{i}', '{'apple ' * (1 + i % 7)}{'pear ' * (i % 11)}w{i}', {i % 3})" for i in range(10400)))
        db.execute("INSERT INTO h (_key) VALUES ('1')")
        for i in range(10400):
            db.link("h/1", f"c/k{(i * 7919) % 10400}", "has")
        walked = [f"k{(i * 7919) % 10400}" for i in range(10400)]
        score = {h.slug[2:]: json.loads(h.payload)["s"] for h in db.query("SELECT BM25(b, 'apple') AS s FROM c")}
        ranked = sorted(score.values(), reverse=True)
        assert len(set(ranked)) > 50 and ranked[-1] > 0
        pattern = "MATCH (x:h)-[:has]->(d)"
        by_score = " ORDER BY BM25(d.b, 'apple') DESC"
        for op, cut in [(">", 0), (">", ranked[-1] / 2), (">=", ranked[10200]), (">", ranked[9990]),
                        ("<", ranked[10100]), ("<=", ranked[5000])]:
            test = f" WHERE BM25(d.b, 'apple') {op} {Decimal(cut)}"
            passing = [k for k in walked if {">": score[k] > cut, ">=": score[k] >= cut,
                                             "<": score[k] < cut, "<=": score[k] <= cut}[op]]
            ordered = sorted(passing, key=lambda k: -score[k])
            got = [json.loads(h.payload)["k"] for h in db.query(f"SELECT d._key AS k FROM {pattern}{test}{by_score}")]
            assert got == ordered, (op, cut)
            assert [json.loads(h.payload)["k"] for h in db.query(f"SELECT d._key AS k FROM {pattern}{test}")] \
                == passing, (op, cut)
            want = [{"n": len(passing)}]
            assert [json.loads(h.payload) for h in db.query(f"SELECT COUNT(*) AS n FROM {pattern}{test}")] == want
            staged = f"SELECT n FROM {pattern}{test} WITH COUNT(*) AS n MATCH (y:h)"
            assert [json.loads(h.payload) for h in db.query(staged)] == want, (op, cut)
            grouped = db.query(f"SELECT d.g AS g, COUNT(*) AS n FROM {pattern}{test} GROUP BY d.g")
            assert sorted((r["g"], r["n"]) for r in map(json.loads, (h.payload for h in grouped))) == \
                sorted((g, sum(1 for k in passing if int(k[1:]) % 3 == g)) for g in range(3)
                       if any(int(k[1:]) % 3 == g for k in passing)), (op, cut)
            top = db.query(f"SELECT DISTINCT d._key AS k FROM {pattern}{test}{by_score} LIMIT 5")
            assert [json.loads(h.payload)["k"] for h in top] == ordered[:5], (op, cut)
