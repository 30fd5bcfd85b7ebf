"""A row's vector is exactly what its last write says, on every route; the
vector files hold what the compaction and the log say, once; opening finds
its files by name; vectors are checked alike however they arrive.

The random runs come from tests/vector_routes.py; scripts/vector_routes.py
runs them with more seeds and longer sequences.
"""
import json
import os
import pathlib
import shutil
import struct
import sys
import tempfile
import zlib

import pytest

from velkora import DB

import route_check
import vector_routes


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5, 6])
def test_vectors_follow_their_rows_in_memory(seed):
    vector_routes.VectorRoutes(seed).run(200)


@pytest.mark.parametrize("seed", [7, 8, 9])
def test_vectors_follow_their_rows_in_a_directory(tmp_path, seed):
    vector_routes.VectorRoutes(seed, tmp_path).run(120)


# ---- files ---------------------------------------------------------------------


def files(path):
    return {n: (path / n).read_bytes() for n in sorted(os.listdir(path)) if n != "db.lock"}


def near(db, table="t", k=100):
    return sorted(h.slug for h in db.query(f"SELECT _key FROM {table} WHERE VECTOR_NEAR(emb, [1, 0], {k})"))


def l2(db, table="t"):
    return {h.slug: json.loads(h.payload)["d"] for h in db.query(f"SELECT _key, VECTOR_L2(emb, [0, 0]) AS d FROM {table}")}


def indexed_history(path, compact):
    """Every kind of index, vectors given and taken before and after a
    compaction."""
    db = DB(str(path))
    db.execute("CREATE TABLE t (emb VECTOR, s TEXT, b TEXT)")
    for index in ("hnsw (emb)", "gin (s)", "bm25 (b)", "search (b)"):
        db.execute(f"CREATE INDEX ON t USING {index}")
    rows = ", ".join(f"('k{i}', [{i % 7}, {i % 5}], 'text {i}', 'word{i % 3} other')" for i in range(40))
    db.execute(f"INSERT INTO t (_key, emb, s, b) VALUES {rows}")
    if compact:
        db.compact()
    db.execute("INSERT INTO t (_key, emb, s) VALUES ('n1', [3, 3], 'new'), ('n2', [4, 1], 'newer')")
    db.execute("UPDATE t SET emb = NULL WHERE _key = 'k3'")
    db.execute("UPDATE t SET emb = [9, 9] WHERE _key = 'k4'")
    db.put("t/k5", json.dumps({"_collection": "t", "s": "replaced"}))
    db.execute("DELETE FROM t WHERE _key = 'k6'")
    return db


@pytest.mark.parametrize("compact", [False, True])
def test_reopening_an_unchanged_directory_changes_no_file(tmp_path, compact):
    path = tmp_path / "db"
    db = indexed_history(path, compact)
    expected = (near(db), l2(db))
    db.close()
    before = files(path)
    with DB(str(path)) as db:
        assert (near(db), l2(db)) == expected
    first = files(path)
    # The first opening may save the text indexes it built from the log;
    # it writes no vector, payload or log byte.
    for name in before:
        if name not in ("gin.bin", "search.bin"):
            assert first[name] == before[name], name
    for _ in range(2):
        with DB(str(path)) as db:
            assert (near(db), l2(db)) == expected
        assert files(path) == first


def wal_frames(path):
    """(offset, length) of each frame of a binary log."""
    data = (path / "wal.log").read_bytes()
    assert data[:4] == b"VLWB"
    out, at = [], 8
    while at + 8 <= len(data):
        (n,) = struct.unpack_from("<I", data, at + 4)
        out.append((at, 8 + n))
        at += 8 + n
    return out


def tail_history(path, compact, last):
    db = DB(str(path))
    db.execute("INSERT INTO t (_key, emb) VALUES ('a', [1, 0]), ('b', [0, 1])")
    if compact:
        db.compact()
    db.execute("INSERT INTO t (_key, emb) VALUES ('c', [0.5, 0.5])")
    if last:
        # One statement: a row replaced with a new vector and one added.
        db.execute("INSERT INTO t (_key, emb) VALUES ('a', [0.9, 0.1]), ('d', [0.2, 0.8])")
    db.close()


@pytest.mark.parametrize("damage", ["torn", "bit flipped"])
@pytest.mark.parametrize("compact", [False, True])
def test_a_dropped_log_tail_takes_its_vectors_with_it(tmp_path, damage, compact):
    path, oracle = tmp_path / "db", tmp_path / "oracle"
    tail_history(path, compact, last=True)
    tail_history(oracle, compact, last=False)
    wal = path / "wal.log"
    data = bytearray(wal.read_bytes())
    at, n = wal_frames(path)[-1]
    if damage == "torn":
        data = data[: at + n - 3]
    else:
        data[at + n - 1] ^= 0x40
    wal.write_bytes(bytes(data))
    with DB(str(path)) as db:
        assert near(db) == ["t/a", "t/b", "t/c"]
        assert l2(db) == {"t/a": 1.0, "t/b": 1.0, "t/c": 0.5}
    # The vector file holds what the kept log says, as one never written
    # further does (behind the head that names each directory); the next
    # opening changes nothing.
    head = 40
    assert (path / "vectors_emb.bin").read_bytes()[head:] == (oracle / "vectors_emb.bin").read_bytes()[head:]
    kept = {n: b for n, b in files(path).items() if ".damaged-" not in n}
    with DB(str(path)) as db:
        assert near(db) == ["t/a", "t/b", "t/c"]
    assert {n: b for n, b in files(path).items() if ".damaged-" not in n} == kept


def test_a_vector_file_the_opening_cannot_read_is_named(tmp_path):
    path = tmp_path / "db"
    db = DB(str(path))
    db.execute("INSERT INTO t (_key, emb) VALUES ('a', [1, 0]), ('b', [0, 1])")
    db.compact()
    db.close()
    vectors = path / "vectors_emb.bin"
    whole = vectors.read_bytes()
    cases = [
        ("cut short, listed by the manifest", lambda: vectors.write_bytes(whole[:30]), False),
        ("cut short, listed by the snapshot", lambda: vectors.write_bytes(whole[:30]), True),
        ("missing, listed by the snapshot", lambda: vectors.unlink(), True),
    ]
    manifest = (path / "manifest.json").read_bytes()
    for label, damage, drop_manifest in cases:
        damage()
        if drop_manifest:
            (path / "manifest.json").unlink()
        left = files(path)
        with pytest.raises(OSError, match="vectors_emb.bin"):
            DB(str(path))
        assert files(path) == left, label
        vectors.write_bytes(whole)
        (path / "manifest.json").write_bytes(manifest)
    with DB(str(path)) as db:
        assert near(db) == ["t/a", "t/b"]


def test_a_large_graph_reads_back_as_it_was_saved(tmp_path):
    """A graph whose snapshot passes a few megabytes (written in pieces):
    its nearest neighbours are the same before compaction, after it, after
    reopening and after compacting what the opening loaded."""
    import random

    rng = random.Random(4)
    path = tmp_path / "db"
    db = DB(str(path))
    db.execute("CREATE TABLE t (emb VECTOR, n INTEGER)")
    db.execute("CREATE INDEX ON t USING hnsw (emb)")
    for start in range(0, 8000, 1000):
        rows = ", ".join(f"('k{i}', [{', '.join(f'{rng.uniform(-1, 1):.4f}' for _ in range(8))}], {i})"
                         for i in range(start, start + 1000))
        db.execute(f"INSERT INTO t (_key, emb, n) VALUES {rows}")
    probes = [[round(rng.uniform(-1, 1), 4) for _ in range(8)] for _ in range(25)]

    def answers(db):
        return [[h.slug for h in db.query(f"SELECT _key FROM t WHERE VECTOR_NEAR(emb, {p}, 10)")] for p in probes]

    want = answers(db)
    db.compact()
    assert (path / "snapshot.json").stat().st_size > 2 << 20
    assert answers(db) == want
    db.close()
    route_check.compacted_again(path, answers, want)


def test_a_graph_no_schema_declares_follows_the_log_after_reopening(tmp_path):
    """DROP TABLE drops the graph its table declared; the member's vectors,
    written later by another table, are answered alike live and after every
    opening."""
    path = tmp_path / "db"
    db = DB(str(path))
    db.execute("CREATE TABLE t (emb VECTOR)")
    db.execute("CREATE INDEX ON t USING hnsw (emb)")
    db.execute("INSERT INTO t (_key, emb) VALUES ('a', [1, 0])")
    db.execute("DROP TABLE t")
    rows = ", ".join(f"('k{i}', [{i}, 1])" for i in range(100))
    db.execute(f"INSERT INTO u (_key, emb) VALUES {rows}")
    db.compact()
    db.execute("INSERT INTO u (_key, emb) VALUES ('new', [1, 0.001])")
    db.execute("UPDATE u SET emb = NULL WHERE _key = 'k0'")
    for _ in range(2):
        assert "index" not in db.explain("SELECT _key FROM u WHERE VECTOR_NEAR(emb, [1, 0], 2)")[1].payload
        assert [h.slug for h in db.query("SELECT _key FROM u WHERE VECTOR_NEAR(emb, [1, 0], 2)")] == ["u/new", "u/k99"]
        assert "u/k0" not in [h.slug for h in db.query("SELECT _key FROM u WHERE VECTOR_NEAR(emb, [0, 1], 3)")]
        db.close()
        db = DB(str(path))
    db.close()


def test_a_dropped_table_leaves_nothing_in_the_graph_after_reopening(tmp_path):
    """A log holding only the DROP TABLE still brings the graph the snapshot
    saved up to the nodes left."""
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.execute("CREATE TABLE t (emb VECTOR)")
        db.execute("CREATE INDEX ON t USING hnsw (emb)")
        db.execute("INSERT INTO t (_key, emb) VALUES ('old', [1, 0])")
        db.compact()
        db.execute("DROP TABLE t")
    with DB(str(path)) as db:
        db.execute("INSERT INTO t (_key, emb) VALUES ('new', [0, 1])")
        db.put("t/old", json.dumps({"_collection": "t"}))
        assert [h.slug for h in db.query("SELECT _key FROM t ORDER BY emb <-> [1, 0] LIMIT 1")] == ["t/new"]


def test_a_compacted_directory_of_an_earlier_build_without_a_manifest(tmp_path):
    """Its snapshot names no vector file: the files are found by listing
    the directory, and the log's vectors are appended only once."""
    path = tmp_path / "db"
    db = DB(str(path))
    db.execute("INSERT INTO t (_key, emb) VALUES ('a', [1, 0]), ('b', [0, 1])")
    db.compact()
    db.execute("INSERT INTO t (_key, emb) VALUES ('c', [0.5, 0.5])")
    db.execute("UPDATE t SET emb = NULL WHERE _key = 'a'")
    db.close()
    # As that build wrote it: no manifest, and no file names its directory.
    (path / "manifest.json").unlink()
    snap = (path / "snapshot.json").read_bytes()
    record = json.loads(snap[16:])
    for member in ["vector_files", "identity", "generation", "salt"]:
        del record[member]
    (path / "snapshot.json").write_bytes(b"VLSNAP\0\0\3\0\0\0\0\0\0\0" + json.dumps(record, separators=(",", ":")).encode())
    # The heads and stamps of this build carry a salt (8 bytes more).
    (path / "vectors_emb.bin").write_bytes((path / "vectors_emb.bin").read_bytes()[40:])
    payloads = (path / "payloads.bin").read_bytes()
    (path / "payloads.bin").write_bytes(b" " * 40 + payloads[40:])
    log = (path / "wal.log").read_bytes()
    (path / "wal.log").write_bytes(log[:8] + log[49:])
    for name in ["field_table.bin", "field_table.bin.1", "field_table.bin.2"]:
        body = (path / name).read_bytes()[9:-36]
        (path / name).write_bytes(b"VLFT\1" + struct.pack("<I", zlib.crc32(body)) + body)
    before = (path / "vectors_emb.bin").read_bytes()
    for _ in range(3):
        with DB(str(path)) as db:
            assert near(db) == ["t/b", "t/c"]
        assert (path / "vectors_emb.bin").read_bytes() == before


def frame(body):
    length = struct.pack("<I", len(body))
    return struct.pack("<I", zlib.crc32(length + body)) + length + body


def text(s):
    return struct.pack("<I", len(s)) + s.encode()


def test_a_log_of_an_earlier_build_replays_as_it_did(tmp_path):
    """Such a log has no removals: a put after a vector leaves the vector,
    as the build that wrote it showed."""
    path = tmp_path / "db"
    path.mkdir()
    doc = json.dumps({"_collection": "t", "_key": "a", "_id": "t/a", "_created_unix": 1, "_updated_unix": 1})
    entries = [
        b"\x00" + text("t/a") + text(doc),
        b"\x06" + text("t/a") + text("emb") + struct.pack("<I2f", 2, 1.0, 0.0),
        b"\x00" + text("t/a") + text(doc),
    ]
    (path / "wal.log").write_bytes(b"VLWB" + struct.pack("<I", 1) + b"".join(frame(e) for e in entries))
    with DB(str(path)) as db:
        assert l2(db) == {"t/a": 1.0}
        # Written from now on, a put does take it.
        db.put("t/a", doc)
        assert l2(db) == {"t/a": 3.4028234663852886e38}
    with DB(str(path)) as db:
        assert l2(db) == {"t/a": 3.4028234663852886e38}


def unlistable_checks(path):
    """Run in a child process that may enter `path` but not list it."""
    os.chmod(path, 0o333)
    with pytest.raises(PermissionError):
        os.listdir(path)
    with DB(path) as db:
        assert len(near(db)) == 51
        db.execute("INSERT INTO t (_key, emb) VALUES ('late', [0.5, 0.5])")
    with DB(path) as db:
        assert len(near(db)) == 52
        # Its renames cannot be made durable without reading the directory.
        with pytest.raises(OSError, match=f"syncing directory {path}"):
            db.compact()
        db.execute("INSERT INTO t (_key, emb) VALUES ('later', [0.25, 0.75])")
    with DB(path) as db:
        assert len(near(db)) == 53
    # A file the opening cannot read fails it, named.
    vectors = os.path.join(path, "vectors_emb.bin")
    os.chmod(vectors, 0)
    with pytest.raises(OSError, match="vectors_emb.bin"):
        DB(path)
    os.chmod(vectors, 0o644)
    os.chmod(path, 0o755)


def test_a_directory_that_cannot_be_listed_opens_with_its_vectors():
    """Opening finds its files by name: as a user who may enter the directory
    but not list it (root lists anything, so a child drops to nobody)."""
    base = pathlib.Path(tempfile.mkdtemp())
    try:
        base.chmod(0o755)
        path = base / "db"
        db = DB(str(path))
        rows = ", ".join(f"('k{i}', [{i}, 1])" for i in range(50))
        db.execute(f"INSERT INTO t (_key, emb) VALUES {rows}")
        db.compact()
        db.execute("INSERT INTO t (_key, emb) VALUES ('k50', [50, 1])")
        db.close()
        nobody = None
        if os.geteuid() == 0:
            try:
                import pwd

                nobody = pwd.getpwnam("nobody")
            except (ImportError, KeyError):
                pytest.skip("running as root without a user 'nobody' to drop to")
            for root, _, names in os.walk(path):
                os.chown(root, nobody.pw_uid, nobody.pw_gid)
                for n in names:
                    os.chown(os.path.join(root, n), nobody.pw_uid, nobody.pw_gid)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                if nobody is not None:
                    os.setgid(nobody.pw_gid)
                    os.setuid(nobody.pw_uid)
                unlistable_checks(str(path))
                code = 0
            except BaseException as e:  # noqa: BLE001 - reported through the exit code
                print(f"{type(e).__name__}: {e}", file=sys.stderr, flush=True)
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    finally:
        for root, dirs, _ in os.walk(base):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(base, ignore_errors=True)


# ---- vectors as they arrive --------------------------------------------------------

BEYOND = "350000000000000000000000000000000000000"  # 3.5e38, past the largest 32-bit float


@pytest.mark.parametrize(
    "component, text",
    [(3.5e38, BEYOND), (1e300, "1" + "0" * 300), (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf")],
)
def test_vector_components_are_refused_alike_as_literals_and_parameters(component, text):
    db = DB()
    db.execute("INSERT INTO t (_key, emb) VALUES ('a', [1, 0])")
    error = f"invalid number: `{text}`"
    statements = [
        ("INSERT INTO t (_key, emb) VALUES ('b', {v})", "INSERT INTO t (_key, emb) VALUES ('b', $1)"),
        ("INSERT INTO t (_key, emb) VALUES ('b', {v}), ('c', [1, 1])",
         "INSERT INTO t (_key, emb) VALUES ('b', $1), ('c', [1, 1])"),
        ("UPDATE t SET emb = {v} WHERE _key = 'a'", "UPDATE t SET emb = $1 WHERE _key = 'a'"),
    ]
    before = [h.payload for h in db.query("SELECT *, VECTOR_L2(emb, [0, 0]) AS d FROM t")]
    for lit, param in statements:
        if text in (BEYOND, "1" + "0" * 300):
            with pytest.raises(OSError) as e:
                db.execute(lit.format(v=f"[0.5, {text}]"))
            assert str(e.value) == error
        with pytest.raises(OSError) as e:
            db.execute(param, [[0.5, component]])
        assert str(e.value) == error
    assert [h.payload for h in db.query("SELECT *, VECTOR_L2(emb, [0, 0]) AS d FROM t")] == before
    with pytest.raises(OSError) as e:
        db.query("SELECT _key FROM t WHERE VECTOR_NEAR(emb, $1, 2)", [[0.5, component]])
    assert str(e.value) == error


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_a_float_parameter_that_is_not_finite_is_refused(value):
    db = DB()
    db.execute("INSERT INTO t (_key, x) VALUES ('a', 1)")
    name = "nan" if value != value else ("inf" if value > 0 else "-inf")
    for sql in ("UPDATE t SET x = $2 WHERE _key = $1", "INSERT INTO t (_key, x) VALUES ($1, $2)"):
        with pytest.raises(ValueError, match=rf"^parameter \$2: {name} is not a finite number$"):
            db.execute(sql, ["a", value])
    assert json.loads(db.get("t/a"))["x"] == 1


QUERIES = [
    "SELECT _key FROM t WHERE VECTOR_NEAR(emb, {q}, 2)",
    "SELECT _key FROM t ORDER BY emb <=> {q}",
    "SELECT _key FROM t ORDER BY emb <-> {q} LIMIT 1",
    "SELECT _key FROM t ORDER BY emb <#> {q}",
    "SELECT _key FROM t ORDER BY emb <+> {q}",
    "SELECT _key, VECTOR_COSINE(emb, {q}) AS s FROM t",
    "SELECT _key, VECTOR_L2(emb, {q}) AS s FROM t",
    "SELECT _key FROM t ORDER BY VECTOR_DOT(emb, {q}) DESC",
    "SELECT _key, VECTOR_L1(emb, {q}) AS s FROM t",
]


@pytest.mark.parametrize("indexed", [False, True])
def test_a_query_vector_of_another_length_is_refused(indexed):
    db = DB()
    db.execute("INSERT INTO t (_key, emb) VALUES ('a', [1, 0]), ('b', [0, 1])")
    if indexed:
        db.execute("CREATE INDEX ON t USING hnsw (emb)")
    for q in QUERIES:
        for args in ((q.format(q="[1, 0, 5]"), None), (q.format(q="$1"), [[1, 0, 5]])):
            with pytest.raises(OSError) as e:
                db.query(*args)
            assert str(e.value) == "invalid value: vector has 3 components; the field's vectors have 2", args
        assert db.query(q.format(q="[1, 0]"))
    with pytest.raises(OSError, match="vector has 1 components"):
        db.execute("DELETE FROM t WHERE VECTOR_NEAR(emb, [1], 1)")
    assert db.node_count() == 2
    # A member without vectors answers as before: no rows, the defaults.
    assert db.query("SELECT _key FROM t WHERE VECTOR_NEAR(other, [1, 0, 5], 2)") == []
    assert [json.loads(h.payload)["s"] for h in db.query("SELECT _key, VECTOR_L2(other, [1, 0, 5]) AS s FROM t")] == [
        3.4028234663852886e38
    ] * 2
