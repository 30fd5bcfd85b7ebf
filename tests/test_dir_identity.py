"""Every file of a directory names the directory and generation it belongs
to. A file put back from an earlier generation, from a twin directory with
the same documents or from another directory is refused with an error
naming it, or (a derived file) built again: no answer ever comes from it,
locally or from an object store. Opening an unchanged directory writes no
file."""
import json
import os
import shutil

import pytest

from velkora import DB

QUERIES = [
    "SELECT * FROM docs ORDER BY _key",
    "SELECT _key FROM docs WHERE title LIKE '%zebra%' ORDER BY _key",
    "SELECT _key FROM docs WHERE SEARCH('zebra') ORDER BY _key",
    "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [1.5, 0.5, 1], 4)",
    "SELECT a._key AS a, r.w AS w, b._key AS b FROM MATCH (a:docs)-[r:next]->(b) ORDER BY a._key",
]
ANIMALS = ["zebra", "lion", "zebra crossing", "tiger", "okapi", "zebrafish"]


def put_docs(db, tag, count, first=0):
    rows = [f"('{tag}{i:03d}', '{ANIMALS[i % len(ANIMALS)]} {tag}', {i}, [{i % 4}.5, {(i % 3) * 0.5}, 1])"
            for i in range(first, first + count)]
    db.execute("INSERT INTO docs (_key, title, n, emb) VALUES " + ", ".join(rows))


def link_docs(db, tag, first, count):
    for i in range(first, first + count - 1):
        db.link_meta(f"docs/{tag}{i:03d}", f"docs/{tag}{i + 1:03d}", "next", json.dumps({"w": i}))


def history(path, tag, earlier=None):
    """A directory compacted twice with writes after each compaction; with
    `earlier`, a copy of it as it stood after the first."""
    db = DB(str(path))
    db.execute("CREATE INDEX ON docs USING gin (title)")
    db.execute("CREATE INDEX ON docs USING search (title)")
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    put_docs(db, tag, 40)
    link_docs(db, tag, 0, 10)
    db.compact()
    put_docs(db, tag, 5, first=40)
    db.close()
    if earlier is not None:
        shutil.copytree(path, earlier)
    db = DB(str(path))
    db.remove(f"docs/{tag}003")
    put_docs(db, tag, 10, first=45)
    db.compact()
    put_docs(db, tag, 6, first=55)
    link_docs(db, tag, 50, 8)
    db.close()
    # The opening after the writes saves the text indexes marked with the log.
    db = DB(str(path))
    db.close()


def answers(db, keys):
    return [[h.payload for h in db.query(q)] for q in QUERIES], [db.get(k) for k in keys]


@pytest.fixture(scope="module")
def family(tmp_path_factory):
    root = tmp_path_factory.mktemp("family")
    own, earlier, twin, other = root / "own", root / "earlier", root / "twin", root / "other"
    history(own, "a", earlier=earlier)
    history(twin, "a")
    history(other, "b")
    keys = [f"docs/a{i:03d}" for i in range(61)]
    db = DB(str(own))
    expected = answers(db, keys)
    db.close()
    assert expected[0][1] and expected[0][2] and expected[0][4]
    return root, {"earlier": earlier, "twin": twin, "other": other}, keys, expected


SWAPPED = ["wal.log", "manifest.json", "snapshot.json", "payloads.bin", "payloads.crc", "field_table.bin",
           "field_table.bin.1", "field_table.bin.2", "vectors_emb.bin", "gin.bin", "search.bin", "nodes.bin",
           "slugs.bin", "adj_fwd.bin", "edgemeta.bin", "collections.bin"]
# Derived files: a foreign one is built again, never refused.
DERIVED = {"gin.bin", "search.bin"}


def swapped_copy(root, source, name, label):
    d = root / "swaps" / label
    shutil.rmtree(d, ignore_errors=True)
    shutil.copytree(root / "own", d)
    shutil.copyfile(source / name, d / name)
    return d


def test_the_directory_lists_every_swapped_file(family):
    root, sources, _, _ = family
    for d in [root / "own", sources["twin"], sources["other"]]:
        assert set(SWAPPED) <= set(os.listdir(d)), d


@pytest.mark.parametrize("name", SWAPPED)
def test_a_file_put_back_from_elsewhere_is_refused_or_not_used(family, name):
    root, sources, keys, expected = family
    for label, source in sources.items():
        if not (source / name).exists():
            continue
        d = swapped_copy(root, source, name, f"{name}-{label}")
        if (d / name).read_bytes() == (root / "own" / name).read_bytes():
            continue
        for attempt in range(2):  # derived files rebuilt at the first opening are used at the second
            try:
                db = DB(str(d))
            except OSError as e:
                print(name, label, "refused:", e)
                assert name not in DERIVED, (label, str(e))
                assert name in str(e), (label, str(e))
                break
            try:
                assert answers(db, keys) == expected, (label, attempt)
            finally:
                db.close()


def test_the_generation_rises_with_each_compaction_and_stamps_every_stored_file(family):
    root, _, _, _ = family
    m = json.loads((root / "own" / "manifest.json").read_bytes())
    assert m["generation"] == 2 and len(m["identity"]) == 32
    stamped = {s["name"]: s.get("generation") for s in m["segments"]}
    for name in ["payloads.bin", "snapshot.json", "field_table.bin", "gin.bin", "search.bin"]:
        assert stamped[name] == 2, name
    other = json.loads((root / "other" / "manifest.json").read_bytes())
    earlier = json.loads((root / "earlier" / "manifest.json").read_bytes())
    assert other["identity"] != m["identity"]
    assert (earlier["identity"], earlier["generation"]) == (m["identity"], 1)
    # Each generation has a salt of its own, which every stamp carries.
    assert len(m["salt"]) == 16 and earlier["salt"] != m["salt"]
    assert {s.get("salt") for s in m["segments"] if s.get("generation") == 2} == {m["salt"]}
    identity = bytes.fromhex(m["identity"])
    stamp = identity + (2).to_bytes(8, "little") + int(m["salt"], 16).to_bytes(8, "little")
    assert (root / "own" / "payloads.bin").read_bytes()[:40] == b"VLPAYID2" + stamp
    log = (root / "own" / "wal.log").read_bytes()
    assert log[:8] == b"VLWB\x01\x00\x00\x00"
    assert log[12:16] == (33).to_bytes(4, "little") and log[16:49] == b"\xfe" + stamp


def file_states(d):
    return {n: ((d / n).read_bytes(), os.stat(d / n).st_mtime_ns) for n in sorted(os.listdir(d))}


@pytest.mark.parametrize("compacted", [False, True])
def test_opening_an_unchanged_directory_writes_no_file(tmp_path, compacted):
    d = tmp_path / "db"
    db = DB(str(d))
    db.execute("CREATE INDEX ON docs USING gin (title)")
    db.execute("CREATE INDEX ON docs USING search (title)")
    put_docs(db, "a", 20)
    link_docs(db, "a", 0, 10)
    if compacted:
        db.compact()
        put_docs(db, "a", 3, first=20)
        link_docs(db, "a", 18, 4)
    db.close()
    db = DB(str(d))  # saves the text indexes the writes changed
    db.close()
    before = file_states(d)
    assert "edge_meta.bin" not in before
    for _ in range(2):
        db = DB(str(d))
        assert len(db.query("SELECT _key FROM docs WHERE title LIKE '%zebra%'")) > 0
        db.close()
        assert file_states(d) == before


def test_edge_metadata_written_after_opening_leaves_no_file(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        put_docs(db, "a", 4)
        link_docs(db, "a", 0, 4)
        names = set(os.listdir(d))
        assert "edge_meta.bin" not in names
    with DB(str(d)) as db:
        rows = db.query("SELECT r.w AS w FROM MATCH (a:docs)-[r:next]->(b) ORDER BY r.w")
        assert [json.loads(h.payload) for h in rows] == [{"w": 0}, {"w": 1}, {"w": 2}]


def test_a_log_of_the_same_directory_from_before_a_compaction_is_refused(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("k/a", json.dumps({"v": "old"}))
        db.put("k/b", json.dumps({"v": "b"}))
        db.remove("k/b")
    kept = (d / "wal.log").read_bytes()
    with DB(str(d)) as db:
        db.compact()
        db.put("k/a", json.dumps({"v": "new"}))
        db.put("k/b", json.dumps({"v": "back"}))
        db.compact()
    (d / "wal.log").write_bytes(kept)
    with pytest.raises(OSError, match=r"wal\.log belongs to directory [0-9a-f]{32} generation 0 \(salt [0-9a-f]{16}\), "
                                      r"but manifest\.json to directory [0-9a-f]{32} generation 2 \(salt [0-9a-f]{16}\)"):
        DB(str(d))


def open_remote(server, prefix):
    return DB.open_s3(f"s3://bkt/{prefix}", "AKIAIDENTITYTEST0001", "identity/secret", "us-east-1", 1 << 20,
                      endpoint=server.endpoint, allow_http=True)


def upload(server, prefix, files):
    for name, body in files.items():
        server.put(f"/bkt/{prefix}/{name}", body)


REMOTE_SWAPPED = [n for n in SWAPPED if n != "wal.log"]
TOPOLOGY = {"nodes.bin", "slugs.bin", "adj_fwd.bin", "edgemeta.bin", "collections.bin"}


def uploaded(d):
    """The objects a producer uploads of directory d: its files as its last
    compaction wrote them (the appended ones cut to their listed size)."""
    from moto_server import database_files

    files = database_files(d)
    for seg in json.loads(files["manifest.json"])["segments"]:
        files[seg["name"]] = files[seg["name"]][:seg["size"]]
    return files


def test_an_object_put_back_from_elsewhere_is_refused_or_not_used(family):
    """The same swaps on an object store, with the directory's own manifest
    and with a manifest a producer wrote (no identity): a refusal, or the
    answers of the compacted state."""
    from hostile_server import running_server
    from moto_server import manifest_bytes

    root, sources, keys, _ = family
    own = uploaded(root / "own")
    others = {label: uploaded(source) for label, source in sources.items()}
    with running_server({}) as server:
        upload(server, "own", own)
        db = open_remote(server, "own")
        expected = answers(db, keys)
        db.close()
        assert expected[1][0] is not None
        case = 0
        for name in REMOTE_SWAPPED:
            for label, source in sources.items():
                if others[label].get(name, own[name]) == own[name]:
                    continue
                files = dict(own, **{name: others[label][name]})
                for manifest in ["own", "producer"]:
                    if manifest == "producer":
                        # The topology files carry no stamp: the snapshot's
                        # list of files ties them (by CRC-32).
                        if name == "manifest.json":
                            continue
                        files = dict(files, **{"manifest.json": manifest_bytes(
                            {n: b for n, b in files.items() if n != "manifest.json"})})
                    case += 1
                    upload(server, f"c{case}", files)
                    try:
                        db = open_remote(server, f"c{case}")
                    except OSError as e:
                        # A foreign manifest is the measure: the objects held
                        # against it are named.
                        if (manifest == "own" and name != "manifest.json") or name in TOPOLOGY:
                            assert name in str(e), (name, label, manifest, str(e))
                        continue
                    try:
                        assert answers(db, keys) == expected, (name, label, manifest)
                    except OSError as e:  # a read the opening did not make
                        assert "payloads.bin" in str(e), (name, label, manifest, str(e))
                    finally:
                        db.close()
        assert case > 40


def reads(db, keys):
    return ({k: json.loads(db.get(k)) for k in keys},
            [json.loads(h.payload) for h in db.query("SELECT * FROM docs ORDER BY _key")])


def test_documents_whose_id_names_another_node_read_alike_everywhere(tmp_path):
    from hostile_server import running_server
    from moto_server import database_files, manifest_bytes

    d = tmp_path / "db"
    docs = {"docs/a": {"_id": "docs/b"}, "docs/b": {"_id": "docs/a"}, "docs/c": {"_id": 7},
            "docs/d": {"_id": "nowhere", "_key": "x"}, "docs/e": {}}
    with DB(str(d)) as db:
        for i, (k, v) in enumerate(docs.items()):
            db.put(k, json.dumps({"_collection": "docs", "v": i, **v}))
        expected = reads(db, docs)
        db.compact()
    assert expected[0]["docs/a"]["_id"] == "docs/b"
    with DB(str(d)) as db:
        assert reads(db, docs) == expected
    files = database_files(d)
    without_sums = {n: b for n, b in files.items() if n not in ("payloads.crc", "manifest.json")}
    with running_server({}) as server:
        upload(server, "sums", files)
        upload(server, "nosums", dict(without_sums, **{"manifest.json": manifest_bytes(without_sums)}))
        for prefix in ["sums", "nosums"]:
            db = open_remote(server, prefix)
            got = reads(db, docs)
            db.close()
            assert got == expected, prefix


# Files of a compacted directory whose answers come from the files alone.
DERIVED_TOO = {"gin.bin", "search.bin", "cells.bin"}


@pytest.mark.parametrize("upkeeps", [1, 2])
def test_two_copies_of_one_backup_written_apart_never_take_each_others_files(tmp_path, upkeeps):
    """X and Y are restored from one backup, written on apart and compacted
    the same number of times: their generations have the same numbers.
    Each file of Y put into X is refused naming it, or (a derived file)
    built again: X answers as itself."""
    backup = tmp_path / "backup"
    db = DB(str(backup))
    db.execute("CREATE INDEX ON docs USING gin (title)")
    db.execute("CREATE INDEX ON docs USING search (title)")
    put_docs(db, "a", 30)
    db.compact()
    db.close()
    copies = {}
    for tag in ["x", "y"]:
        d = tmp_path / tag
        shutil.copytree(backup, d)
        db = DB(str(d))
        for round in range(upkeeps):
            put_docs(db, tag, 12, first=round * 12)
            db.execute(f"UPDATE docs SET title = 'zebra {tag}{round}' WHERE n < 3")
            db.compact()
        db.execute(f"UPDATE docs SET title = 'okapi {tag}' WHERE n = 5")
        copies[tag] = answers(db, [f"docs/{t}{i:03d}" for t in "axy" for i in range(30)])
        db.close()
    assert copies["x"] != copies["y"]
    mx, my = (json.loads((tmp_path / t / "manifest.json").read_bytes()) for t in "xy")
    assert (mx["identity"], mx["generation"]) == (my["identity"], my["generation"]) and mx["salt"] != my["salt"]
    keys = [f"docs/{t}{i:03d}" for t in "axy" for i in range(30)]
    for name in sorted(os.listdir(tmp_path / "y")):
        if name == "db.lock" or (tmp_path / "y" / name).read_bytes() == (tmp_path / "x" / name).read_bytes():
            continue
        d = tmp_path / f"x-with-{name}"
        shutil.copytree(tmp_path / "x", d)
        shutil.copyfile(tmp_path / "y" / name, d / name)
        try:
            db = DB(str(d))
        except OSError as e:
            assert name not in DERIVED_TOO and name in str(e), (name, str(e))
            continue
        try:
            assert answers(db, keys) == copies["x"], name
        finally:
            db.close()
