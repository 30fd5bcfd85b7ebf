"""A directory put back from copies answers as one state it passed through,
or is refused with an error naming the file at fault, and a refused opening
leaves every file as it was: the generator of restores (restore_mixtures.py,
at a larger size scripts/restore_routes.py), and the rules it leans on, each
shown on the files that break it."""
import ctypes
import json
import os
import random
import shutil
import struct
import time
import zlib

import pytest

import velkora
from velkora import DB
from restore_mixtures import Diverged, Restores, file_states

HOOK = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
HOOK.argtypes = [ctypes.c_uint64]


@pytest.fixture
def small_upkeep():
    """Directories opened meanwhile run their upkeep past 4 KiB of log."""
    HOOK(4096)
    yield
    HOOK(0)


@pytest.mark.parametrize("seed", [1, 2])
def test_restores_answer_as_a_noted_state_or_are_refused_naming_a_changed_file(tmp_path, small_upkeep, seed):
    r = Restores(str(tmp_path), seed, 40)
    # The history went through cut checkpoints: copies hold wal.old.
    assert any(os.path.exists(os.path.join(c, "wal.old")) for c in r.own.copies)
    r.unchanged()
    rng = random.Random(seed)
    r.one_file_swaps(rng, 50)
    r.mixtures(rng, 50)
    assert not r.faults, "\n".join(r.faults[:5])
    assert r.counts["opened"] >= 20 and r.counts["refused"] >= 20, r.counts


def test_two_copies_of_one_backup_never_take_each_others_files(tmp_path, small_upkeep):
    """Each file of one copy's step put into the other's copy of that step
    (and random sets of them), through compactions and checkpoints that
    fall alike in both."""
    r = Diverged(str(tmp_path), 3, 24)
    r.swaps(random.Random(3), 30)
    assert not r.faults, "\n".join(r.faults[:5])
    assert r.counts["opened"] >= 20 and r.counts["refused"] >= 20, r.counts


def put_rows(db, tag, first, count):
    db.execute("INSERT INTO docs (_key, n, title, emb) VALUES " + ", ".join(
        f"('{tag}{i}', {i}, 'title {tag} {i} {'x' * 40}', [{i % 7}.5, {i % 3}.25, 1])" for i in range(first, first + count)))


def rows(db):
    return [(h.slug, json.loads(h.payload)["n"]) for h in db.query("SELECT * FROM docs ORDER BY _key")]


def nearest(db):
    return [h.slug for h in db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [1.5, 0.25, 1], 3)")]


def log_stamp(path):
    """(identity hex, generation) of a binary log's stamp frame."""
    data = path.read_bytes()
    assert data[:4] == b"VLWB" and data[16] == 0xFE
    return data[17:33].hex(), struct.unpack("<Q", data[33:41])[0]


def until_set_aside(db, d, tag, start=0):
    """Writes until a checkpoint set the log aside; the next row number."""
    i = start
    while not (d / "wal.old").exists():
        put_rows(db, tag, i, 3)
        i += 3
        assert i < start + 3000, "no checkpoint started"
    return i


def commit(db, d, tag, start=5000):
    """Writes single rows until the checkpoint under way has committed
    (at the first write after its child ended)."""
    i = start
    while (d / "wal.old").exists():
        time.sleep(0.02)
        put_rows(db, tag, i, 1)
        i += 1
        assert i < start + 500, "the checkpoint did not commit"


def copy_files(src, dst):
    dst.mkdir(parents=True)
    for name in os.listdir(src):
        if not name.endswith(".tmp"):
            shutil.copyfile(src / name, dst / name)
    return dst


def refused(d, *names):
    """Opening `d` is refused naming one of `names`, and changes no file."""
    before = file_states(str(d))
    with pytest.raises(OSError) as err:
        DB(str(d))
    assert any(n in str(err.value) for n in names), str(err.value)
    assert file_states(str(d)) == before
    return str(err.value)


def test_a_cut_checkpoint_joins_only_its_own_logs(tmp_path, small_upkeep):
    """wal.old and wal.log of a checkpoint copied while it ran are one log;
    a log of another checkpoint, generation or database beside either is
    refused naming it, before anything is written."""
    own, other = tmp_path / "own", tmp_path / "other"
    db = DB(str(own))
    i = until_set_aside(db, own, "a")
    cut = copy_files(own, tmp_path / "cut")
    cut_state = rows(db)
    commit(db, own, "a")
    i = until_set_aside(db, own, "a", i)
    later = copy_files(own, tmp_path / "later")
    db.close()
    odb = DB(str(other))
    until_set_aside(odb, other, "b")
    foreign = copy_files(other, tmp_path / "foreign")
    odb.close()
    assert log_stamp(cut / "wal.log")[1] == log_stamp(cut / "wal.old")[1] + 1

    cases = [
        ("wal.log", foreign, "wal.log"),   # another database's log beside wal.old
        ("wal.log", later, "wal.log"),     # a later checkpoint's log
        ("wal.old", later, "wal.old"),     # a later checkpoint's set-aside log
        ("wal.old", foreign, "wal.old"),
        ("wal.old", None, "wal.old"),      # wal.log alone follows a missing wal.old
    ]
    for n, (name, source, named) in enumerate(cases):
        d = copy_files(cut, tmp_path / f"case{n}")
        (d / name).unlink()
        if source is not None:
            shutil.copyfile(source / name, d / name)
        text = refused(d, named)
        assert "left as it is" in text or "left as they are" in text, text
    # The pair as it was copied joins, and answers as the state it was
    # copied at; so does wal.old without its (empty) follower.
    for drop in [None, "wal.log"]:
        d = copy_files(cut, tmp_path / f"joined-{drop}")
        if drop:
            (d / drop).unlink()
        db = DB(str(d))
        assert rows(db) == cut_state
        db.close()
        assert not (d / "wal.old").exists()


def test_logs_of_a_cut_checkpoint_of_another_copy_of_one_backup_are_refused(tmp_path, small_upkeep):
    """X and Y, restored from one backup, write rows of one size apart until
    a checkpoint sets their logs aside: their wal.old files carry one stamp,
    their wal.log files the same generation. Either log of Y beside the
    other of X is refused naming it, before anything is written; X's pair
    joins and answers as X."""
    backup = tmp_path / "backup"
    db = DB(str(backup))
    put_rows(db, "a", 0, 20)
    db.compact()
    db.close()
    cuts, states = {}, {}
    for tag in ["x", "y"]:
        d = tmp_path / tag
        shutil.copytree(backup, d)
        db = DB(str(d))
        until_set_aside(db, d, tag)
        cuts[tag] = copy_files(d, tmp_path / f"cut-{tag}")
        states[tag] = rows(db)
        db.close()
    x, y = cuts["x"], cuts["y"]
    assert log_stamp(x / "wal.old") == log_stamp(y / "wal.old")
    assert log_stamp(x / "wal.log") == log_stamp(y / "wal.log")
    for n, name in enumerate(["wal.log", "wal.old"]):
        d = copy_files(x, tmp_path / f"case{n}")
        shutil.copyfile(y / name, d / name)
        text = refused(d, "wal.log")
        assert "left as they are" in text, text
    db = DB(str(copy_files(x, tmp_path / "own")))
    assert rows(db) == states["x"]
    db.close()


def test_no_generation_number_names_two_states(tmp_path, small_upkeep):
    """A compaction that ends a running checkpoint, and the checkpoint after
    an opening that joined a cut one, number their generation past the log
    the cut checkpoint started: that log is refused beside them."""
    d = tmp_path / "db"
    db = DB(str(d))
    until_set_aside(db, d, "a")
    started = copy_files(d, tmp_path / "started")
    db.compact()
    db.close()
    identity, g = log_stamp(started / "wal.log")
    assert json.loads((d / "manifest.json").read_bytes())["generation"] == g + 1
    shutil.copyfile(started / "wal.log", d / "wal.log")
    refused(d, "wal.log")

    joined = copy_files(started, tmp_path / "joined")
    db = DB(str(joined))  # joins wal.old and wal.log
    until_set_aside(db, joined, "c")
    assert log_stamp(joined / "wal.log") == (identity, g + 1)
    state = rows(db)
    db.close()
    d = copy_files(joined, tmp_path / "mixed")
    shutil.copyfile(started / "wal.log", d / "wal.log")
    refused(d, "wal.log")
    db = DB(str(joined))
    assert rows(db) == state
    db.close()


def never_compacted(path, tag, count):
    db = DB(str(path))
    put_rows(db, tag, 0, count)
    state = rows(db)
    db.close()
    return state


def test_without_a_manifest_a_log_needs_what_it_continues(tmp_path):
    """In a directory never compacted the log holds the state: one past
    generation 0 needs the generation it continues, one of another
    directory does not name payloads.bin's records, and records without a
    log are refused rather than dropped."""
    own = tmp_path / "own"
    state = never_compacted(own, "a", 10)
    other = tmp_path / "other"
    never_compacted(other, "b", 4)
    compacted = tmp_path / "compacted"
    shutil.copytree(own, compacted)
    db = DB(str(compacted))
    db.compact()
    put_rows(db, "z", 0, 1)
    db.close()
    cases = [
        ({"wal.log": compacted}, "wal.log"),           # a later generation's log
        ({"wal.log": other}, "payloads.bin"),           # another database's log
        ({"wal.log": None}, "wal.log"),                 # records without their log
        ({"payloads.bin": compacted}, "payloads.bin"),  # a later generation's records
        ({"payloads.bin": other}, "payloads.bin"),
    ]
    for n, (swaps, named) in enumerate(cases):
        d = copy_files(own, tmp_path / f"case{n}")
        for name, source in swaps.items():
            (d / name).unlink()
            if source is not None:
                shutil.copyfile(source / name, d / name)
        refused(d, named)
    db = DB(str(own))
    assert rows(db) == state
    db.close()


def test_another_copys_payloads_are_refused(tmp_path, small_upkeep):
    """Two copies of one directory written on apart keep the same identity
    and generation numbers. Put in the other's place, payloads.bin is
    refused at opening: a file a compaction wrote by its head (the salts of
    the two generations differ), or naming a key (the records a checkpoint
    kept are held to the listed sum, those a compaction wrote to their
    keys); changed under an open database, a read of another copy's record
    raises instead of answering."""
    base = tmp_path / "base"
    db = DB(str(base))
    put_rows(db, "k", 0, 30)
    db.compact()
    db.close()
    for upkeep in ["checkpoint", "compact"]:
        a, b = tmp_path / f"a-{upkeep}", tmp_path / f"b-{upkeep}"
        shutil.copytree(base, a)
        shutil.copytree(base, b)
        for d, tag in [(a, "x"), (b, "y")]:
            db = DB(str(d))
            if upkeep == "checkpoint":
                until_set_aside(db, d, tag)
                commit(db, d, tag)
            else:
                put_rows(db, tag, 0, 20)
                db.compact()
            db.close()
        ma, mb = (json.loads((d / "manifest.json").read_bytes()) for d in (a, b))
        assert (ma["identity"], ma["generation"]) == (mb["identity"], mb["generation"])
        d = copy_files(a, tmp_path / f"swapped-{upkeep}")
        shutil.copyfile(b / "payloads.bin", d / "payloads.bin")
        text = refused(d, "payloads.bin")
        assert "the record of 'docs/" in text or "CRC-32" in text or "(salt " in text, text

    a = tmp_path / "a-compact"
    db = DB(str(a))
    want = db.get("docs/x3")
    with open(a / "payloads.bin", "r+b") as f:
        f.write((tmp_path / "b-compact" / "payloads.bin").read_bytes())
    with pytest.raises(OSError, match=r"payloads\.bin .*the record of 'docs/x3' holds that of 'docs/y3'"):
        db.get("docs/x3")
    with pytest.raises(OSError, match=r"payloads\.bin"):
        db.query("SELECT * FROM docs ORDER BY _key")
    db.close()
    assert want is not None


def test_a_vector_file_names_its_directory_from_its_first_write(tmp_path, small_upkeep):
    """A vector file starts with the head of its directory, so that a
    checkpoint that keeps it lists it with its stamp: another database's
    file is refused, before and after a compaction."""
    own, other = tmp_path / "own", tmp_path / "other"
    for d, tag in [(own, "a"), (other, "b")]:
        db = DB(str(d))
        until_set_aside(db, d, tag)
        commit(db, d, tag)
        db.close()
    identity = json.loads((own / "manifest.json").read_bytes())["identity"]
    assert (own / "vectors_emb.bin").read_bytes()[:24] == b"VLVEC002" + bytes.fromhex(identity)
    d = copy_files(own, tmp_path / "swapped")
    shutil.copyfile(other / "vectors_emb.bin", d / "vectors_emb.bin")
    refused(d, "vectors_emb.bin")


@pytest.mark.parametrize("name, make", [
    ("payloads.bin.tmp", "dir"), ("snapshot.json.tmp", "dir"), ("nodes.bin.tmp", "link"), ("wal.log.tmp", "fifo")])
def test_an_entry_planted_under_a_temporary_name_is_refused_by_name(tmp_path, name, make):
    d = tmp_path / "db"
    state = never_compacted(d, "a", 5)
    db = DB(str(d))
    db.compact()
    db.close()
    p = d / name
    if make == "dir":
        p.mkdir()
        (p / "inside").write_bytes(b"x")
    elif make == "link":
        (tmp_path / "target").write_bytes(b"keep")
        p.symlink_to(tmp_path / "target")
    else:
        os.mkfifo(p)
    (d / "compact.pending.tmp").write_bytes(b"left over")
    refused(d, name)
    assert (d / "compact.pending.tmp").exists()
    if make == "dir":
        shutil.rmtree(p)
    else:
        p.unlink()
    db = DB(str(d))
    assert rows(db) == state
    db.close()
    assert not (d / "compact.pending.tmp").exists()


def strip_stamps(d):
    """The directory as a build without identity wrote it: the log without
    its stamp frame, payloads.bin and the vector files without heads."""
    log = (d / "wal.log").read_bytes()
    frame = 8 + struct.unpack("<I", log[12:16])[0]
    (d / "wal.log").write_bytes(log[:8] + log[8 + frame:])
    for name in os.listdir(d):
        if name == "payloads.bin" or name.startswith("vectors_"):
            data = (d / name).read_bytes()
            (d / name).write_bytes(data[40 if data[7:8] == b"2" else 32:])


def unstamp_vectors(d, field):
    """The directory as a build whose vector files had no head wrote it,
    checkpointed: the file without its head, listed so by the snapshot and
    the manifest."""
    name = f"vectors_{field}.bin"
    data = (d / name).read_bytes()
    head = 40 if data.startswith(b"VLVEC002") else 32
    data = data[head:]
    (d / name).write_bytes(data)
    raw = (d / "snapshot.json").read_bytes()
    snap = json.loads(raw[16:])
    for f in snap["vector_files"]:
        if f["field"] == field:
            f["len"] -= head
            f.pop("stamped", None)
    manifest = json.loads((d / "manifest.json").read_bytes())
    for segments in [snap["files"], manifest["segments"]]:
        for seg in segments:
            if seg["name"] == name:
                seg["size"] -= head
                seg["crc32"] = zlib.crc32(data[:seg["size"]])
                seg.pop("generation", None)
                seg.pop("salt", None)
    dropped = any(f.get("dropped") for f in snap["vector_files"])
    raw = raw[:8] + struct.pack("<II", 5 if dropped else 3, 0) + json.dumps(snap, separators=(",", ":")).encode()
    (d / "snapshot.json").write_bytes(raw)
    for seg in manifest["segments"]:
        if seg["name"] == "snapshot.json":
            seg["size"], seg["crc32"] = len(raw), zlib.crc32(raw)
    (d / "manifest.json").write_bytes(json.dumps(manifest, separators=(",", ":")).encode())


def test_directories_written_by_earlier_builds_open_as_before(tmp_path, small_upkeep):
    """A directory without identity replays its log as before; a
    checkpointed one whose vector file has no head holds the file to the
    bytes its manifest lists, so that another database's is refused."""
    d = tmp_path / "plain"
    state = never_compacted(d, "a", 12)
    strip_stamps(d)
    for _ in range(2):
        db = DB(str(d))
        assert rows(db) == state
        db.close()

    own, other = tmp_path / "own", tmp_path / "other"
    states = {}
    for path, tag in [(own, "a"), (other, "b")]:
        db = DB(str(path))
        until_set_aside(db, path, tag)
        commit(db, path, tag)
        states[tag] = (rows(db), nearest(db))
        db.close()
        unstamp_vectors(path, "emb")
    db = DB(str(own))
    assert (rows(db), nearest(db)) == states["a"]
    db.close()
    d = copy_files(own, tmp_path / "swapped")
    shutil.copyfile(other / "vectors_emb.bin", d / "vectors_emb.bin")
    refused(d, "vectors_emb.bin")
