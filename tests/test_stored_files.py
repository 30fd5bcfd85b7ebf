"""The files of a directory database as stored: the manifest compaction
writes, and openings of directories whose files were deleted, cut short,
bit-flipped, or replaced by a FIFO or a symbolic link. Every such opening is
refused with an error naming the file, or answers exactly as before; none
hangs, crashes or opens with data silently missing."""
import json
import os
import shutil
import subprocess
import sys
import time
import zlib

import pytest

from velkora import DB

QUERIES = [
    "SELECT * FROM users ORDER BY _key",
    "SELECT * FROM docs ORDER BY _key",
    "SELECT _key FROM docs WHERE title LIKE '%apple%' ORDER BY _key",
    "SELECT _key FROM docs WHERE SEARCH('aple') ORDER BY _key",
    "SELECT _key FROM items WHERE VECTOR_NEAR(emb, [2.5, 1.25, 1], 3)",
    "SELECT _key FROM places WHERE ST_DWITHIN(geom, POINT(2.35 48.85), 1)",
    "SELECT a._key AS a, r.note AS note, b._key AS b FROM MATCH (a:users)-[r:rates]->(b) ORDER BY a._key",
    "SELECT COUNT(*) FROM MATCH (a:users)-[:knows*1..3]->(b)",
]
TITLES = ["apple pie", "pineapple", "grape", "crab apple", "banana", "Snapple"]
KEYS = ["users/a", "users/b", "users/c", "places/p", "users/none"] + [f"docs/d{i}" for i in range(6)] + [
    f"items/i{i}" for i in range(12)]
TOPOLOGY = ["nodes.bin", "adj_fwd.bin", "adj_rev.bin", "idx.bin", "slugs.bin", "dict.bin", "spatial.bin",
            "edgemeta.bin", "collections.bin"]
# Files of the directory that the manifest does not list: the log, the lock
# and itself.
UNLISTED = {"wal.log", "db.lock", "manifest.json"}


def answers(db):
    rows = {q: [h.payload for h in db.query(q)] for q in QUERIES}
    return rows, {k: db.get(k) for k in KEYS}, db.node_count(), db.edge_count()


def build(path, after_compaction=True):
    """A compacted database using every kind of stored file, and its answers.
    The log holds an edge written after the compaction (no node write, so the
    saved text indexes are loaded, not rebuilt, when it is opened)."""
    db = DB(str(path))
    db.execute("CREATE TABLE users (name TEXT, age INTEGER)")
    db.execute("CREATE INDEX ON docs USING gin (title)")
    db.execute("CREATE INDEX ON docs USING search (title)")
    db.execute("INSERT INTO users (_key, name, age) VALUES ('a', 'Ann', 31), ('b', 'Bob', 25), ('c', 'Cy', 40)")
    db.execute("INSERT INTO docs (_key, title) VALUES " + ", ".join(f"('d{i}', '{t}')" for i, t in enumerate(TITLES)))
    for i in range(12):
        db.execute(f"INSERT INTO items (_key, emb) VALUES ('i{i}', [{i % 5}.5, {i % 3}.25, 1])")
    db.execute("CREATE INDEX ON items USING hnsw (emb)")
    db.put("places/p", json.dumps({"_collection": "places", "geom": {"type": "Point", "coordinates": [2.35, 48.85]}}))
    db.link("users/a", "users/b", "knows")
    db.link("users/b", "users/c", "knows")
    db.link_meta("users/b", "users/c", "rates", '{"note": "ok"}')
    db.compact()
    if after_compaction:
        db.link_meta("users/c", "users/a", "rates", '{"note": "not great"}')
    expected = answers(db)
    db.close()
    return expected


@pytest.fixture(scope="module")
def golden(tmp_path_factory):
    path = tmp_path_factory.mktemp("golden") / "db"
    expected = build(path)
    # The fixture itself opens as it was.
    db = DB(str(path))
    assert answers(db) == expected
    db.close()
    return path, expected


def delete(p, outside):
    p.unlink()


def truncate(p, outside):
    data = p.read_bytes()
    p.write_bytes(data[: len(data) // 2])


def flip(p, outside):
    data = bytearray(p.read_bytes())
    data[len(data) // 2] ^= 0x10
    p.write_bytes(bytes(data))


def symlink(p, outside):
    """A link to a copy outside the directory; the copy must keep its bytes."""
    target = outside / p.name
    shutil.copyfile(p, target)
    p.unlink()
    p.symlink_to(target)
    return lambda: target.read_bytes() == (outside / (p.name + ".orig")).read_bytes()


def dangling(p, outside):
    """A link to a path that does not exist; it must not be created."""
    target = outside / ("absent-" + p.name)
    p.unlink()
    p.symlink_to(target)
    return lambda: not os.path.lexists(target)


def fifo(p, outside):
    p.unlink()
    os.mkfifo(p)


REFUSE, SAME, EITHER, WARN = "refuse", "same", "refuse naming it, or the same answers", "warn"
STRICT = ["snapshot.json"] + TOPOLOGY
# What each file's deletion, truncation and bit flip must lead to. A bit flip
# in the two files appended to after compaction (payloads.bin and the vector
# file) is not looked for at opening: only their length is held against the
# manifest, as they are too large to checksum at every opening.
DAMAGE = {
    **{name: {delete: REFUSE, truncate: REFUSE, flip: REFUSE} for name in STRICT},
    "payloads.bin": {delete: REFUSE, truncate: REFUSE},
    "vectors_emb.bin": {delete: REFUSE, truncate: REFUSE},
    # The block checksums of payloads.bin, read by an object-store opening
    # only: held to its listed size here, to its CRC-32 there.
    "payloads.crc": {delete: REFUSE, truncate: REFUSE, flip: SAME},
    # Three copies, each with a checksum: a flipped copy is skipped.
    **{name: {delete: REFUSE, truncate: REFUSE, flip: SAME}
       for name in ["field_table.bin", "field_table.bin.1", "field_table.bin.2"]},
    # Derived indexes and cells: rebuilt.
    "gin.bin": {delete: SAME, truncate: SAME, flip: SAME},
    "cells.bin": {delete: SAME, truncate: SAME, flip: SAME},
    "search.bin": {delete: SAME, truncate: SAME, flip: SAME},
    # Without a manifest the directory opens unchecked, as before.
    "manifest.json": {delete: SAME, truncate: REFUSE, flip: EITHER},
    # A torn or damaged frame is cut off with a notice and kept in a side file.
    "wal.log": {delete: REFUSE, truncate: WARN, flip: WARN},
    "db.lock": {delete: SAME},
}


def copy_of(golden, tmp_path, label):
    d = tmp_path / label
    shutil.copytree(golden, d)
    return d


def test_every_file_of_the_directory_is_in_the_damage_table(golden):
    assert sorted(os.listdir(golden[0])) == sorted(DAMAGE)


@pytest.mark.parametrize("damage", [delete, truncate, flip, symlink, dangling], ids=lambda f: f.__name__)
def test_a_damaged_file_is_refused_by_name_or_answers_the_same(golden, tmp_path, capfd, damage):
    source, expected = golden
    outside = tmp_path / "outside"
    outside.mkdir()
    checked = 0
    for name, outcomes in DAMAGE.items():
        want = REFUSE if damage in (symlink, dangling) else outcomes.get(damage)
        if want is None:
            continue
        d = copy_of(source, tmp_path, f"{name}-{damage.__name__}")
        shutil.copyfile(d / name, outside / (name + ".orig"))
        untouched = damage(d / name, outside)
        label = f"{damage.__name__} {name}"
        capfd.readouterr()
        try:
            db = DB(str(d))
        except OSError as err:
            assert want in (REFUSE, EITHER), f"{label}: refused ({err})"
            text = str(err)
            assert name in text or (name == "manifest.json" and "manifest.json" in text), f"{label}: {text}"
        else:
            got = answers(db)
            db.close()
            if want == WARN:
                assert "corrupted frame" in capfd.readouterr().err, label
                assert any(n.startswith("wal.log.damaged-") for n in os.listdir(d)), label
            else:
                assert want in (SAME, EITHER), f"{label}: opened"
                assert got == expected, label
        if untouched is not None:
            assert untouched(), f"{label}: the link's target was changed"
        checked += 1
    assert checked >= 12


def test_a_flipped_byte_in_a_saved_index_that_still_loads_is_rebuilt(golden, tmp_path):
    # Flips in the first record of gin.bin (its field name and first
    # trigrams) leave a container that loads but answers otherwise: only the
    # manifest's checksum tells it apart.
    d = copy_of(golden[0], tmp_path, "gin-flips")
    query = "SELECT _key FROM docs WHERE title LIKE '%apple%' ORDER BY _key"
    db = DB(str(d))
    want = [h.payload for h in db.query(query)]
    db.close()
    assert len(want) == 4
    original = (d / "gin.bin").read_bytes()
    for at in range(12, 76):
        damaged = bytearray(original)
        damaged[at] ^= 0x10
        (d / "gin.bin").write_bytes(bytes(damaged))
        db = DB(str(d))
        assert [h.payload for h in db.query(query)] == want, at
        db.close()
        (d / "gin.bin").write_bytes(original)


FIFO_CHILD = """
import json, sys
from velkora import DB
out = {}
for d in sys.argv[1:]:
    try:
        DB(d).close()
        out[d] = None
    except OSError as e:
        out[d] = str(e)
print(json.dumps(out))
"""


def test_a_fifo_in_place_of_any_file_is_refused_without_blocking(golden, tmp_path):
    source, _ = golden
    dirs = {}
    for name in DAMAGE:
        d = copy_of(source, tmp_path, f"fifo-{name}")
        fifo(d / name, None)
        dirs[str(d)] = name
    # A child process, so that an opening that blocks fails the test instead
    # of hanging it.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", FIFO_CHILD, *dirs], capture_output=True, text=True, timeout=120,
                          env=env)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    for d, name in dirs.items():
        assert results[d] is not None, f"a FIFO as {name} was opened"
        assert f"{name} is not a regular file" in results[d], results[d]


def manifest_of(path):
    return json.loads((path / "manifest.json").read_bytes())


def test_compaction_lists_every_file_it_writes_in_the_manifest(tmp_path):
    d = tmp_path / "db"
    t0 = int(time.time())
    build(d, after_compaction=False)
    t1 = int(time.time())
    m = manifest_of(d)
    assert list(m) == ["version", "generation", "segments", "created_unix", "identity", "salt"]
    assert (m["version"], m["generation"]) == (1, 1)
    assert t0 <= m["created_unix"] <= t1
    listed = {s["name"]: (s["size"], s["crc32"]) for s in m["segments"]}
    assert len(listed) == len(m["segments"])
    files = {n: (d / n).read_bytes() for n in os.listdir(d) if n not in UNLISTED}
    # A file that ends with the CRC-32 of its other bytes is listed with
    # that, which tells it from others (its own CRC-32 whole is a constant).
    assert listed == {n: (len(b), zlib.crc32(b[:-4]) if zlib.crc32(b) == 0x2144df1c else zlib.crc32(b))
                      for n, b in files.items()}
    distinct = {n: crc for n, (_, crc) in listed.items() if not n.startswith("field_table.bin.")}
    assert len(set(distinct.values())) == len(distinct)
    assert {"payloads.bin", "vectors_emb.bin", "gin.bin", "search.bin", "snapshot.json"} <= set(listed)

    # Writes after the compaction grow the appended files and save the text
    # indexes again: the directory keeps opening, and the next compaction
    # numbers the next generation.
    db = DB(str(d))
    db.put("docs/new", json.dumps({"_collection": "docs", "title": "apple tart"}))
    db.execute("INSERT INTO items (_key, emb) VALUES ('i99', [9.5, 9.25, 1])")
    expected = answers(db)
    db.close()
    for _ in range(2):
        db = DB(str(d))
        assert answers(db) == expected
        db.close()
    assert (d / "payloads.bin").stat().st_size > listed["payloads.bin"][0]
    db = DB(str(d))
    db.compact()
    db.close()
    assert manifest_of(d)["generation"] == 2
    db = DB(str(d))
    assert answers(db) == expected
    db.close()


def test_compacted_cells_file_is_tagged_and_summed_whole(tmp_path):
    """cells.bin, of several MiB: its head names the directory, the
    generation and the checksums nodes.bin and collections.bin are listed
    with, its last four bytes sum the bytes before them, and reopening
    answers as before; again after writes and a second compaction."""
    d = tmp_path / "db"
    db = DB(str(d))
    for coll in ["a", "b"]:
        for start in range(0, 60000, 10000):
            db.execute(f"INSERT INTO {coll} (_key, n, s) VALUES " +
                       ", ".join(f"('k{x}', {x % 97}, 'v{x % 5}')" for x in range(start, start + 10000)))
    queries = ["SELECT COUNT(*) AS c FROM a WHERE n > 50", "SELECT COUNT(*) AS c FROM b WHERE s = 'v3'"]
    for generation in (1, 2):
        expected = [db.query(q)[0].payload for q in queries]
        db.compact()
        db.close()
        m = manifest_of(d)
        assert m["generation"] == generation
        listed = {s["name"]: s["crc32"] for s in m["segments"]}
        cells = (d / "cells.bin").read_bytes()
        assert len(cells) > 3 << 20 and listed["cells.bin"] == zlib.crc32(cells[:-4])
        tag = (f"{m['identity']}:g{generation}:{listed['nodes.bin']:08x}:{listed['collections.bin']:08x}"
               f":s{m['salt']}").encode()
        assert cells[:8] == b"VLCELLS1" and cells[16:20] == len(tag).to_bytes(4, "little") and cells[20:20 + len(tag)] == tag
        assert cells[-4:] == zlib.crc32(cells[:-4]).to_bytes(4, "little")
        db = DB(str(d))
        assert [db.query(q)[0].payload for q in queries] == expected
        db.execute("UPDATE a SET n = 1000 WHERE n = 3")
    db.close()


def test_a_directory_without_a_manifest_opens_as_before(golden, tmp_path):
    source, expected = golden
    d = copy_of(source, tmp_path, "plain")
    (d / "manifest.json").unlink()
    db = DB(str(d))
    assert answers(db) == expected
    # Without a manifest nothing says a log belongs to the compaction.
    db.close()
    (d / "wal.log").unlink()
    db = DB(str(d))
    assert db.node_count() == expected[2]
    db.close()


# Without a manifest the files are held to the list the snapshot carries.
# (A missing snapshot.json is a valid directory of its own.)
PLAIN_DAMAGE = {
    delete: {"nodes.bin": REFUSE, "adj_fwd.bin": REFUSE, "adj_rev.bin": REFUSE, "idx.bin": REFUSE,
             "slugs.bin": REFUSE, "dict.bin": REFUSE, "spatial.bin": REFUSE, "collections.bin": REFUSE,
             "edgemeta.bin": REFUSE, "payloads.bin": REFUSE},
    truncate: {"snapshot.json": REFUSE, "nodes.bin": REFUSE, "adj_fwd.bin": REFUSE, "adj_rev.bin": REFUSE,
               "idx.bin": REFUSE, "slugs.bin": REFUSE, "dict.bin": REFUSE, "spatial.bin": REFUSE,
               "edgemeta.bin": REFUSE, "collections.bin": REFUSE, "payloads.bin": REFUSE},
}


@pytest.mark.parametrize("damage", [delete, truncate], ids=lambda f: f.__name__)
def test_without_a_manifest_damaged_files_are_still_refused(golden, tmp_path, damage):
    source, expected = golden
    for name, want in PLAIN_DAMAGE[damage].items():
        d = copy_of(source, tmp_path, f"plain-{name}-{damage.__name__}")
        (d / "manifest.json").unlink()
        damage(d / name, None)
        label = f"{damage.__name__} {name}"
        try:
            db = DB(str(d))
        except OSError as err:
            assert want == REFUSE, f"{label}: {err}"
            assert name in str(err), f"{label}: {err}"
            continue
        got = answers(db)
        db.close()
        assert want == SAME, f"{label}: opened"
        assert got == expected, label


@pytest.mark.parametrize("how", ["deleted", "cut"])
def test_payload_file_shorter_than_the_nodes_need_never_serves_other_bytes(tmp_path, how):
    d = tmp_path / "db"
    db = DB(str(d))
    for i in range(1, 4):
        db.put(f"k/{i}", json.dumps({"n": i}))
    db.compact()
    db.close()
    (d / "manifest.json").unlink()
    payloads = d / "payloads.bin"
    if how == "deleted":
        payloads.unlink()
    else:
        payloads.write_bytes(payloads.read_bytes()[:-1])
    for _ in range(2):
        with pytest.raises(OSError) as err:
            DB(str(d))
        assert str(payloads) in str(err.value)
    assert payloads.exists() == (how == "cut")


def test_a_missing_log_of_a_compacted_directory_is_refused_and_not_recreated(golden, tmp_path):
    d = copy_of(golden[0], tmp_path, "nolog")
    (d / "wal.log").unlink()
    with pytest.raises(OSError) as err:
        DB(str(d))
    assert f"{d / 'wal.log'} is missing" in str(err.value)
    assert not (d / "wal.log").exists()
    (d / "wal.log").write_bytes(b"VLWB")
    with pytest.raises(OSError, match="shorter than the header"):
        DB(str(d))


@pytest.mark.parametrize("name", ["db.lock", "payloads.bin", "wal.log"])
def test_a_new_directory_never_writes_through_a_link(tmp_path, name):
    d = tmp_path / "db"
    d.mkdir()
    outside = tmp_path / "precious"
    outside.write_bytes(b"keep me")
    (d / name).symlink_to(outside)
    with pytest.raises(OSError, match=f"{d / name} is a symbolic link"):
        DB(str(d))
    assert outside.read_bytes() == b"keep me"


def test_compaction_replaces_links_left_in_place_of_its_temporary_files(golden, tmp_path):
    d = copy_of(golden[0], tmp_path, "tmp-links")
    outside = tmp_path / "outside"
    outside.mkdir()
    names = ["payloads.bin.tmp", "snapshot.json.tmp", "nodes.bin.tmp", "manifest.json.tmp", "gin.bin.tmp",
             "field_table.bin.tmp", "vectors_emb.bin.tmp", "wal.log.tmp"]
    db = DB(str(d))
    expected = answers(db)
    for n in names:
        (outside / n).write_bytes(b"keep me")
        (d / n).symlink_to(outside / n)
        (d / ("dangling-" + n)).symlink_to(outside / ("absent-" + n))
    db.compact()
    db.close()
    for n in names:
        assert (outside / n).read_bytes() == b"keep me", n
        assert not (outside / ("absent-" + n)).exists()
    db = DB(str(d))
    assert answers(db) == expected
    db.close()


def test_a_compacted_directory_uploaded_as_it_is_opens_from_an_object_store(golden, tmp_path):
    boto3 = pytest.importorskip("boto3")
    pytest.importorskip("moto.server")
    from moto_server import REGION, running_server

    source, _ = golden
    d = copy_of(source, tmp_path, "upload")
    with running_server() as (endpoint, setup, key):
        s3 = boto3.client("s3", **setup)
        s3.create_bucket(Bucket="uploaded-db")
        for name in os.listdir(d):
            s3.put_object(Bucket="uploaded-db", Key=f"db/{name}", Body=(d / name).read_bytes())
        db = DB.open_s3("s3://uploaded-db/db", key["AccessKeyId"], key["SecretAccessKey"], REGION, 1 << 20,
                        endpoint=endpoint, allow_http=True)
        got = answers(db)
        db.close()
    # The edge written after the compaction is only in the log, which is not
    # uploaded: everything else answers alike.
    local = DB(str(d))
    local.unlink("users/c", "users/a", "rates")
    assert got == answers(local)
    local.close()
