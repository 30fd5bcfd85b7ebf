"""The checkpoint child of a directory database as programs call it: writes
from the main thread, from a new thread per write, from a thread pool, in a
program that ignores SIGCHLD and in one that reaps its children itself all
commit their checkpoints, none turns into a compaction, no child is left a
zombie, and the answers equal the same writes in memory, live and reopened.
The child outlives the thread that forked it and dies with the process."""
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
        with open(f"/proc/self/task/{tid}/children") as f:
            for pid in f.read().split():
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
        with open(f"/proc/{pid}/task/{tid}/children") as f:
            found.extend(int(x) for x in f.read().split())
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

