"""A database opened from a broken or hostile S3-like server on loopback
(tests/hostile_server.py): a payload that cannot be read raises IOError from
the call that needed it, credentials never reach an exception, standard
error or a cache file, sizes that cannot be right are refused without
holding more than the listed size, and the cache budget bounds memory with
a cache directory too; entries of the cache folder that are no block files
never hang a read."""
import json
import os
import random
import re
import time

import pytest

from hostile_server import running_server
from moto_server import database_files, manifest_bytes

from velkora import DB

KEY_ID = "AKIAHOSTILETESTKEY01"
SECRET = "hostile/Secret+Key0123456789abcdefghijkl"
PREFIX = "/bkt/db/"
USERS = 300
QUERIES = [
    "SELECT COUNT(*) FROM users WHERE age < 100",
    "SELECT * FROM users ORDER BY _key",
    "SELECT _key FROM users WHERE BM25(bio, 'alpha') > 0 ORDER BY _key",
]


def open_remote(server, budget=0, **kw):
    return DB.open_s3("s3://bkt/db", KEY_ID, SECRET, "us-east-1", budget, endpoint=server.endpoint, allow_http=True,
                      **kw)


def objects(files, manifest=None):
    found = {PREFIX + name: body for name, body in files.items()}
    found[PREFIX + "manifest.json"] = manifest if manifest is not None else manifest_bytes(files)
    return found


def answers(db):
    return [[h.payload for h in db.query(q)] for q in QUERIES], db.get("users/u1")


@pytest.fixture(scope="module")
def layout(tmp_path_factory):
    """A compacted database of a few payload blocks, with its answers."""
    path = tmp_path_factory.mktemp("hostile") / "db"
    rng = random.Random(5)
    db = DB(str(path))
    db.execute("CREATE INDEX ON users USING bm25 (bio)")
    for i in range(USERS):
        bio = " ".join(rng.choice(["alpha", "beta", "gamma", "delta"]) + str(rng.randrange(999)) for _ in range(60))
        db.put(f"users/u{i}", json.dumps({"_collection": "users", "age": rng.randrange(100), "bio": bio}))
    db.compact()
    expected = answers(db)
    db.close()
    files = database_files(path)
    assert len(files["payloads.bin"]) > 2 * 65536
    return files, expected


def test_failed_payload_reads_raise_from_the_call_that_needed_them(layout):
    files, expected = layout
    cases = [
        ("ignore_range", r"HTTP status 200 where 206 was expected"),
        ("short_range", r"range of \d+ bytes answered with 100"),
        ("cut_off", r"Transferred a partial file"),
        ("refuse_ranges", r"HTTP status 403 \(AccessDenied\)"),
        # Well framed, but not the file's bytes: the block checksums tell.
        ("alter", r"CRC-32 [0-9a-f]{8} where payloads\.crc lists [0-9a-f]{8}; the bytes are not the file's"),
        ("no_range", r"the answer has no Content-Range"),
    ]
    calls = [
        # A member the saved cells do not hold (its strings are mostly distinct).
        ("count", lambda db: db.query("SELECT COUNT(*) FROM users WHERE bio LIKE '%alpha1%'")),
        ("rows", lambda db: db.query(QUERIES[1])),
        # Every block but the newest must be fetched again: some key is elsewhere.
        ("get", lambda db: [db.get(f"users/u{i}") for i in range(USERS)]),
    ]
    with running_server(objects(files)) as server:
        for mode, cause in cases:
            server.set_mode()
            db = open_remote(server)
            server.set_mode(mode)
            for label, call in calls:
                with pytest.raises(OSError, match=r"^reading payloads\.bin \(block \d+, bytes \d+-\d+\): " + cause):
                    call(db)
            # What needs no payload still answers: a count over the cells
            # the compaction saved among it.
            assert db.contains("users/u1") and db.node_count() == USERS, mode
            assert [h.payload for h in db.query(QUERIES[0])] == expected[0][0], mode
            server.set_mode()
            assert answers(db) == expected, mode
            db.close()
            # Indexes built from the payloads at opening would be wrong.
            server.set_mode(mode)
            with pytest.raises(OSError, match=r"^reading payloads\.bin \(block \d+, bytes \d+-\d+\): " + cause):
                open_remote(server)


def test_directory_compacted_without_block_checksums_opens_as_before(layout):
    files, expected = layout
    older = {name: body for name, body in files.items() if name != "payloads.crc"}
    with running_server(objects(older)) as server:
        db = open_remote(server)
        assert answers(db) == expected
        db.close()
        # What the answer's framing shows is still checked.
        db = open_remote(server)
        server.set_mode("no_range")
        with pytest.raises(OSError, match=r"^reading payloads\.bin \(block \d+, bytes \d+-\d+\): the answer has no "):
            db.get("users/u1")
        db.close()
    # A checksum file that is listed must be read, and must cover the
    # listed payloads.bin.
    for label, listed, message in [
        ("missing", files, r"^fetching payloads\.crc: "),
        ("another length", dict(files, **{"payloads.crc": files["payloads.crc"][:-8]}), r"^reading payloads\.crc: "),
    ]:
        present = {n: b for n, b in files.items() if n != "payloads.crc" or label != "missing"}
        with running_server(objects(present, manifest_bytes(listed))) as server:
            with pytest.raises(OSError, match=message):
                open_remote(server)


def damage_flip(blocks, _):
    data = bytearray(blocks[0].read_bytes())
    data[len(data) // 2] ^= 0x10
    blocks[0].write_bytes(bytes(data))


def damage_swap(blocks, _):
    first, second = blocks[0].read_bytes(), blocks[1].read_bytes()
    blocks[0].write_bytes(second)
    blocks[1].write_bytes(first)


def damage_truncate(blocks, _):
    blocks[0].write_bytes(blocks[0].read_bytes()[:1000])


def damage_foreign(blocks, foreign):
    # A block file of another database, given this one's block number: its
    # head and bytes agree, only the identity is not this database's.
    data = bytearray(foreign)
    data[16:24] = int(blocks[0].stem).to_bytes(8, "little")
    blocks[0].write_bytes(bytes(data))


def blob_database(path, seed):
    """A compacted database of about eight payload blocks."""
    rng = random.Random(seed)
    db = DB(str(path))
    for i in range(250):
        db.put(f"blobs/b{i}", json.dumps({"_collection": "blobs", "n": i, "blob": rng.randbytes(1000).hex()}))
    db.compact()
    return db


def test_damaged_cache_files_are_fetched_again(tmp_path):
    """Cache files damaged between two openings: every answer is the local
    copy's, and the damaged file is replaced by a good one."""
    local = blob_database(tmp_path / "local", 1)
    keys = [f"blobs/b{i}" for i in range(250)]
    expected = [h.payload for h in local.query("SELECT * FROM blobs ORDER BY n")], [local.get(k) for k in keys]
    local.close()
    files = database_files(tmp_path / "local")
    blob_database(tmp_path / "other", 2).close()
    other = {"/bkt/other/" + n: b for n, b in database_files(tmp_path / "other").items()}
    other["/bkt/other/manifest.json"] = manifest_bytes(database_files(tmp_path / "other"))
    # Three blocks in memory, three block files.
    budget = 3 * 65568

    def read_all(db):
        return [h.payload for h in db.query("SELECT * FROM blobs ORDER BY n")], [db.get(k) for k in keys]

    with running_server(dict(objects(files), **other)) as server:
        db = DB.open_s3("s3://bkt/other", KEY_ID, SECRET, "us-east-1", budget, cache_dir=str(tmp_path / "foreign"),
                        endpoint=server.endpoint, allow_http=True)
        read_all(db)
        db.close()
        foreign = min((tmp_path / "foreign").rglob("*.blk"), key=lambda p: int(p.stem)).read_bytes()
        for damage in [damage_flip, damage_swap, damage_truncate, damage_foreign]:
            cache = tmp_path / damage.__name__
            db = open_remote(server, budget=budget, cache_dir=str(cache))
            assert read_all(db) == expected
            db.close()
            blocks = sorted(cache.rglob("*.blk"), key=lambda p: int(p.stem))
            assert len(blocks) >= 2
            damage(blocks, foreign)
            damaged = blocks[0].read_bytes()
            db = open_remote(server, budget=budget, cache_dir=str(cache))
            before = server.stats()["requests"]
            assert read_all(db) == expected, damage.__name__
            assert server.stats()["requests"] > before
            db.close()
            assert blocks[0].read_bytes() != damaged, damage.__name__


def test_credentials_never_leave_the_process(layout, tmp_path, capfd):
    files, expected = layout

    def no_credentials(text):
        assert KEY_ID not in text and SECRET not in text, text

    cache = tmp_path / "cache"
    with running_server(objects(files)) as server:
        # A CR or LF would inject a request header, a NUL cut the value short.
        for bad in ["\r\nX-Injected: 1", "\n", "a\0b"]:
            for arg in ["access_key_id", "secret_access_key", "region", "endpoint"]:
                kw = {"access_key_id": KEY_ID, "secret_access_key": SECRET, "region": "us-east-1",
                      "endpoint": server.endpoint}
                kw[arg] += bad
                with pytest.raises(ValueError, match=f"^{arg} must not contain CR, LF or NUL$"):
                    DB.open_s3("s3://bkt/db", cache_budget_bytes=0, allow_http=True, **kw)
        assert server.stats()["requests"] == 0

        # A server that echoes them in its error answers.
        for text in [KEY_ID, SECRET, f"{KEY_ID}{SECRET}"]:
            server.set_mode("echo", text=text)
            with pytest.raises(OSError) as err:
                open_remote(server)
            no_credentials(str(err.value))
            assert str(err.value).startswith("checking manifest: HTTP status 403"), str(err.value)

        server.set_mode()
        db = open_remote(server, budget=80_000, cache_dir=str(cache))
        server.set_mode("echo_ranges", text=KEY_ID)
        with pytest.raises(OSError) as err:
            db.query(QUERIES[1])
        assert str(err.value).endswith("HTTP status 403 (***)"), str(err.value)
        server.set_mode()
        assert answers(db) == expected
        db.close()

    # Data holding them is answered as stored, but never spilled to a file:
    # here every block holds them.
    path = tmp_path / "notes"
    db = DB(str(path))
    for i in range(100):
        db.put(f"notes/n{i}", json.dumps({"_collection": "notes", "text": f"{KEY_ID} {SECRET} " + "x" * 2000}))
    db.compact()
    db.close()
    notes = database_files(path)
    assert len(notes["payloads.bin"]) > 3 * 65536
    with running_server(objects(notes)) as server:
        db = open_remote(server, budget=80_000, cache_dir=str(tmp_path / "notes-cache"))
        for _ in range(2):
            assert all(KEY_ID in db.get(f"notes/n{i}") for i in range(100))
        db.close()
    assert list(cache.rglob("*.blk"))
    assert not list((tmp_path / "notes-cache").rglob("*.blk"))
    for f in [*cache.rglob("*"), *(tmp_path / "notes-cache").rglob("*")]:
        if f.is_file():
            no_credentials(f.read_bytes().decode("latin-1"))
    out, errs = capfd.readouterr()
    no_credentials(out + errs)


def manifest_with_size(files, name, size):
    listed = json.loads(manifest_bytes(files))
    for seg in listed["segments"]:
        if seg["name"] == name:
            seg["size"] = size
    return json.dumps(listed).encode()


def test_impossible_sizes_are_refused_without_holding_more(layout):
    files, _ = layout
    snap = PREFIX + "snapshot.json"
    cases = [
        ("listed past what an object holds", manifest_with_size(files, "snapshot.json", 2**64 - 1), {},
         "parsing manifest: snapshot.json is listed with 18446744073709551615 bytes, more than an object can hold "
         "(5 TiB)", 0),
        ("listed past the machine's memory", manifest_with_size(files, "snapshot.json", 4 << 40), {},
         "fetching snapshot.json: the manifest lists 4398046511104 bytes, more than this machine's memory (", 0),
        ("endless body", manifest_with_size(files, "snapshot.json", 1 << 20), {"mode": "endless", "path": snap},
         "reading snapshot.json: body longer than 1048576 bytes", 1 << 20),
        ("announced longer", None, {"mode": "announce", "path": snap, "length": 1 << 40},
         f"reading snapshot.json: body longer than {len(files['snapshot.json'])} bytes (1099511627776 announced)", 0),
        ("endless manifest", None, {"mode": "endless", "path": PREFIX + "manifest.json", "chunk": " "},
         "reading manifest: body longer than 67108864 bytes", 64 << 20),
    ]
    for label, manifest, mode, message, held in cases:
        with running_server(objects(files, manifest)) as server:
            server.set_mode(**mode)
            start = time.monotonic()
            with pytest.raises(OSError) as err:
                open_remote(server)
            assert str(err.value).startswith(message), (label, str(err.value))
            assert time.monotonic() - start < 20, label
            # The client stopped reading soon after the listed size: what
            # the kernel buffers is all the server got rid of beyond it.
            assert server.stats()["sent_endless"] <= held + (16 << 20), label


def vm_rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_cache_budget_bounds_memory_with_a_cache_directory(tmp_path):
    rng = random.Random(11)
    path = tmp_path / "big"
    db = DB(str(path))
    for i in range(256):
        blob = rng.randbytes(32_000).hex()
        db.put(f"blobs/b{i}", json.dumps({"_collection": "blobs", "n": i, "blob": blob}))
    db.compact()
    db.close()
    files = database_files(path)
    assert len(files["payloads.bin"]) > 16_000_000
    budget = 1 << 20
    with running_server(objects(files)) as server:
        for kw in [{"cache_dir": str(tmp_path / "cache")}, {}]:
            db = open_remote(server, budget=budget, **kw)
            before = vm_rss()
            for _ in range(2):
                assert all(len(db.get(f"blobs/b{i}")) > 64_000 for i in range(256))
            grown = vm_rss() - before
            db.close()
            assert grown < 8 << 20, (kw, grown)
    spilled = sum(f.stat().st_size for f in (tmp_path / "cache").rglob("*.blk"))
    assert 0 < spilled <= budget + 65536


RECORD_FAULT = (r"^reading payloads\.bin \(blocks? \d+(-\d+)?, bytes \d+-\d+\): the record of 'eq/k\d+' "
                r"(cannot be decoded|is not a JSON object|names no key|holds that of 'eq/k\d+'); "
                r"the bytes are not the file's$")


@pytest.fixture(scope="module")
def equal_records(tmp_path_factory):
    """A compacted database whose records all have one length, so that the
    bytes one record further on are another node's whole record; its files
    without payloads.crc (as an earlier build wrote them), that length and
    the documents."""
    path = tmp_path_factory.mktemp("equal") / "db"
    db = DB(str(path))
    for i in range(1000):
        db.put(f"eq/k{i:04d}", json.dumps({"_collection": "eq", "n": f"{i:04d}", "pad": "p" * 90}))
    db.compact()
    docs = {h.slug: h.payload for h in db.query("SELECT * FROM eq")}
    db.close()
    files = database_files(path, skip=("payloads.crc",))
    body = files["payloads.bin"]
    starts = sorted(body.index(key.encode()) for key in docs)
    gaps = {b - a for a, b in zip(starts, starts[1:])}
    assert len(gaps) == 1 and len(body) > 2 * 65536
    return files, gaps.pop(), docs


def test_without_block_checksums_no_wrong_record_is_answered(equal_records):
    """Without block checksums, bytes that are not the record asked for
    (another node's record, bytes from elsewhere, a changed byte) raise
    OSError naming payloads.bin, the block and the key, from get and from a
    query; nothing is answered as None or as text that is not JSON."""
    files, length, docs = equal_records
    keys = sorted(docs)
    with running_server(objects(files)) as server:
        db = open_remote(server)
        assert {k: db.get(k) for k in keys} == docs
        for mode, args in [("shift", {"shift": length}), ("shift", {"shift": 2 * length}), ("shift", {"shift": 7}),
                           ("shift", {"shift": length // 2}), ("alter", {"at": 100}), ("alter", {"at": 3})]:
            label = f"{mode} {args}"
            db.close()
            db = open_remote(server)
            server.set_mode(mode, **args)
            refused = 0
            for key in keys:
                try:
                    text = db.get(key)
                except OSError as e:
                    assert re.match(RECORD_FAULT, str(e)), (label, str(e))
                    refused += 1
                    continue
                # Answered: the node's own document, at most a changed byte
                # in one of its strings.
                assert text is not None, (label, key)
                assert json.loads(text)["_id"] == key, (label, key)
            if mode == "shift":
                # All but the records of the first block, which the opening
                # read (the head of payloads.bin) before the bytes changed.
                assert refused >= len(keys) - 65536 // length, label
            else:
                assert refused <= len(keys) // 10, label
            assert db.contains(keys[0]) and db.node_count() == len(keys)
            if mode == "shift":
                with pytest.raises(OSError, match=RECORD_FAULT):
                    db.query("SELECT * FROM eq")
                # Every row matches on the cells the compaction saved; its n
                # is read from the record.
                with pytest.raises(OSError, match=RECORD_FAULT):
                    db.query("SELECT n FROM eq WHERE pad = '" + "p" * 90 + "'")
            server.set_mode()
        db.close()


def test_cache_folder_entries_that_are_no_block_files_never_hang_a_read(tmp_path):
    """A FIFO as the identity file or as a block file, a directory or a link
    as a block file, other names and temporary files a write left: opening
    and reading neither hang nor serve them; the blocks are fetched again and
    the folder holds only what the cache writes."""
    local = blob_database(tmp_path / "local", 1)
    keys = [f"blobs/b{i}" for i in range(250)]
    expected = [local.get(k) for k in keys]
    local.close()
    files = database_files(tmp_path / "local")
    budget = 3 * 65568
    cache = tmp_path / "cache"

    def read_all(db):
        return [db.get(k) for k in keys]

    with running_server(objects(files)) as server:
        db = open_remote(server, budget=budget, cache_dir=str(cache))
        assert read_all(db) == expected
        db.close()
        [folder] = (cache / "payloads").iterdir()
        blocks = sorted(folder.glob("*.blk"), key=lambda p: int(p.stem))
        assert len(blocks) >= 3
        (folder / "object").unlink()
        os.mkfifo(folder / "object")
        blocks[0].unlink()
        os.mkfifo(blocks[0])
        blocks[1].unlink()
        (blocks[1] / "inner").mkdir(parents=True)
        blocks[2].unlink()
        os.mkfifo(tmp_path / "fifo")
        blocks[2].symlink_to(tmp_path / "fifo")
        for stray in ["007.blk", "+1.blk", "3.blk.tmp.Xy12Zw", "object.tmp.Ab34Cd", "notes"]:
            (folder / stray).write_bytes(b"x" * 100)

        db = open_remote(server, budget=budget, cache_dir=str(cache))
        names = {p.name for p in folder.iterdir()}
        assert "object" in names and (folder / "object").is_file()
        assert not names & {blocks[0].name, blocks[1].name, blocks[2].name, "007.blk", "+1.blk", "3.blk.tmp.Xy12Zw",
                            "object.tmp.Ab34Cd", "notes"}
        before = server.stats()["requests"]
        assert read_all(db) == expected
        assert server.stats()["requests"] > before
        # Replaced while the database is open: the get that needs it fetches again.
        spilled = sorted(folder.glob("*.blk"), key=lambda p: int(p.stem))
        assert spilled
        spilled[0].unlink()
        os.mkfifo(spilled[0])
        assert read_all(db) == expected
        db.close()
    assert all(p.is_file() and not p.is_symlink() for p in folder.iterdir())
    assert (tmp_path / "fifo").exists()


def test_text_records_swapped_without_block_checksums_are_refused(tmp_path):
    """Text records (documents with an integer kept as text stay text
    through a compaction) of equal length swapped in payloads.bin, without
    payloads.crc: each record names its key in its _id, and a read of
    another node's record raises naming payloads.bin instead of answering."""
    path = tmp_path / "db"
    db = DB(str(path))
    for i in range(6):
        db.put(f"tx/k{i}", json.dumps({"_collection": "tx", "n": f"{i:04d}", "big": 10**30 + i}))
    db.compact()
    texts = {f"tx/k{i}": db.get(f"tx/k{i}") for i in range(6)}
    db.close()
    files = database_files(path, skip=("payloads.crc",))
    body = bytearray(files["payloads.bin"])
    at = {k: body.index(t.encode()) for k, t in texts.items()}
    assert len({len(t) for t in texts.values()}) == 1
    for a, b in [("tx/k0", "tx/k1"), ("tx/k3", "tx/k4")]:
        body[at[a]:at[a] + len(texts[a])], body[at[b]:at[b] + len(texts[b])] = texts[b].encode(), texts[a].encode()
    with running_server(objects(dict(files, **{"payloads.bin": bytes(body)}))) as server:
        db = open_remote(server)
        try:
            for key in texts:
                if key in ("tx/k2", "tx/k5"):
                    assert db.get(key) == texts[key]
                    continue
                with pytest.raises(OSError, match=r"payloads\.bin .*the record of '" + key + "' holds that of"):
                    db.get(key)
            with pytest.raises(OSError, match=r"payloads\.bin"):
                db.query("SELECT n FROM tx ORDER BY n")
        finally:
            db.close()


def test_a_manifest_of_this_build_without_block_checksums_is_refused(tmp_path):
    """Every generation this build makes lists payloads.crc: its manifest
    listed without it (an upload that left it out, or a payloads.bin of a
    copy written apart put beside it) is refused naming the file, while a
    producer's manifest of the same objects opens."""
    path = tmp_path / "db"
    with DB(str(path)) as db:
        for i in range(6):
            db.put(f"tx/k{i}", json.dumps({"_collection": "tx", "n": i}))
        db.compact()
        expected = [h.payload for h in db.query("SELECT n FROM tx ORDER BY n")]
    files = database_files(path, skip=("payloads.crc",))
    own = json.loads(files.pop("manifest.json"))
    own["segments"] = [seg for seg in own["segments"] if seg["name"] != "payloads.crc"]
    assert own["salt"]
    with running_server(objects(files, json.dumps(own).encode())) as server:
        with pytest.raises(OSError, match=r"manifest\.json lists payloads\.bin without payloads\.crc"):
            open_remote(server)
    with running_server(objects(files)) as server:
        db = open_remote(server)
        try:
            assert [h.payload for h in db.query("SELECT n FROM tx ORDER BY n")] == expected
        finally:
            db.close()

