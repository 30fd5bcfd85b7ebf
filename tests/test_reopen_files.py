"""Opening takes the payload records that payloads.bin already holds for the
log's entries instead of writing them again. A reopened directory must answer
exactly as the same directory whose payload records are all rebuilt from the
log (payloads.bin removed, or cut back to its compacted part), hold the same
bytes in every file, and a reopen of an unchanged directory must write no
payload or log byte. Damaged logs and damaged payload files are opened alike."""
import json
import os
import shutil
import struct
import zlib

import pytest

from velkora import DB
from state_workload import Workload, answers


def history(path, seed, steps=50):
    """A directory whose log holds puts, removes, edges, bulk inserts,
    physical and logical UPDATEs, rewrites, committed, rolled back and
    failed statements."""
    db = DB(str(path))
    work = Workload(seed, [db])
    work.run(steps)
    db.execute("CREATE TABLE typed (n INTEGER)")
    db.execute("INSERT INTO typed (_key, n) VALUES ('a', 1), ('b', 2)")
    with pytest.raises(OSError):
        db.execute("INSERT INTO typed (_key, n) VALUES ('c', 3), ('d', 'not a number')")
    db.execute("BEGIN")
    db.execute("INSERT INTO typed (_key, n) VALUES ('e', 5)")
    db.execute("UPDATE c1 SET n = 9 WHERE n = 1")
    db.execute("COMMIT")
    db.execute("BEGIN")
    db.execute("INSERT INTO typed (_key, n) VALUES ('f', 6)")
    db.execute("ROLLBACK")
    db.execute("SET WAL_MODE = logical")
    db.execute("UPDATE c2 SET s = 'teal' WHERE n < 3")
    db.execute("SET WAL_MODE = physical")
    db.execute("ALTER TABLE typed RENAME COLUMN n TO m")
    work.run(steps // 2)
    return db, work


def contents(path):
    """Every file's bytes; copies of cut log tails by their contents only
    (their names carry the time)."""
    out, cut = {}, []
    for name in sorted(os.listdir(path)):
        if name == "db.lock":
            continue
        with open(os.path.join(path, name), "rb") as f:
            data = f.read()
        if ".damaged-" in name:
            cut.append(data)
        else:
            out[name] = data
    out["cut log tails"] = sorted(cut)
    return out


def written(path):
    """When the payload file and the log were last changed."""
    return {n: os.stat(os.path.join(path, n)).st_mtime_ns for n in ("payloads.bin", "wal.log")}


def reopened(path, work):
    db = DB(str(path))
    work.dbs = [db]
    out = answers(db, work)
    db.close()
    return out


def check_against_rebuilt(path, work, rebuild):
    """Opens `path` and a copy whose payload records are rebuilt from the
    log (`rebuild` prepares the copy): the same answers and the same files.
    A second opening of `path` changes nothing."""
    oracle = str(path) + ".oracle"
    shutil.copytree(path, oracle)
    rebuild(oracle)
    ours = reopened(path, work)
    assert ours == reopened(oracle, work)
    assert contents(path) == contents(oracle)
    before, stamps = contents(path), written(path)
    assert reopened(path, work) == ours
    assert contents(path) == before
    assert written(path) == stamps
    return ours


def remove_payloads(path):
    if os.path.exists(os.path.join(path, "payloads.bin")):
        os.remove(os.path.join(path, "payloads.bin"))


def frame(body):
    length = struct.pack("<I", len(body))
    return struct.pack("<I", zlib.crc32(length + body)) + length + body


def put_body(key, text):
    key, text = key.encode(), text.encode()
    return b"\x00" + struct.pack("<I", len(key)) + key + struct.pack("<I", len(text)) + text


def cut_file(name, keep):
    def damage(path):
        p = os.path.join(path, name)
        with open(p, "r+b") as f:
            f.truncate(keep(os.path.getsize(p)))
    return damage


def flip_byte(name, at):
    def damage(path):
        p = os.path.join(path, name)
        with open(p, "r+b") as f:
            f.seek(at(os.path.getsize(p)))
            b = f.read(1)
            f.seek(-1, 1)
            f.write(bytes([b[0] ^ 0x20]))
    return damage


def append_bytes(name, data):
    def damage(path):
        with open(os.path.join(path, name), "ab") as f:
            f.write(data)
    return damage


OPEN_TXN = frame(b"\x0b") + frame(put_body("c1/k1", '{"_collection":"c1","n":1}'))

DAMAGE = {
    "none": lambda path: None,
    "payloads cut in half": cut_file("payloads.bin", lambda n: n // 2),
    "payloads cut inside a record": cut_file("payloads.bin", lambda n: n - 7),
    "payloads byte flipped": flip_byte("payloads.bin", lambda n: n // 3),
    "payloads with bytes behind": append_bytes("payloads.bin", b'{"stray":1}garbage'),
    "payloads missing": remove_payloads,
    "log torn": cut_file("wal.log", lambda n: n - 3),
    "log frame damaged": flip_byte("wal.log", lambda n: n * 3 // 5),
    "log ends inside a transaction": append_bytes("wal.log", OPEN_TXN),
}


@pytest.mark.parametrize("damage", list(DAMAGE))
@pytest.mark.parametrize("seed", [1, 2])
def test_replayed_directory_matches_one_rebuilt_from_the_log(tmp_path, seed, damage):
    path = tmp_path / "db"
    db, work = history(path, seed)
    live = answers(db, work)
    db.close()
    DAMAGE[damage](str(path))
    ours = check_against_rebuilt(path, work, remove_payloads)
    if damage == "none" or damage.startswith("payloads"):
        assert ours == live


COMPACTED_DAMAGE = {
    "none": lambda path, base: None,
    "log's records cut": lambda path, base: cut_file("payloads.bin", lambda n: (n + base) // 2)(path),
    "log's records byte flipped": lambda path, base: flip_byte("payloads.bin", lambda n: (n + base) // 2)(path),
    "payloads with bytes behind": lambda path, base: append_bytes("payloads.bin", b"{}{}")(path),
    "log torn": lambda path, base: cut_file("wal.log", lambda n: n - 3)(path),
}


@pytest.mark.parametrize("damage", list(COMPACTED_DAMAGE))
def test_log_replayed_onto_a_compacted_directory(tmp_path, damage):
    path = tmp_path / "db"
    db, work = history(path, 3)
    db.compact()
    base = os.path.getsize(path / "payloads.bin")
    work.run(40)
    db.put("c1/k2", json.dumps({"_collection": "c1", "n": 4, "big": "x" * 5000}))
    live = answers(db, work)
    db.close()
    COMPACTED_DAMAGE[damage](str(path), base)
    # The copy keeps only the compacted records: every later one is written
    # by its replay.
    ours = check_against_rebuilt(path, work, cut_file("payloads.bin", lambda n: base))
    if damage != "log torn":
        assert ours == live
    # Reopening many times does not grow the file.
    size = os.path.getsize(path / "payloads.bin")
    for _ in range(2):
        DB(str(path)).close()
    assert os.path.getsize(path / "payloads.bin") == size


def test_bulk_logged_puts_reuse_their_records(tmp_path):
    """A log written by many puts (as a bulk load writes it) is taken as it
    is on each opening; only the opening after a compaction has no log left."""
    path = tmp_path / "db"
    db = DB(str(path))
    rows = ", ".join(f"('k{i}', {i}, 'text {i}')" for i in range(300))
    db.execute(f"INSERT INTO t (_key, n, s) VALUES {rows}")
    for i in range(0, 300, 7):
        db.put(f"t/k{i}", json.dumps({"_collection": "t", "n": -i}))
    expect = {h.slug: h.payload for h in db.query("SELECT * FROM t")}
    db.close()
    stamps, before = written(path), contents(path)
    for _ in range(2):
        db = DB(str(path))
        assert {h.slug: h.payload for h in db.query("SELECT * FROM t")} == expect
        db.close()
    assert written(path) == stamps
    assert contents(path) == before
