"""A directory's lock belongs to the process that opened it and to nothing
else: copies of the program made by fork (os.fork() that never touches the
handle, a multiprocessing fork pool) and the checkpoint children of other
databases do not keep it, so closing the database, or killing the process
that opened it, frees the directory at once. With 70 databases whose
checkpoint children run at once and a fork of the program, a kill of the
program ends every checkpoint child: none writes into the directory once a
new opener holds it."""
import json
import os
import signal
import subprocess
import sys

import pytest

from velkora import DB

COPIES = r"""
import multiprocessing, os, sys, time, velkora
path, copy, end = sys.argv[1:4]

def hold(mark):
    open(mark, "w").close()
    time.sleep(60)
db = velkora.DB(path)
db.execute("INSERT INTO c (_key, n) VALUES ('a', 1), ('b', 2)")
if copy == "fork":
    pid = os.fork()
    if pid == 0:
        time.sleep(60)
        os._exit(0)
    pids = [pid]
else:
    pool = multiprocessing.get_context("fork").Pool(2)
    assert pool.map(abs, range(-4, 0)) == [4, 3, 2, 1]
    pids = [p.pid for p in pool._pool]
    # Busy workers outlive a killed program.
    marks = [path + f".busy{i}" for i in range(2)]
    busy = pool.map_async(hold, marks, chunksize=1)
    while not all(os.path.exists(m) for m in marks):
        time.sleep(0.001)
print(" ".join(map(str, pids)), flush=True)
if end == "close":
    db.close()
    try:
        again = velkora.DB(path)
        print(again.node_count(), flush=True)
        again.close()
    except OSError as e:
        print(e, flush=True)
    for pid in pids:
        os.kill(pid, 9)
else:
    sys.stdin.readline()
"""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("copy", ["fork", "pool"])
@pytest.mark.parametrize("end", ["close", "kill"])
def test_copies_of_the_program_do_not_hold_the_directory(tmp_path, copy, end):
    """The program forks (a copy that sleeps, or a pool of two workers),
    then closes the database or is killed: while the copies live on, the
    directory opens again at once, in the same process or another."""
    path = str(tmp_path / "db")
    proc = subprocess.Popen([sys.executable, "-c", COPIES, path, copy, end], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    copies = []
    try:
        copies = [int(p) for p in proc.stdout.readline().split()]
        assert len(copies) == (1 if copy == "fork" else 2)
        if end == "close":
            assert proc.stdout.readline().strip() == "2"
        else:
            proc.kill()
            proc.wait()
            with DB(path) as again:
                assert again.node_count() == 2
            # Opened while a copy lived.
            assert any(alive(pid) for pid in copies)
    finally:
        proc.kill()
        proc.wait()
        for pid in copies:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


TWO = r"""
import ctypes, os, signal, sys, velkora
a_path, b_path = sys.argv[1:3]
lib = ctypes.PyDLL(velkora.__file__)
lib.velkora_test_set_upkeep_log_bytes.argtypes = [ctypes.c_uint64]
lib.velkora_test_set_upkeep_log_bytes(4096)
# Each checkpoint child stops itself before it writes its topology files.
lib.velkora_test_signal_at_step.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
lib.velkora_test_signal_at_step(b"write nodes.bin.tmp", -signal.SIGSTOP, 0, 1)
b = velkora.DB(b_path)
b.execute("INSERT INTO c (_key, n) VALUES ('b0', 0)")
a = velkora.DB(a_path)
i = 0
while not os.path.exists(os.path.join(a_path, "wal.old")):
    a.execute(f"INSERT INTO c (_key, n) VALUES ('a{i}', {i})")
    i += 1
b.close()
try:
    b = velkora.DB(b_path)
    print("reopened", b.node_count(), flush=True)
    b.close()
except OSError as e:
    print(e, flush=True)
a.execute("INSERT INTO c (_key, n) VALUES ('last', 0)")
a.close()
a = velkora.DB(a_path)
print("rows", a.node_count() == i + 1, flush=True)
"""


def test_a_checkpoint_child_does_not_hold_another_database(tmp_path):
    """Two databases in one process, a checkpoint child of A running (held
    at a step): B closes and opens again at once; A's child ends with A."""
    out = subprocess.run([sys.executable, "-c", TWO, str(tmp_path / "a"), str(tmp_path / "b")], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = [x for x in out.stdout.splitlines() if x != "stop"]
    assert lines == ["reopened 1", "rows True"]


MANY = 70

# Opens MANY directories, writes each until its checkpoint child forked
# (each child stops itself at a step, as a slow one would be there), forks
# a copy of the program, and waits to be killed.
MANY_WRITER = r"""
import ctypes, json, os, signal, sys, time, velkora
base, many = sys.argv[1], int(sys.argv[2])
lib = ctypes.PyDLL(velkora.__file__)
lib.velkora_test_set_upkeep_log_bytes.argtypes = [ctypes.c_uint64]
lib.velkora_test_set_upkeep_log_bytes(4096)
lib.velkora_test_signal_at_step.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
lib.velkora_test_signal_at_step(b"write nodes.bin.tmp", -signal.SIGSTOP, 0, 1)
dbs, written = [], []
for k in range(many):
    path = os.path.join(base, f"d{k}")
    db = velkora.DB(path)
    i = 0
    while not os.path.exists(os.path.join(path, "wal.old")):
        db.execute(f"INSERT INTO c (_key, n) VALUES ('k{i}', {i})")
        i += 1
    dbs.append(db)
    written.append(i)
children = set()
for tid in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{tid}/children") as f:
        children.update(int(x) for x in f.read().split())
copy = os.fork()
if copy == 0:
    time.sleep(120)
    os._exit(0)
print("state " + json.dumps({"children": sorted(children), "copy": copy, "written": written}), flush=True)
sys.stdin.readline()
"""

# As a supervisor would: adopts the orphans of what it starts, kills the
# writer, opens every directory again at once and writes, then lets any
# checkpoint child that lives on run, and reports how each ended and
# whether a directory changed after its new opener closed it.
MANY_RUNNER = r"""
import ctypes, json, os, signal, subprocess, sys, time, velkora
base, many, writer = sys.argv[1], int(sys.argv[2]), sys.argv[3]
PR_SET_CHILD_SUBREAPER = 36
assert ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
proc = subprocess.Popen([sys.executable, "-c", writer, base, str(many)], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True)
state = None
for line in proc.stdout:
    if line.startswith("state "):
        state = json.loads(line[6:])
        break
def stopped(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"
    except OSError:
        return False
deadline = time.monotonic() + 60
while not all(stopped(p) for p in state["children"]):
    assert time.monotonic() < deadline, "checkpoint children not at their step"
    time.sleep(0.01)
proc.kill()
proc.wait()
refused = 0
files = {}
for k in range(many):
    path = os.path.join(base, f"d{k}")
    try:
        db = velkora.DB(path)
    except OSError:
        refused += 1
        continue
    db.execute("INSERT INTO c (_key, n) VALUES ('after', 1)")
    db.close()
    files[k] = sorted((n, os.stat(os.path.join(path, n)).st_size, os.stat(os.path.join(path, n)).st_mtime_ns)
                      for n in os.listdir(path))
# A checkpoint child that lived on would go on writing now.
for pid in state["children"]:
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass
os.kill(state["copy"], signal.SIGKILL)
ends = {}
deadline = time.monotonic() + 60
while len(ends) < len(state["children"]) + 1 and time.monotonic() < deadline:
    pid, status = os.waitpid(-1, os.WNOHANG)
    if pid == 0:
        time.sleep(0.01)
        continue
    ends[pid] = os.WTERMSIG(status) if os.WIFSIGNALED(status) else -os.WEXITSTATUS(status)
changed, counts = [], []
for k, before in files.items():
    path = os.path.join(base, f"d{k}")
    now = sorted((n, os.stat(os.path.join(path, n)).st_size, os.stat(os.path.join(path, n)).st_mtime_ns)
                 for n in os.listdir(path))
    if now != before:
        changed.append(k)
    with velkora.DB(path) as db:
        counts.append(db.node_count() == state["written"][k] + 1)
print(json.dumps({"children": len(state["children"]), "refused": refused, "changed": changed,
                  "killed": sum(ends.get(p) == signal.SIGKILL for p in state["children"]),
                  "ended": sum(p in ends for p in state["children"]), "counts": all(counts)}))
"""


def test_a_killed_program_with_many_databases_leaves_no_checkpoint_child(tmp_path):
    """70 databases, each with a checkpoint child at work, and a fork of the
    program alive: killed, the program takes every checkpoint child with it
    (each killed, none finishing), and the directories, opened anew at
    once, are written by no orphan."""
    out = subprocess.run([sys.executable, "-c", MANY_RUNNER, str(tmp_path), str(MANY), MANY_WRITER],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    got = json.loads(out.stdout.splitlines()[-1])
    assert got == {"children": MANY, "refused": 0, "changed": [], "killed": MANY, "ended": MANY, "counts": True}
