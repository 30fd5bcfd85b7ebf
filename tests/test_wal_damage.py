import json
import os
import re
import struct
import zlib

import pytest

from velkora import DB

CORRUPT_NOTICE = ("velkora: WAL at `{}` had a corrupted frame \u2014 replayed up to last good entry. "
                  "Run compact() to clean up.")


def frame_offsets(log):
    """Offsets of the entry frames of a log with a header, behind the stamp
    frame (binary: a payload of 25 bytes, 33 with a salt, beginning with
    0xFE)."""
    offsets, at = [], 8
    while at + 8 <= len(log):
        (length,) = struct.unpack_from("<I", log, at + 4)
        if not (at == 8 and length in (25, 33) and log[16] == 0xFE):
            offsets.append(at)
        at += 8 + length
    return offsets


def frame(payload):
    head = struct.pack("<I", len(payload))
    return struct.pack("<I", zlib.crc32(head + payload)) + head + payload


def write_puts(path, n):
    with DB(path) as db:
        for i in range(n):
            db.put(f"c/{i}", json.dumps({"_collection": "c", "n": i}))


def side_files(path):
    return sorted(f for f in os.listdir(path) if f.startswith("wal.log.damaged-"))


def test_damage_in_the_middle_keeps_the_cut_frames_in_a_side_file(tmp_path, capfd):
    path = str(tmp_path / "db")
    write_puts(path, 100)
    wal = os.path.join(path, "wal.log")
    with open(wal, "rb") as f:
        log = bytearray(f.read())
    cut = frame_offsets(log)[2]
    log[cut + 12] ^= 0x01  # a payload byte of the third frame
    with open(wal, "wb") as f:
        f.write(log)
    capfd.readouterr()

    with DB(path) as db:
        assert db.node_count() == 2
    (side,) = side_files(path)
    assert re.fullmatch(r"wal\.log\.damaged-\d{13}", side)
    with open(os.path.join(path, side), "rb") as f:
        assert f.read() == log[cut:]
    with open(wal, "rb") as f:
        assert f.read() == log[:cut]
    lines = capfd.readouterr().err.splitlines()
    assert lines == [CORRUPT_NOTICE.format(wal),
                     f"velkora: the bytes cut from the WAL at `{wal}` were saved to `{os.path.join(path, side)}`."]


def test_clean_log_and_torn_frame_head_leave_no_side_file(tmp_path):
    path = str(tmp_path / "db")
    write_puts(path, 3)
    with open(os.path.join(path, "wal.log"), "ab") as f:
        f.write(b"\x01\x02\x03")  # a frame head torn by a crash
    with DB(path) as db:
        assert db.node_count() == 3
    assert side_files(path) == []


def json_log(magic):
    payload = json.dumps({"op": "put", "slug": "c/1", "payload": json.dumps({"_collection": "c", "n": 1})})
    return magic + struct.pack("<I", 1) + frame(payload.encode())


@pytest.mark.parametrize("make, flipped, declared, held", [
    (lambda path: write_puts(path, 5), b"VLWJ", "JSON", "binary"),
    (lambda path: os.makedirs(path) or open(os.path.join(path, "wal.log"), "wb").write(json_log(b"VLWJ")),
     b"VLWB", "binary", "JSON"),
])
def test_header_form_byte_that_disagrees_with_the_frames_is_refused(tmp_path, make, flipped, declared, held):
    path = str(tmp_path / "db")
    make(path)
    wal = os.path.join(path, "wal.log")
    with DB(path) as db:  # the log as written opens
        assert db.node_count() >= 1
    with open(wal, "rb") as f:
        log = f.read()
    damaged = flipped + log[4:]  # one bit apart: "B" is 0x42, "J" is 0x4A
    with open(wal, "wb") as f:
        f.write(damaged)
    # Found before the opening writes: a temporary file a compaction left
    # stays, and so does the absence of the lock file.
    with open(os.path.join(path, "payloads.bin.tmp"), "wb") as f:
        f.write(b"left by a compaction")
    os.remove(os.path.join(path, "db.lock"))
    names = sorted(os.listdir(path))
    with pytest.raises(OSError, match=f"header declares {declared} entries but the first frame holds a {held} entry"):
        DB(path)
    with open(wal, "rb") as f:
        assert f.read() == damaged
    assert side_files(path) == []
    assert sorted(os.listdir(path)) == names
