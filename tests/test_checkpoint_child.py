"""The checkpoint child of a directory database as programs call it: writes
from the main thread, from a new thread per write, from a thread pool, in a
program that ignores SIGCHLD and in one that reaps its children itself all
commit their checkpoints, none turns into a compaction, no child is left a
zombie, and the answers equal the same writes in memory, live and reopened.
The child outlives the thread that forked it and dies with the process. Its
private memory, sampled from outside, stays small against the database's,
with the writer idle and writing; the index files it saves load as they
are."""
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import velkora

HERE = os.path.dirname(os.path.abspath(__file__))

WRITER = r"""
import concurrent.futures, ctypes, json, os, signal, sys, threading, time
import velkora
path, mode = sys.argv[1], sys.argv[2]
hook = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
hook.argtypes = [ctypes.c_uint64]
hook(4096)
done = threading.Event()
if mode == "ignored":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
elif mode == "reaper":
    def reap():
        while not done.is_set():
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                time.sleep(0.001)
    threading.Thread(target=reap, daemon=True).start()
pool = concurrent.futures.ThreadPoolExecutor(3)

def call(fn):
    if mode == "pool":
        return pool.submit(fn).result()
    if mode != "thread":
        return fn()
    failed = []
    def run():
        try:
            fn()
        except BaseException as e:
            failed.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if failed:
        raise failed[0]

def generation():
    try:
        with open(os.path.join(path, "manifest.json")) as f:
            return json.load(f)["generation"]
    except FileNotFoundError:
        return 0

def rows(db):
    out = []
    for h in db.query("SELECT * FROM c ORDER BY _key"):
        p = json.loads(h.payload)
        out.append((h.slug, {k: v for k, v in p.items() if not k.endswith("_unix")}))
    return out + [db.query("SELECT n, COUNT(*) AS k FROM c GROUP BY n ORDER BY n")[0].payload]

def zombies():
    found = 0
    for tid in os.listdir("/proc/self/task"):
        try:  # a thread may end between the listing and the read
            with open(f"/proc/self/task/{tid}/children") as f:
                pids = f.read().split()
        except FileNotFoundError:
            continue
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as s:
                    found += s.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                pass
    return found

db, mem = velkora.DB(path), velkora.DB()
first = generation()
inodes = set()
i = 0
while i < 150 or (generation() - first - (len(inodes) - 1) < 4 and i < 4000):
    sql = f"INSERT INTO c (_key, n, t) VALUES ('a{i}', {i % 7}, 'row {i}'), ('b{i}', {i % 5}, 'other {i}')"
    call(lambda: db.execute(sql))
    mem.execute(sql)
    inodes.add(os.stat(os.path.join(path, "payloads.bin")).st_ino)
    i += 1
compactions = len(inodes) - 1
out = {"checkpoints": generation() - first - compactions, "compactions": compactions, "writes": i,
       "live": rows(db) == rows(mem)}
db.close()
done.set()
db = velkora.DB(path)
out["reopened"] = rows(db) == rows(mem)
db.close()
out["zombies"] = zombies()
print(json.dumps(out))
"""


@pytest.mark.parametrize("mode", ["main", "thread", "pool", "ignored", "reaper"])
def test_checkpoints_commit_whichever_thread_writes_and_whoever_reaps(tmp_path, mode):
    """Writes on the main thread, on a new thread each, on a pool, with
    SIGCHLD ignored, with a thread reaping every child of the program: the
    checkpoints commit and, as on the main thread, no upkeep of this load
    (new rows only) becomes a compaction."""
    out = subprocess.run([sys.executable, "-c", WRITER, str(tmp_path / "db"), mode], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout)
    assert got["checkpoints"] >= 4 and got["compactions"] == 0, got
    assert got["live"] and got["reopened"] and got["zombies"] == 0, got


DYING = r"""
import ctypes, os, signal, sys, threading
import velkora
path = sys.argv[1]
lib = ctypes.PyDLL(velkora.__file__)
lib.velkora_test_set_upkeep_log_bytes.argtypes = [ctypes.c_uint64]
lib.velkora_test_set_upkeep_log_bytes(4096)
lib.velkora_test_signal_at_step.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
lib.velkora_test_signal_at_step(sys.argv[2].encode(), -signal.SIGSTOP, 0, 1)
db = velkora.DB(path)
i = 0
while not os.path.exists(os.path.join(path, "wal.old")):
    t = threading.Thread(target=db.execute, args=(f"INSERT INTO c (_key, n) VALUES ('k{i}', {i})",))
    t.start()
    t.join()
    i += 1
print("forked", i, flush=True)
sys.stdin.readline()
"""


def children(pid):
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:  # a thread may end between the listing and the read
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found.extend(int(x) for x in f.read().split())
        except FileNotFoundError:
            pass
    return found


def state(pid):
    """The state letter of process `pid`, None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


@pytest.mark.parametrize("step", ["write nodes.bin.tmp", "end checkpoint child"])
def test_the_child_outlives_its_thread_and_dies_with_the_writer(tmp_path, step):
    """A checkpoint forked by a thread that ended goes on (here it stops
    itself at `step`); the writer killed alone, the child is killed by the
    kernel, stopped as it is, and writes nothing more; reopening finds every
    acknowledged write and no leftover."""
    path = str(tmp_path / "db")
    proc = subprocess.Popen([sys.executable, "-c", DYING, path, step], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        lines = []
        while "stop" not in lines or not any(x.startswith("forked") for x in lines):
            line = proc.stdout.readline()
            assert line, lines
            lines.append(line.strip())
        written = int(next(x for x in lines if x.startswith("forked")).split()[1])
        deadline = time.monotonic() + 30
        child = []
        while not child or state(child[0]) != "T":
            assert time.monotonic() < deadline, "no stopped checkpoint child"
            child = children(proc.pid)
            time.sleep(0.01)
        files = sorted(os.listdir(path))
    finally:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + 30
    while state(child[0]) not in (None, "Z"):
        assert time.monotonic() < deadline, f"the child lives on: {state(child[0])}"
        time.sleep(0.01)
    assert sorted(os.listdir(path)) == files
    db = velkora.DB(path)
    assert db.node_count() == written
    assert not [n for n in os.listdir(path) if n.endswith(".tmp") or n in ("wal.old", "compact.pending")]
    db.close()


MEMORY = r"""
import ctypes, json, signal, sys, velkora
path, rows, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lib = ctypes.PyDLL(velkora.__file__)
def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))
if mode == "load":
    # A log of every write, no upkeep on the way: the next opening replays it.
    db = velkora.DB(path)
    for s in ["CREATE INDEX ON d USING btree (n)", "CREATE INDEX ON d USING gin (t)",
              "CREATE INDEX ON d USING search (t)"]:
        db.execute(s)
    for at in range(0, rows, 2000):
        db.execute("INSERT INTO d (_key, n, t) VALUES " +
                   ",".join(f"('k{i}', {i % 500}, 'word{i % 1000} text {i} of row')" for i in range(at, at + 2000)))
    db.close()
    sys.exit(0)
lib.velkora_test_set_upkeep_log_bytes.argtypes = [ctypes.c_uint64]
lib.velkora_test_set_upkeep_log_bytes(4096)
lib.velkora_test_signal_at_step.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
lib.velkora_test_signal_at_step(b"end checkpoint child", -signal.SIGSTOP, 0, 1)
before = rss()
db = velkora.DB(path)
db.query("SELECT COUNT(*) AS c FROM d WHERE n = 3 AND t LIKE '%word3%'")
print(rss() - before, flush=True)
# The write past the log's size forks the checkpoint.
db.execute("INSERT INTO d (_key, n, t) VALUES ('x', 1, 'x')")
if mode == "writes":
    for k in range(100):
        db.execute(f"UPDATE d SET n = {k + 1000}, t = 'changed {k}' WHERE n = {k}")
print("written", flush=True)
sys.stdin.readline()
db.close()
"""


def private_dirty(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("Private_Dirty:"))


@pytest.mark.parametrize("mode", ["idle", "writes"])
def test_the_childs_private_memory_stays_small(tmp_path, mode):
    """A checkpoint of a database with B-tree, GIN and keyword indexes, its
    state replayed from the log: the child's private memory (sampled from
    outside while it runs, and once it stopped itself with its files
    written) stays within half of what the database holds in the writer,
    whether the writer is idle or updates a fifth of the rows meanwhile."""
    path = str(tmp_path / "db")
    subprocess.run([sys.executable, "-c", MEMORY, path, "20000", "load"], check=True, timeout=300)
    proc = subprocess.Popen([sys.executable, "-c", MEMORY, path, "20000", mode], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        held = int(proc.stdout.readline())
        child, peak = None, 0
        deadline = time.monotonic() + 60
        while child is None or state(child) != "T":
            assert time.monotonic() < deadline, "no checkpoint child stopped"
            if child is None:
                found = children(proc.pid)
                child = found[0] if found else None
                time.sleep(0.001)
                continue
            try:
                peak = max(peak, private_dirty(child))
            except (OSError, StopIteration):
                pass
        # The child's own "stop" may come first.
        while proc.stdout.readline().strip() != "written":
            pass
        peak = max(peak, private_dirty(child))
        os.kill(child, signal.SIGCONT)
        proc.stdin.write("\n")
        proc.stdin.flush()
        assert proc.wait(timeout=120) == 0
    finally:
        proc.kill()
    assert peak <= held / 2, f"child {peak >> 20} MiB private against {held >> 20} MiB held by the database"


def test_the_index_files_a_checkpoint_saves_load_as_they_are(tmp_path):
    """gin.bin and search.bin as a checkpoint writes them (in parts, marked
    with the start of its log; the keyword index's added documents merged as
    it is written, not folded first) are what the next opening loads,
    leaving them as they are. Every answer equals the same writes in
    memory."""
    hook = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
    hook.argtypes = [ctypes.c_uint64]
    path = str(tmp_path / "db")
    queries = ["SELECT _key FROM c WHERE t LIKE '%ord1%' ORDER BY _key",
               "SELECT _key FROM c WHERE SEARCH('wrd7') ORDER BY _key",
               "SELECT _key FROM c WHERE SEARCH('row 4') ORDER BY _key",
               "SELECT COUNT(*) AS k FROM c WHERE n = 3"]
    mem = velkora.DB()
    hook(4096)
    try:
        db = velkora.DB(path)
        for s in ["CREATE INDEX ON c USING gin (t)", "CREATE INDEX ON c USING search (t)"]:
            db.execute(s)
            mem.execute(s)
        i = 0
        while not os.path.exists(os.path.join(path, "wal.old")):
            s = f"INSERT INTO c (_key, n, t) VALUES ('k{i}', {i % 7}, 'word{i % 13} row {i}')"
            db.execute(s)
            mem.execute(s)
            i += 1
        # The child ends once its files are written; closing then commits
        # them, with nothing in the new log.
        wait_for_ended_child()
        db.close()
    finally:
        hook(0)
    assert not os.path.exists(os.path.join(path, "wal.old"))
    saved = {}
    for name in ("gin.bin", "search.bin"):
        with open(os.path.join(path, name), "rb") as f:
            saved[name] = f.read()
    db = velkora.DB(path)
    for name, data in saved.items():
        with open(os.path.join(path, name), "rb") as f:
            assert f.read() == data, name
    for q in queries:
        assert [(h.slug, h.payload) for h in db.query(q)] == [(h.slug, h.payload) for h in mem.query(q)], q
    db.close()


def wait_for_ended_child(forked=None):
    """Waits until a child of this process (one of `forked`) has ended."""
    deadline = time.monotonic() + 60
    while not any(state(c) == "Z" for c in (forked or children(os.getpid()))):
        assert time.monotonic() < deadline, "the checkpoint child did not end"
        time.sleep(0.01)


def cells_body(path):
    """cells.bin but for its head (which names the generation) and its
    checksum."""
    with open(path, "rb") as f:
        data = f.read()
    tag_len = int.from_bytes(data[16:20], "little")
    return data[20 + tag_len:-4]


def test_a_checkpoint_saves_the_cells_of_records_never_read(tmp_path):
    """A load that no query read: the checkpoint's child makes the columns
    from the records (one at a time) and saves them in cells.bin, the same
    bytes, but for the generation, as the writer saves once an opening has
    read every record; so the opening after the checkpoint loads them. Two
    collections, random rows with numbers, booleans, nulls, a late field,
    nested values, mostly distinct strings (not kept as a column), more
    fields than a fill makes columns for, and removed rows. Every answer
    equals the same writes in memory."""
    import random
    import shutil
    rng = random.Random(88)
    hook = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
    hook.argtypes = [ctypes.c_uint64]
    path = str(tmp_path / "db")
    mem = velkora.DB()

    def row(i):
        r = {"n": rng.randrange(50), "score": rng.random(), "flag": rng.random() < 0.5,
             "title": f"title {i} {rng.random()}", "tag": rng.choice(["a", "b", "c", None])}
        if i > 3000:
            r["late"] = rng.randrange(-5, 5)
        if i % 7 == 0:
            r["obj"] = {"x": i}
        return r

    def wide(i):
        return {f"f{k}": (i * k) % 11 for k in range(12)}

    def put(db, coll, rows):
        for key, r in rows:
            db.put(f"{coll}/{key}", json.dumps({"_collection": coll, **r}))

    hook(1 << 16)
    try:
        db = velkora.DB(path)
        gone = []
        for at in range(0, 6000, 500):
            rows = [(f"k{i}", row(i)) for i in range(at, at + 500)]
            gone += [key for key, r in rows if r["n"] == 7]
            for d in (db, mem):
                put(d, "c", rows)
                put(d, "w", [(f"w{i}", wide(i)) for i in range(at // 10, at // 10 + 50)])
        # Removed without a query (which would read a column).
        for d in (db, mem):
            for key in gone:
                d.remove(f"c/{key}")
        # More rows until a checkpoint forks at the end of a statement.
        i = 6000
        while True:
            before = set(children(os.getpid()))
            rows = [(f"k{i}", row(i))]
            for d in (db, mem):
                put(d, "c", rows)
            i += 1
            forked = set(children(os.getpid())) - before
            if forked:
                break
        wait_for_ended_child(forked)
        db.close()
    finally:
        hook(0)
    assert not os.path.exists(os.path.join(path, "wal.old"))
    saved = cells_body(os.path.join(path, "cells.bin"))
    # The writer's: an opening without cells.bin reads every record, then
    # compact() saves what it made.
    again = str(tmp_path / "again")
    shutil.copytree(path, again)
    os.remove(os.path.join(again, "cells.bin"))
    db = velkora.DB(again)
    db.compact()
    db.close()
    assert cells_body(os.path.join(again, "cells.bin")) == saved
    db = velkora.DB(path)
    for q in ["SELECT COUNT(*) AS k FROM c WHERE n = 3 AND score > 0.5",
              "SELECT _key FROM c WHERE flag = true AND late < 0 ORDER BY _key",
              "SELECT tag, COUNT(*) AS k FROM c GROUP BY tag ORDER BY tag",
              "SELECT _key FROM c WHERE tag IS NULL AND n < 5 ORDER BY _key",
              "SELECT _key FROM c WHERE title LIKE 'title 59%' ORDER BY _key",
              "SELECT _key FROM w WHERE f3 = 4 AND f11 < 6 ORDER BY _key",
              "SELECT COUNT(*) AS k FROM w WHERE f9 > 2"]:
        assert [(h.slug, h.payload) for h in db.query(q)] == [(h.slug, h.payload) for h in mem.query(q)], q
    db.close()
