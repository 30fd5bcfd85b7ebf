"""The automatic upkeep of a directory database: a load that crosses many
checkpoints (and the compactions dead records bring) answers as the same
writes in memory, live, reopened and compacted, with every index kind
declared; a process killed or interrupted inside the upkeep leaves every
acknowledged write and no half statement; a directory written by an earlier
build opens and answers alike."""
import ctypes
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import velkora
from velkora import DB

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bench"))
import crash_atomicity  # noqa: E402
import interrupt_check  # noqa: E402
from doc_workload import INDEXES, QUESTIONS, STAMPS, WORDS, row  # noqa: E402

HOOK = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
HOOK.argtypes = [ctypes.c_uint64]


@pytest.fixture
def small_upkeep():
    """Directories opened meanwhile run their upkeep past 4 KiB of log."""
    HOOK(4096)
    yield
    HOOK(0)


def generation(path):
    with open(os.path.join(path, "manifest.json")) as f:
        return json.load(f)["generation"]


def leftovers(path):
    return sorted(n for n in os.listdir(path) if n.endswith(".tmp") or n in ("wal.old", "compact.pending"))


def statements(seed, count, growing=False):
    """Inserts (new rows and overwrites), puts of documents with a place,
    updates, deletes and edges, each a statement of its own. `growing`:
    inserts and puts take new keys, updates touch few rows and deletes only
    rows without a vector, so that the upkeep mostly checkpoints (a
    replaced vector or a large dead share makes it compact)."""
    rng = random.Random(seed)
    out = []
    fresh = 0
    puts = []
    for i in range(count):
        op = rng.randrange(11)
        if op < 5:
            if growing:
                keys = [f"g{seed}_{fresh + j}" for j in range(rng.randint(1, 12))]
                fresh += len(keys)
            else:
                keys = [f"k{rng.randrange(400)}" for _ in range(rng.randint(1, 12))]
            out.append("INSERT INTO docs (_key, n, title, body, tag, emb) VALUES " +
                       ", ".join(row(rng, k) for k in dict.fromkeys(keys)))
        elif op == 5:
            lon, lat = round(rng.uniform(2, 3), 3), round(rng.uniform(48, 49), 3)
            doc = {"_collection": "docs", "n": rng.randrange(50), "title": rng.choice(WORDS),
                   "geo": {"type": "Point", "coordinates": [lon, lat]}}
            key = f"p{seed}_{i}" if growing else f"k{rng.randrange(400)}"
            puts.append(key)
            out.append(("put", f"docs/{key}", json.dumps(doc)))
        elif op in (6, 10):
            where = f"_key = 'g{seed}_{rng.randrange(fresh + 1)}'" if growing else f"n = {rng.randrange(50)}"
            out.append(f"UPDATE docs SET n = {rng.randrange(50)}, title = 'upd {rng.choice(WORDS)}' WHERE {where}")
        elif op == 7:
            if growing:
                if puts:
                    out.append(f"DELETE FROM docs WHERE _key = '{rng.choice(puts)}'")
            else:
                out.append(f"DELETE FROM docs WHERE n = {rng.randrange(50)}")
        else:
            span = max(fresh, 1) if growing else 400
            prefix = f"g{seed}_" if growing else "k"
            out.append(f"INSERT ('docs/{prefix}{rng.randrange(span)}')-[:e {{w: {rng.randrange(9)}}}]->"
                       f"('docs/{prefix}{rng.randrange(span)}')")
    return out


def answers(db, questions=QUESTIONS):
    out = {"count": db.node_count(), "edges": db.edge_count()}
    for q in questions:
        rows = []
        for h in db.query(q):
            p = json.loads(h.payload) if h.payload is not None else None
            if isinstance(p, dict):
                p = {k: v for k, v in p.items() if k not in STAMPS}
            rows.append((h.slug, p))
        # Edge rows come in no order a test may hold.
        out[q] = rows if "ORDER BY" in q else sorted(rows, key=json.dumps)
    return out


def apply(db, step):
    """A statement, a put (a tuple), or a transaction (a list of statements
    ending with COMMIT or ROLLBACK)."""
    if isinstance(step, tuple):
        db.put(step[1], step[2])
    elif isinstance(step, list):
        db.execute("BEGIN")
        for s in step:
            db.execute(s)
    else:
        db.execute(step)


def load(db, steps, one_transaction):
    for s in INDEXES:
        db.execute(s)
    if one_transaction:
        db.execute("BEGIN")
    for s in steps:
        if one_transaction and isinstance(s, tuple):
            continue  # a put is no statement of a transaction
        apply(db, s)
        if one_transaction and random.Random(len(s)).random() < 0.1:
            # Several commits, each a unit the upkeep follows.
            db.execute("COMMIT")
            db.execute("BEGIN")
    if one_transaction:
        db.execute("COMMIT")


@pytest.mark.parametrize("one_transaction", [False, True], ids=["autocommit", "transactions"])
@pytest.mark.parametrize("seed,growing", [(1, False), (2, False), (3, True), (4, True)],
                         ids=["overwrites-1", "overwrites-2", "growing-3", "growing-4"])
def test_a_load_across_many_upkeeps_answers_as_in_memory(tmp_path, capfd, small_upkeep, seed, growing,
                                                          one_transaction):
    path = str(tmp_path / "db")
    steps = statements(seed, 500, growing)
    mem = DB()
    load(mem, steps, one_transaction)
    want = answers(mem)
    # Told on standard output once a third checkpoint forked (a null signal).
    crash_atomicity.signal_at_step("forked", 0, 3)
    try:
        db = DB(path)
        load(db, steps, one_transaction)
    finally:
        crash_atomicity.signal_at_step("", 0)
    if growing:
        assert "stop" in capfd.readouterr().out.split(), "checkpoints came on the way"
    assert answers(db) == want, "live"
    # Compactions came on the way (checkpoints commit when their child is
    # done: three forks settled at least two).
    assert generation(path) >= (2 if growing else 5)
    db.close()
    assert leftovers(path) in ([], ["wal.old"])
    db = DB(path)
    assert leftovers(path) == []
    assert answers(db) == want, "reopened"
    # More writes on the reopened state, a compaction, and reopening again.
    more = statements(seed + 100, 150, growing)
    for s in more:
        apply(mem, s)
        apply(db, s)
    want = answers(mem)
    assert answers(db) == want, "written after reopening"
    db.compact()
    assert answers(db) == want, "compacted"
    db.close()
    db = DB(path)
    assert answers(db) == want, "compacted, reopened"
    db.close()


def test_a_checkpoint_keeps_payloads_and_saves_the_cells(tmp_path, small_upkeep):
    """A checkpoint writes the state's files beside the payloads it keeps:
    payloads.bin only grows, cells.bin names the generation, and an
    opening takes the saved cells (a count answers without the records)."""
    path = str(tmp_path / "db")
    db = DB(path)
    sizes = []
    # A checkpoint commits once its child has ended: on a busy machine
    # fewer of them fit in a load of a given length.
    i = 0
    while i < 200 or (generation(path) < 3 and i < 5000):
        db.execute(f"INSERT INTO c (_key, n) VALUES ('a{i}', {i % 7}), ('b{i}', {i % 5})")
        sizes.append(os.path.getsize(os.path.join(path, "payloads.bin")))
        i += 1
    assert sizes == sorted(sizes)
    db.close()
    g = generation(path)
    assert g >= 3
    with open(os.path.join(path, "cells.bin"), "rb") as f:
        cells = f.read()
    with open(os.path.join(path, "manifest.json")) as f:
        identity = json.load(f)["identity"]
    assert f"{identity}:g{g}:".encode() in cells
    db = DB(path)
    want = sum(1 for j in range(i) if j % 7 == 3) + sum(1 for j in range(i) if j % 5 == 3)
    assert db.query("SELECT COUNT(*) AS c FROM c WHERE n = 3")[0].payload == f'{{"c":{want}}}'
    db.close()


def deleted_files_held(path):
    """The files under `path` that this process holds open after their
    last name went."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(path + "/") and target.endswith(" (deleted)"):
            held.append(target)
    return held


def test_the_files_an_upkeep_drops_are_let_go(tmp_path, small_upkeep):
    """The log set aside and the files a checkpoint or compaction replaces
    are closed soon after the commit that drops them, while the database
    stays open: their space comes back."""
    path = str(tmp_path / "db")
    db = DB(path)
    db.execute("CREATE INDEX ON c USING gin (t)")
    i = 0
    while i < 200 or (generation(path) < 4 and i < 5000):
        db.execute(f"INSERT INTO c (_key, t) VALUES ('a{i}', 'word{i % 11}')")
        i += 1
    db.compact()
    db.execute("INSERT INTO c (_key, t) VALUES ('last', 'word')")
    assert generation(path) >= 5

    deadline = time.monotonic() + 20
    while deleted_files_held(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert deleted_files_held(path) == []
    assert db.query("SELECT COUNT(*) AS n FROM c WHERE t LIKE '%word1%'")[0].payload == \
        f'{{"n":{sum(1 for j in range(i) if "1" in str(j % 11))}}}'
    db.close()


# Vectors in two members: `emb` through a graph, `v` without an index. Both
# declared VECTOR, so that SELECT * shows the stored vectors.
VECTOR_SCHEMA = ["CREATE TABLE vt (emb VECTOR, v VECTOR)", "CREATE INDEX ON vt USING hnsw (emb)"]
VECTOR_QUESTIONS = [
    "SELECT * FROM vt ORDER BY _key",
    # Every vector: the graph's answer is exact then.
    "SELECT _key FROM vt WHERE VECTOR_NEAR(emb, [0.1, -0.2, 0.3, 0.4, -0.5, 0.6, 0.7, -0.8], 1000) ORDER BY _key",
    "SELECT _key FROM vt WHERE VECTOR_NEAR(v, [0.3, -0.2, 0.1, 0.5], 7)",
    "SELECT _key FROM vt ORDER BY v <-> [-0.4, 0.2, 0.6, 0.1] LIMIT 7",
]


def vector_statements(seed, count, start=0):
    """Rows under new keys with both vectors, and writes that replace or
    remove vectors of a few of them: UPDATE of a vector, of a vector to
    NULL, INSERT over a row (its other vector goes), DELETE, a put, and
    transactions kept or rolled back. The rows grow faster than the dead
    records, so that the upkeep checkpoints."""
    rng = random.Random(seed)
    out = []
    fresh = start

    def vec(n):
        return [round(rng.uniform(-1, 1), 3) for _ in range(n)]

    def insert():
        nonlocal fresh
        keys = [f"r{fresh + j}" for j in range(rng.randint(2, 7))]
        fresh += len(keys)
        return ("INSERT INTO vt (_key, n, emb, v) VALUES " +
                ", ".join(f"('{k}', {rng.randrange(40)}, {vec(8)}, {vec(4)})" for k in keys))

    def some():
        return f"r{rng.randrange(max(fresh, 1))}"

    def change():
        op = rng.randrange(7)
        if op == 0:
            return f"UPDATE vt SET emb = {vec(8)} WHERE _key = '{some()}'"
        if op == 1:
            return f"UPDATE vt SET v = {vec(4)}, n = {rng.randrange(40)} WHERE n = {rng.randrange(40)}"
        if op == 2:
            return f"UPDATE vt SET v = NULL WHERE _key = '{some()}'"
        if op == 3:
            return f"INSERT INTO vt (_key, n, emb) VALUES ('{some()}', {rng.randrange(40)}, {vec(8)})"
        if op == 4:
            return f"DELETE FROM vt WHERE _key = '{some()}'"
        if op == 5:
            return ("put", f"vt/{some()}", json.dumps({"n": rng.randrange(40)}))
        return f"DELETE FROM vt WHERE n = {rng.randrange(40)}"

    for _ in range(count):
        op = rng.randrange(10)
        if op < 4:
            out.append(insert())
        elif op < 9:
            out.append(change())
        else:
            body = [s for s in (change() for _ in range(rng.randint(1, 3))) if isinstance(s, str)] + [insert()]
            out.append(body + [rng.choice(["COMMIT", "ROLLBACK"])])
    return out


def vector_files(path):
    return {n: os.path.getsize(os.path.join(path, n)) for n in os.listdir(path) if n.startswith("vectors_")}


def snapshot_record(path):
    with open(os.path.join(path, "snapshot.json"), "rb") as f:
        return json.loads(f.read()[16:])


def dropped_ids(path):
    return {f["field"]: len(f.get("dropped", [])) for f in snapshot_record(path)["vector_files"]}


@pytest.mark.parametrize("wal_mode", ["physical", "logical"])
def test_vector_overwrites_checkpoint_and_answer_as_in_memory(tmp_path, small_upkeep, wal_mode):
    """Vectors replaced and removed across many upkeeps: the vector files are
    kept by every checkpoint (they only grow), the snapshot names the
    removed ids they still hold, and every answer (stored vectors, VECTOR_NEAR
    through the graph and without an index) equals the same writes in memory,
    live, reopened, after more writes, compacted and reopened; with the log
    holding rows or statements."""

    def opened():
        db = DB(path)
        db.execute(f"SET WAL_MODE = {wal_mode}")
        return db

    path = str(tmp_path / "db")
    steps = vector_statements(7, 350)
    mem = DB()
    db = opened()
    for s in VECTOR_SCHEMA:
        mem.execute(s)
        db.execute(s)
    sizes, generations, dropped = [], set(), 0
    for s in steps:
        apply(mem, s)
        apply(db, s)
        sizes.append(vector_files(path))
        if os.path.exists(os.path.join(path, "manifest.json")):
            generations.add(generation(path))
            dropped = max(dropped, sum(dropped_ids(path).values()))
    want = answers(mem, VECTOR_QUESTIONS)
    assert answers(db, VECTOR_QUESTIONS) == want, "live"
    # Checkpoints, not compactions: several generations, vector files never
    # rewritten, removed vectors named.
    assert len(generations) >= 3, generations
    for name in ("vectors_emb.bin", "vectors_v.bin"):
        grown = [s[name] for s in sizes if name in s]
        assert grown == sorted(grown), name
    assert dropped > 0
    db.close()
    assert leftovers(path) in ([], ["wal.old"])
    db = opened()
    assert answers(db, VECTOR_QUESTIONS) == want, "reopened"
    for s in vector_statements(8, 200, start=10_000):
        apply(mem, s)
        apply(db, s)
    want = answers(mem, VECTOR_QUESTIONS)
    assert answers(db, VECTOR_QUESTIONS) == want, "written after reopening"
    db.close()
    db = opened()
    assert answers(db, VECTOR_QUESTIONS) == want, "reopened again"
    before = vector_files(path)
    db.compact()
    assert answers(db, VECTOR_QUESTIONS) == want, "compacted"
    assert dropped_ids(path) == {"emb": 0, "v": 0}
    # No dead record is left: a second compaction finds nothing to drop (an
    # upkeep just before may have compacted already).
    after = vector_files(path)
    assert all(after[n] <= before[n] for n in before)
    db.compact()
    assert vector_files(path) == after
    # The upkeep after a compaction checkpoints again.
    compacted = generation(path)
    sizes = []
    for s in vector_statements(9, 150, start=30_000):
        apply(mem, s)
        apply(db, s)
        sizes.append(vector_files(path)["vectors_v.bin"])
    # A checkpoint's child may lag far behind the writes on a loaded machine:
    # more writes, with pauses, give it time to end and be committed.
    more = iter(vector_statements(10, 2000, start=40_000))
    deadline = time.monotonic() + 60
    while generation(path) < compacted + 2 and time.monotonic() < deadline:
        s = next(more)
        apply(mem, s)
        apply(db, s)
        sizes.append(vector_files(path)["vectors_v.bin"])
        time.sleep(0.01)
    assert generation(path) >= compacted + 2 and sizes == sorted(sizes)
    want = answers(mem, VECTOR_QUESTIONS)
    assert answers(db, VECTOR_QUESTIONS) == want, "checkpointed after compacting"
    db.close()
    db = opened()
    assert answers(db, VECTOR_QUESTIONS) == want, "compacted, reopened"
    db.close()


def test_dead_vectors_past_half_the_files_compact(tmp_path, small_upkeep):
    """Vectors replaced again and again: once their dead records outweigh the
    live bytes, the upkeep rewrites the vector file; the answers stay."""
    path = str(tmp_path / "db")
    db, mem = DB(path), DB()
    rng = random.Random(3)
    sizes = []
    for i in range(400):
        s = (f"INSERT INTO w (_key, emb) VALUES ('k{i % 20}', "
             f"{[round(rng.uniform(-1, 1), 3) for _ in range(64)]})")
        db.execute(s)
        mem.execute(s)
        sizes.append(os.path.getsize(os.path.join(path, "vectors_emb.bin")))
    # 400 records of 268 bytes were written, at most 20 of them live.
    assert min(sizes[100:]) < max(sizes[:100]) or any(b < a for a, b in zip(sizes, sizes[1:]))
    assert sizes[-1] < 400 * 268 / 2
    q = "SELECT _key FROM w WHERE VECTOR_NEAR(emb, [0.5] * 64, 20) ORDER BY _key".replace(
        "[0.5] * 64", str([0.5] * 64))
    want = [h.slug for h in mem.query(q)]
    assert [h.slug for h in db.query(q)] == want
    db.close()
    assert [h.slug for h in DB(path).query(q)] == want


def close_on_a_checkpoint(db, path, write, empty, before_close):
    """Writes with `write(db, i)` until a checkpoint forks, waits for its
    child to write its files, calls `before_close(db)` and closes, which
    commits the files. Tries again
    until the new log holds no entry (`empty` bytes: a statement may go on
    writing after the fork), so that the next opening loads the saved
    graph."""
    def there(name):
        return os.path.exists(os.path.join(path, name))

    i = 0
    for _ in range(8):
        while not there("wal.old"):
            write(db, i)
            i += 1
        for _ in range(200):
            if there("manifest.json.tmp"):
                break
            time.sleep(0.05)
        time.sleep(0.3)
        before_close(db)
        db.close()
        log = os.path.getsize(os.path.join(path, "wal.log"))
        if not there("wal.old") and log == empty:
            return
        db = DB(path)
    raise AssertionError("no checkpoint committed at close with an empty log")


def test_a_graph_saved_by_a_checkpoint_answers_as_the_live_one(tmp_path, small_upkeep):
    """The graph a checkpoint saves, over vector files holding replaced and
    removed vectors, is what an opening with an empty log loads: its
    nearest few equal the live graph's, every vector and the exact member
    equal memory's; an object store holding the files answers alike."""
    path = str(tmp_path / "db")
    mem, db = DB(), DB(path)
    for s in VECTOR_SCHEMA:
        mem.execute(s)
        db.execute(s)
    for s in vector_statements(11, 500):
        apply(mem, s)
        apply(db, s)
    more = vector_statements(12, 3000, start=20_000)

    def write(d, i):
        apply(mem, more[i])
        apply(d, more[i])

    near = [f"SELECT _key FROM vt WHERE VECTOR_NEAR(emb, {q}, 5)"
            for q in ([0.1] * 8, [-0.3, 0.2] * 4, [0.5, -0.1, 0.0, 0.9, -0.7, 0.3, 0.2, -0.2])]
    live = {}

    def remember(d):
        live.update({q: [h.slug for h in d.query(q)] for q in near})

    empty = tmp_path / "empty"
    DB(str(empty)).close()
    close_on_a_checkpoint(db, path, write, os.path.getsize(empty / "wal.log"), remember)
    assert sum(dropped_ids(path).values()) > 0
    want = answers(mem, VECTOR_QUESTIONS)
    db = DB(path)
    assert answers(db, VECTOR_QUESTIONS) == want
    assert {q: [h.slug for h in db.query(q)] for q in near} == live
    db.close()

    boto3 = pytest.importorskip("boto3")
    pytest.importorskip("moto.server")
    from moto_server import REGION, database_files, require_signatures, running_server

    files = database_files(path)
    for seg in json.loads(files["manifest.json"])["segments"]:
        files[seg["name"]] = files[seg["name"]][:seg["size"]]
    with running_server() as (endpoint, setup, key):
        s3 = boto3.client("s3", **setup)
        s3.create_bucket(Bucket="churn")
        for name, body in files.items():
            s3.put_object(Bucket="churn", Key=f"db/{name}", Body=body)
        require_signatures(endpoint)
        remote = DB.open_s3("s3://churn/db", key["AccessKeyId"], key["SecretAccessKey"], REGION, 16 << 20,
                            endpoint=endpoint, allow_http=True)
        try:
            assert answers(remote, VECTOR_QUESTIONS) == want
            assert {q: [h.slug for h in remote.query(q)] for q in near} == live
        finally:
            remote.close()


@pytest.mark.parametrize("seed", [5, 23, 47, 61, 88, 97])
def test_killed_inside_the_upkeep_reopens_whole(seed):
    # The upkeep runs every few statements: the kill lands in it often.
    crash_atomicity.one_round(seed, count=120, max_delay=0.4, upkeep_bytes=2048)


# Steps of the upkeep, in the writer (False) or in a checkpoint's child
# (True): before the log is set aside, after the fresh log is there but
# before the fork, with the child running, while the child writes, once it
# has written everything, before the writer commits (marker), during the
# renames and at the end of the commit.
UPKEEP_STEPS = [
    ("rename wal.log", False),
    ("fork", False),
    ("forked", False),
    ("write nodes.bin.tmp", True),
    ("write manifest.json.tmp", True),
    ("end checkpoint child", True),
    ("write compact.pending", False),
    ("rename snapshot.json.tmp", False),
    ("remove wal.old", False),
]


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGINT], ids=["kill", "interrupt"])
@pytest.mark.parametrize("op,in_child", UPKEEP_STEPS, ids=[s[0] for s in UPKEEP_STEPS])
def test_stopped_at_a_step_of_the_upkeep(tmp_path, op, in_child, sig):
    """A kill of the process group (the child dies with its writer) or a
    terminal's Ctrl-C at each step of a checkpoint, the third one of the
    load: reopening finds every acknowledged statement, the one under way
    whole or absent, no temporary file and no set-aside log."""
    crash_atomicity.stopped_round(str(tmp_path / "db"), 11, (op, sig, 3, in_child))


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGINT], ids=["kill", "interrupt"])
@pytest.mark.parametrize("op,in_child", UPKEEP_STEPS, ids=[s[0] for s in UPKEEP_STEPS])
def test_stopped_at_a_step_of_a_checkpoint_over_replaced_and_removed_vectors(tmp_path, op, in_child, sig):
    """The same stops in a load that replaces and removes vectors, whose
    upkeep checkpoints all the same: the reopened directory holds no removed
    vector and every replaced one as last written."""
    crash_atomicity.stopped_round(str(tmp_path / "db"), 13, (op, sig, 3, in_child), churn=True)


# Steps of the opening that joins a set-aside log with the later one:
# before it writes the joined log, before the marker, after it.
JOIN_STEPS = ["write wal.log.tmp", "write compact.pending", "rename wal.log.tmp", "remove wal.old"]


@pytest.mark.parametrize("op", JOIN_STEPS)
def test_an_opening_killed_while_it_joins_a_set_aside_log(tmp_path, op):
    """A writer killed with its checkpoint running leaves wal.old; an
    opening killed while it joins the logs leaves a directory the next
    opening finishes alike."""
    crash_atomicity.stopped_round(str(tmp_path / "db"), 12, ("forked", signal.SIGKILL, 2, False),
                                  opening_stop=(op, signal.SIGKILL, 0, False))


def test_sigint_during_a_load_with_upkeep_leaves_whole_statements(tmp_path, small_upkeep):
    path = str(tmp_path / "db")
    db = DB(path)
    rng = random.Random(9)
    done = 0  # statements known to have taken effect
    with interrupt_check.sender() as snd:
        for trial in range(12):
            sql = f"INSERT INTO d{trial} (_key, n) VALUES " + ", ".join(f"('s{j}', {j})" for j in range(200))
            outcome = interrupt_check.trial(snd, rng.uniform(0, 0.004), lambda: db.execute(sql))
            got = db.query(f"SELECT COUNT(*) AS c FROM d{trial}")[0].payload
            # The statement took effect whole, or (stopped) not at all.
            assert got in ('{"c":0}', '{"c":200}'), (outcome, got)
            done += got == '{"c":200}'
            assert outcome.kind != "lost", outcome
    total = db.node_count()
    db.close()
    assert not [n for n in os.listdir(path) if n.endswith(".tmp")]
    db = DB(path)
    assert db.node_count() == total == 200 * done
    assert leftovers(path) == []
    db.close()


BUILD = """
def build(db, compact):
    db.execute("CREATE INDEX ON docs USING btree (n)")
    db.execute("CREATE INDEX ON docs USING gin (title)")
    for i in range(30):
        db.execute("INSERT INTO docs (_key, n, title, emb) VALUES " +
                   ", ".join(f"('k{i * 10 + j}', {j}, 'row {i * 10 + j}', [{j}, 1, 0])" for j in range(10)))
    db.link("docs/k1", "docs/k2", "e")
    compact(db)
    for i in range(30, 40):
        db.execute(f"INSERT INTO docs (_key, n, title) VALUES ('k{i}', 3, 'later {i}')")
    db.execute("DELETE FROM docs WHERE n = 5")
"""
OLD_DIR_BUILDER = BUILD + """
import sys, velkora
db = velkora.DB(sys.argv[1])
build(db, lambda d: d.compact())
db.close()
"""


def test_a_directory_of_an_earlier_build_opens_and_answers_alike(tmp_path, small_upkeep):
    """Built by the build named in VELKORA_OLD_PYTHON (a python whose velkora
    is an earlier build); skipped without it. The earlier build's files
    (no heads, no cells) open, answer as the same writes in memory, and take
    the upkeep: writes past it checkpoint or compact, and reopen alike; the
    earlier build refuses a checkpoint that names removed vectors."""
    old_python = os.environ.get("VELKORA_OLD_PYTHON")
    if not old_python:
        pytest.skip("VELKORA_OLD_PYTHON names no python with an earlier build")
    path = str(tmp_path / "old")
    subprocess.run([old_python, "-c", OLD_DIR_BUILDER, path], check=True)
    mem = DB()
    scope = {}
    exec(BUILD, scope)
    scope["build"](mem, lambda d: None)
    want = answers(mem)
    db = DB(path)
    assert answers(db) == want
    for i in range(300):
        s = f"INSERT INTO docs (_key, n, title) VALUES ('z{i}', {i % 10}, 'new {i}')"
        db.execute(s)
        mem.execute(s)
    want = answers(mem)
    assert answers(db) == want
    db.close()
    db = DB(path)
    assert answers(db) == want
    db.close()
    # A checkpoint that names removed vectors is refused by the earlier
    # build, which would bring them back.
    assert dropped_ids(path)["emb"] > 0
    opened = subprocess.run([old_python, "-c", "import sys, velkora; velkora.DB(sys.argv[1])", path],
                            capture_output=True, text=True)
    assert opened.returncode != 0 and "snapshot format v5" in opened.stderr, opened.stderr[-500:]
