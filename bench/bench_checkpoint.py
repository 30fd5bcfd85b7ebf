"""The checkpoint of a directory database as programs call it: writes from
threads that come and go, a program that ignores SIGCHLD or reaps its
children itself, and the memory of the checkpoint's child.

  writers       a directory of --rows rows (loaded, compacted) takes --puts
                puts of --doc-kb KB documents under new keys (by default
                enough to grow it 1.5 times: a few upkeeps), its upkeep
                running past --upkeep-kib KiB of log, the writes made
                  main        on the main thread (the peer of the others)
                  thread      each on a new thread (a thread per request)
                  pool        on a pool of four threads
                  ignored     on the main thread, SIGCHLD set to SIG_IGN
                  reaper      on the main thread, while a thread reaps every
                              child of the program (os.waitpid(-1))
                the checkpoints committed, the full compactions, and the
                longest write, against the main thread's; at each size
  memory        a fresh process opens a compacted directory of --mem-rows
                rows and writes large documents until a checkpoint forks
                (reopened), or loads them itself, without an index (loaded)
                or with a B-tree and a GIN index (indexed), until one forks
                past them; this process samples the child's /proc
                smaps_rollup until it ends, with the writer idle and with
                the writer loading rows meanwhile: the child's private
                memory (peak) against the writer's steady RSS, and writer +
                child PSS against the writer's steady PSS
  open          a process loads --open-rows rows into a fresh directory
                (autocommit INSERTs of 5,000 rows, upkeep past 1 MiB of
                log) without an index (plain), with a B-tree and a GIN
                index (indexed) or with a keyword search index (search),
                and closes it once a checkpoint forked past them has ended,
                so that its files hold every row; a fresh process then
                opens it and answers SELECT COUNT(*) and a first condition
                on two members, against the same directory after compact()
  reopen        a directory closed while a copy of the program made by fork,
                a multiprocessing fork pool, another database's checkpoint
                child or 70 other databases (each with a checkpoint child,
                and a fork) live on, or its opener killed while a fork of it
                lives: the time until it opens again (--reopens rounds)
  stop          Ctrl-C at a random moment of compact() of --stop-rows rows,
                without an index (plain) and with a B-tree, a GIN, a BM25 and
                an HNSW index (indexed): p50, p95, p99 and the longest wait
                for KeyboardInterrupt

    python bench/bench_checkpoint.py [--rows 300000 3000000] [--puts N] [--mem-rows 1000000]
                                     [--open-rows 300000 1000000] [--stop-rows 1000000] [--stops 50]
                                     [--stop-setups plain indexed] [--reopens 20] [--reopen-cap 2]
"""
import argparse
import inspect
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import velkora

from bench_load import batch_rows, batches, insert_sql

MODES = ["main", "thread", "pool", "ignored", "reaper"]

def children(pid="self"):
    """The pids of process `pid`'s children; a thread that ends meanwhile is passed over."""
    found = set()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found.update(int(x) for x in f.read().split())
        except OSError:
            pass
    return found


WRITER_SCRIPT = r"""
import concurrent.futures, ctypes, json, os, signal, sys, threading, time, velkora
path, mode, puts, doc_kb, upkeep = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
hook = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
hook.argtypes = [ctypes.c_uint64]
hook(upkeep)
done = False
if mode == "ignored":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
if mode == "reaper":
    def reap():
        while not done:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                time.sleep(0.001)
    threading.Thread(target=reap, daemon=True).start()
pool = concurrent.futures.ThreadPoolExecutor(4)

def generation():
    with open(os.path.join(path, "manifest.json")) as f:
        return json.load(f)["generation"]

def payloads():
    return os.stat(os.path.join(path, "payloads.bin")).st_ino

db = velkora.DB(path)
first, inodes = generation(), {payloads()}
compactions, longest, whole = 0, 0.0, 0.0
text = "x" * (doc_kb * 1024)
for i in range(puts):
    doc = json.dumps({"i": i, "text": text})
    put = lambda: db.put(f"blob/b{i}", doc)
    t = time.perf_counter()
    if mode == "thread":
        th = threading.Thread(target=put)
        th.start()
        th.join()
    elif mode == "pool":
        pool.submit(put).result()
    else:
        put()
    dt = time.perf_counter() - t
    whole += dt
    longest = max(longest, dt)
    ino = payloads()
    if ino not in inodes:
        inodes.add(ino)
        compactions += 1
generations = generation() - first
done = True
db.close()
print(json.dumps({"checkpoints": generations - compactions, "compactions": compactions, "longest": longest,
                  "whole": whole}))
"""

MEMORY_SCRIPT = inspect.getsource(children) + r"""
import ctypes, json, os, sys, threading, time, velkora
from bench_load import batch_rows, insert_sql
path, rows, writes, state = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "writes", sys.argv[4]
loaded = state != "reopened"
# The upkeep runs once the log passes a quarter of payloads.bin.
hook = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
hook.argtypes = [ctypes.c_uint64]
hook(1 << 20)

def rollup():
    out = {}
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1]) * 1024
    return out

db = velkora.DB(path)
if state == "indexed":
    db.execute("CREATE INDEX ON items USING btree (n)")
    db.execute("CREATE INDEX ON items USING gin (title)")
blob = "y" * (1 << 20)
i = 0
start = 0
if loaded:
    # This process loads the rows (autocommit 5000-row INSERTs) and goes on
    # until a checkpoint forks past them.
    while True:
        before = children()
        steady = rollup()
        db.execute(insert_sql(batch_rows(start, 5000)))
        start += 5000
        if start >= rows and children() - before:
            break
else:
    start = rows
    while not os.path.exists(os.path.join(path, "wal.old")):
        steady = rollup()
        db.put(f"blob/b{i}", json.dumps({"i": i, "text": blob}))
        i += 1
with open(os.path.join(path, "manifest.json")) as f:
    before = json.load(f)["generation"]
print(json.dumps({"rss": steady["Rss"], "pss": steady["Pss"]}), flush=True)
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
written = 0
while not stop.is_set():
    if writes:
        db.execute(insert_sql(batch_rows(start, 5000)))
        start += 5000
        written += 5000
    else:
        time.sleep(0.005)
db.put("blob/last", "{}")
with open(os.path.join(path, "manifest.json")) as f:
    after = json.load(f)["generation"]
db.close()
print(json.dumps({"committed": after > before, "written": written}), flush=True)
"""


OPEN_LOAD_SCRIPT = inspect.getsource(children) + r"""
import ctypes, os, sys, time, velkora
from bench_load import batch_rows, insert_sql
path, rows, setup = sys.argv[1], int(sys.argv[2]), sys.argv[3]
hook = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
hook.argtypes = [ctypes.c_uint64]
hook(1 << 20)

def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as s:
            return s.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True

db = velkora.DB(path)
if setup == "indexed":
    db.execute("CREATE INDEX ON items USING btree (n)")
    db.execute("CREATE INDEX ON items USING gin (title)")
elif setup == "search":
    db.execute("CREATE INDEX ON items USING search (title)")
start = 0
# Past the rows, until a checkpoint forks at the end of a statement: its
# files hold every row, and the log none.
while True:
    before = children()
    db.execute(insert_sql(batch_rows(start, 5000)))
    start += 5000
    forked = children() - before
    if start >= rows and forked:
        break
while not all(ended(pid) for pid in forked):
    time.sleep(0.01)
# Closing commits the files of the child that ended.
db.close()
assert not os.path.exists(os.path.join(path, "wal.old"))
print(start)
"""

OPENED_SCRIPT = r"""
import json, sys, time, velkora
t = time.perf_counter()
db = velkora.DB(sys.argv[1])
count = db.query("SELECT COUNT(*) AS c FROM items")[0].payload
opened = time.perf_counter() - t
t = time.perf_counter()
first = db.query("SELECT COUNT(*) AS c FROM items WHERE n = 3 AND score > 0.5")[0].payload
queried = time.perf_counter() - t
db.close()
print(json.dumps({"open": opened, "first": queried, "answer": [count, first]}))
"""

STOP_SCRIPT = r"""
import json, os, random, signal, subprocess, sys, time, velkora
path, rounds, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
# As a terminal's Ctrl-C: from another process (a call holds the GIL), with
# Python's handler installed (a process started in the background has
# SIGINT ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
sender = subprocess.Popen([sys.executable, "-c",
                           "import os, sys, time\n"
                           "for line in sys.stdin:\n"
                           "    time.sleep(float(line))\n"
                           "    sent = time.monotonic()\n"
                           "    os.kill(int(sys.argv[1]), 2)\n"
                           "    print(sent, flush=True)\n", str(os.getpid())],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
db = velkora.DB(path)
db.put("stop/first", "{}")
t = time.monotonic()
db.compact()
whole = time.monotonic() - t
waits = []
for k in range(rounds):
    # A change, so that compact() rewrites the directory.
    db.put(f"stop/s{k}", "{}")
    sender.stdin.write(f"{rng.uniform(0, whole)}\n")
    sender.stdin.flush()
    done = False
    try:
        db.compact()
        done = True
        time.sleep(whole + 1)  # the signal comes after: let it go by
    except KeyboardInterrupt:
        end = time.monotonic()
        if not done:
            waits.append(end - float(sender.stdout.readline()))
    if done:
        sender.stdout.readline()
sender.stdin.close()
sender.wait()
db.close()
print(json.dumps({"whole": whole, "waits": waits}))
"""

# A directory is closed (or its opener killed) while other holders of what
# the process had live on, then opened again: milliseconds from the close
# (or from the reaping of the killed opener) to an opening that succeeds,
# retried while refused, for at most `cap` seconds (None: refused all along).
REOPEN_SCRIPT = r"""
import ctypes, json, multiprocessing, os, signal, subprocess, sys, time, velkora
base, setup, rounds, cap = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
lib = ctypes.PyDLL(velkora.__file__)
lib.velkora_test_set_upkeep_log_bytes.argtypes = [ctypes.c_uint64]
lib.velkora_test_signal_at_step.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]

def reopen(path, since):
    while True:
        try:
            velkora.DB(path).close()
            return (time.perf_counter() - since) * 1e3
        except OSError:
            if time.perf_counter() - since > cap:
                return None
            time.sleep(0.0005)

def copy_of_program():
    pid = os.fork()
    if pid == 0:
        time.sleep(cap + 1)
        os._exit(0)
    return pid

def checkpointing(path):
    # Written until its checkpoint child forks; the child holds itself at a
    # step, as a slow one would be there.
    db = velkora.DB(path)
    i = 0
    while not os.path.exists(os.path.join(path, "wal.old")):
        db.execute(f"INSERT INTO c (_key, n) VALUES ('k{i}', {i})")
        i += 1
    return db

lib.velkora_test_signal_at_step(b"write nodes.bin.tmp", -signal.SIGSTOP, 0, 1)
waits = []
for r in range(rounds):
    path = os.path.join(base, f"db{r}")
    if setup == "killed":
        opener = subprocess.Popen([sys.executable, "-c",
                                   "import os, sys, time, velkora\n"
                                   "db = velkora.DB(sys.argv[1])\n"
                                   "db.execute(\"INSERT INTO c (_key, n) VALUES ('a', 1)\")\n"
                                   "if os.fork() == 0:\n"
                                   "    time.sleep(float(sys.argv[2]) + 1)\n"
                                   "    os._exit(0)\n"
                                   "print('ready', flush=True)\n"
                                   "time.sleep(60)\n", path, str(cap)], stdout=subprocess.PIPE, text=True)
        opener.stdout.readline()
        opener.kill()
        opener.wait()
        waits.append(reopen(path, time.perf_counter()))
        continue
    db = velkora.DB(path)
    db.execute("INSERT INTO c (_key, n) VALUES ('a', 1)")
    # What lives on, made while the database is open.
    copies, others, pool = [], [], None
    if setup in ("checkpoint", "70 dbs"):
        lib.velkora_test_set_upkeep_log_bytes(4096)
        for k in range(1 if setup == "checkpoint" else 70):
            others.append(checkpointing(os.path.join(base, f"other{r}_{k}")))
        lib.velkora_test_set_upkeep_log_bytes(0)
    if setup in ("fork", "70 dbs"):
        copies.append(copy_of_program())
    if setup == "pool":
        pool = multiprocessing.get_context("fork").Pool(2)
        pool.map(abs, range(4))
    db.close()
    waits.append(reopen(path, time.perf_counter()))
    for pid in copies:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    if pool is not None:
        pool.terminate()
    for other in others:
        other.close()
print(json.dumps(waits))
"""

COMPACT_ONLY_SCRIPT = r"""
import sys, velkora
db = velkora.DB(sys.argv[1])
db.compact()
db.close()
"""


def scratch():
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    return tempfile.mkdtemp(prefix="velkora-checkpoint-", dir=base)


# Index setups of the stop section: none, and one of every kind whose file
# a compaction writes or whose structure it saves (the rows then carry an
# 8-dimensional vector for the HNSW graph).
STOP_SETUPS = {
    "plain": [],
    "indexed": ["CREATE TABLE items (emb VECTOR)", "CREATE INDEX ON items USING btree (n)",
                "CREATE INDEX ON items USING gin (title)", "CREATE INDEX ON items USING bm25 (title)",
                "CREATE INDEX ON items USING hnsw (emb)"],
}


def vector_insert_sql(data, start):
    rng = random.Random(start)
    values = ",".join(f"('{k}', '{t}', {n}, {s:.9f}, 0, [{','.join(f'{rng.uniform(-1, 1):.4f}' for _ in range(8))}])"
                      for k, t, n, s in data)
    return "INSERT INTO items (_key, title, n, score, flag, emb) VALUES " + values


def loaded_dir(path, rows, setup=()):
    db = velkora.DB(path)
    for sql in setup:
        db.execute(sql)
    vectors = any("hnsw" in sql for sql in setup)
    for start, count in batches(rows, 5000):
        data = batch_rows(start, count)
        db.execute(vector_insert_sql(data, start) if vectors else insert_sql(data))
    db.compact()
    db.close()


def run_writer(path, mode, args, puts):
    out = subprocess.run([sys.executable, "-c", WRITER_SCRIPT, path, mode, str(puts), str(args.doc_kb),
                          str(args.upkeep_kib << 10)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main_writers(args):
    for rows in args.rows:
        # The upkeep comes each time the log passes a quarter of
        # payloads.bin (about 100 bytes a row).
        puts = args.puts or max(1, 3 * rows * 100 // (2 * args.doc_kb * 1024))
        tmp = scratch()
        try:
            base = os.path.join(tmp, "base")
            loaded_dir(base, rows)
            runs = {m: [] for m in MODES}
            for _ in range(args.repeat):
                for mode in MODES:
                    path = os.path.join(tmp, mode)
                    shutil.copytree(base, path)
                    runs[mode].append(run_writer(path, mode, args, puts))
                    shutil.rmtree(path)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        print(f"-- {rows:,} rows, {puts:,} puts of {args.doc_kb} KB, upkeep past {args.upkeep_kib} KiB of log, "
              f"{args.repeat} rounds")
        print(f"{'writes':10} {'checkpoints':>11} {'compactions':>11} {'longest ms':>10} {'longest/main':>12} "
              f"{'all s':>7}")
        main_longest = min(r["longest"] for r in runs["main"])
        for mode in MODES:
            for r in runs[mode]:
                print(f"{mode:10} {r['checkpoints']:11} {r['compactions']:11} {r['longest'] * 1e3:10.0f} "
                      f"{r['longest'] / main_longest:12.2f} {r['whole']:7.2f}")


def rollup(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1]) * 1024
    return out


def sample_checkpoint(path, rows, writes, state):
    """Runs MEMORY_SCRIPT and samples its checkpoint child from here."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.Popen([sys.executable, "-c", MEMORY_SCRIPT, path, str(rows), "writes" if writes else "idle",
                             state],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    steady = json.loads(proc.stdout.readline())
    t0 = time.perf_counter()
    child = None
    peak = {"private": 0, "private_dirty": 0, "child_pss": 0, "total_pss": 0}
    while True:
        if child is None:
            found = children(proc.pid)
            child = min(found) if found else None
            if child is None:
                # A small database's child may have ended already.
                if time.perf_counter() - t0 > 5:
                    break
                time.sleep(0.001)
                continue
        try:
            # The writer first: a child still there after it was there
            # meanwhile, and shared the pages the writer's figure shares.
            w = rollup(proc.pid)
            c = rollup(child)
        except (OSError, ValueError):
            break
        if not c:
            break  # a zombie: its memory is gone
        peak["private"] = max(peak["private"], c["Private_Dirty"] + c["Private_Clean"])
        peak["private_dirty"] = max(peak["private_dirty"], c["Private_Dirty"])
        peak["child_pss"] = max(peak["child_pss"], c["Pss"])
        if c["Pss"] + w["Pss"] > peak["total_pss"]:
            peak["total_pss"] = c["Pss"] + w["Pss"]
            peak["at_peak"] = {"child": c, "writer": w}
        time.sleep(0.005)
    took = time.perf_counter() - t0
    proc.stdin.write("stop\n")
    proc.stdin.flush()
    end = json.loads(proc.stdout.readline())
    proc.wait()
    return dict(peak, steady_rss=steady["rss"], steady_pss=steady["pss"], took=took, **end)


def main_memory(args):
    tmp = scratch()
    try:
        base = os.path.join(tmp, "base")
        loaded_dir(base, args.mem_rows)
        print(f"-- checkpoint child at {args.mem_rows:,} rows: in a process that reopened them compacted, and in "
              f"the process that loaded them (indexed: with a B-tree and a GIN index); {args.repeat} rounds")
        print(f"{'state':9} {'writer':7} {'steady RSS MiB':>14} {'child private MiB':>17} {'/steady':>7} "
              f"{'(w+c) PSS/steady':>16} {'child s':>7} {'committed':>9}")
        for _ in range(args.repeat):
            for state in ("reopened", "loaded", "indexed"):
                for writes in (False, True):
                    path = os.path.join(tmp, "db")
                    if state == "reopened":
                        shutil.copytree(base, path)
                    r = sample_checkpoint(path, args.mem_rows, writes, state)
                    shutil.rmtree(path)
                    print(f"{state:9} {'writes' if writes else 'idle':7} "
                          f"{r['steady_rss'] / 2**20:14.0f} {r['private'] / 2**20:17.1f} "
                          f"{r['private'] / r['steady_rss']:7.2f} {r['total_pss'] / r['steady_pss']:16.2f} "
                          f"{r['took']:7.2f} {str(r['committed']):>9}")
        print("  goal: child private <= 0.5 x steady RSS, writer + child <= 1.5 x steady (writer idle)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run_bench_script(code, *args):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", code, *args], check=True, capture_output=True, text=True, env=env)
    return out.stdout


def main_open(args):
    print(f"-- opening after a checkpoint (open + COUNT, then a first condition), against the same directory "
          f"after compact(); best of {args.repeat} openings")
    print(f"{'rows':>9} {'setup':8} {'open s':>7} {'first s':>7} {'compacted open s':>16} {'first s':>7} "
          f"{'open/compacted':>14}")
    for rows in args.open_rows:
        for setup in ("plain", "indexed", "search"):
            tmp = scratch()
            try:
                path = os.path.join(tmp, "db")
                run_bench_script(OPEN_LOAD_SCRIPT, path, str(rows), setup)
                compacted = os.path.join(tmp, "compacted")
                shutil.copytree(path, compacted)
                run_bench_script(COMPACT_ONLY_SCRIPT, compacted)
                best = {}
                for _ in range(args.repeat):
                    for name, where in (("checkpoint", path), ("compacted", compacted)):
                        # A copy each time: an opening may write (a keyword
                        # index it builds is saved).
                        again = os.path.join(tmp, "again")
                        shutil.copytree(where, again)
                        r = json.loads(run_bench_script(OPENED_SCRIPT, again))
                        shutil.rmtree(again)
                        if name not in best:
                            best[name] = r
                        else:
                            assert r["answer"] == best[name]["answer"]
                            best[name] = {k: min(best[name][k], r[k]) if k != "answer" else r[k] for k in r}
                assert best["checkpoint"]["answer"] == best["compacted"]["answer"], best
                c, k = best["checkpoint"], best["compacted"]
                print(f"{rows:9,} {setup:8} {c['open']:7.3f} {c['first']:7.3f} {k['open']:16.3f} {k['first']:7.3f} "
                      f"{c['open'] / k['open']:14.2f}", flush=True)
            finally:
                shutil.rmtree(tmp, ignore_errors=True)


def main_stop(args):
    print(f"-- Ctrl-C in compact() at {args.stop_rows:,} rows, at a random moment of it: "
          f"milliseconds from the signal to KeyboardInterrupt (indexed: B-tree, GIN, BM25 and HNSW)")
    print(f"{'setup':8} {'compact s':>9} {'stops':>5} {'p50':>6} {'p95':>6} {'p99':>6} {'max':>6} {'>100 ms':>7}")
    for setup in args.stop_setups:
        tmp = scratch()
        try:
            path = os.path.join(tmp, "db")
            loaded_dir(path, args.stop_rows, STOP_SETUPS[setup])
            r = json.loads(run_bench_script(STOP_SCRIPT, path, str(args.stops), "88"))
            waits = sorted(r["waits"])
            if not waits:
                print(f"{setup:8} {r['whole']:9.2f}  no compact() was stopped")
                continue
            pick = lambda q: waits[min(len(waits) - 1, int(q * len(waits)))] * 1e3
            print(f"{setup:8} {r['whole']:9.2f} {len(waits):5} {pick(0.5):6.0f} {pick(0.95):6.0f} "
                  f"{pick(0.99):6.0f} {waits[-1] * 1e3:6.0f} {sum(w > 0.1 for w in waits):7}", flush=True)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    print("  goal: p99 <= 100 ms with every index kind")


REOPEN_SETUPS = ["alone", "fork", "pool", "checkpoint", "70 dbs", "killed"]


def main_reopen(args):
    print(f"-- a closed directory opened again: ms from close() (or from the reaping of a killed opener) to an "
          f"opening that succeeds, retried while refused (at most {args.reopen_cap:.0f} s); {args.reopens} rounds")
    print(f"{'setup':11} {'p50 ms':>8} {'max ms':>8} {'refused':>7}   (fork: a copy of the program lives on; pool: a "
          f"multiprocessing fork pool; checkpoint: another database's checkpoint child runs; 70 dbs: 70 others, each "
          f"with one, and a fork; killed: the opener killed, its fork alive)")
    for setup in args.reopen_setups:
        tmp = scratch()
        try:
            out = run_bench_script(REOPEN_SCRIPT, tmp, setup, str(args.reopens), str(args.reopen_cap))
            waits = json.loads(out.splitlines()[-1])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        done = sorted(w for w in waits if w is not None)
        refused = len(waits) - len(done)
        p50 = f"{done[len(done) // 2]:8.2f}" if done else f"{'-':>8}"
        top = f"{done[-1]:8.2f}" if done and not refused else f"{'> cap':>8}"
        print(f"{setup:11} {p50} {top} {refused:7}", flush=True)
    print("  goal: within 10 ms whatever forks and other databases exist")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[300_000, 3_000_000])
    ap.add_argument("--puts", type=int, default=0)
    ap.add_argument("--doc-kb", type=int, default=30)
    ap.add_argument("--upkeep-kib", type=int, default=4096)
    ap.add_argument("--mem-rows", type=int, default=1_000_000)
    ap.add_argument("--open-rows", type=int, nargs="+", default=[300_000, 1_000_000])
    ap.add_argument("--stop-rows", type=int, default=1_000_000)
    ap.add_argument("--stops", type=int, default=50)
    ap.add_argument("--stop-setups", nargs="+", choices=list(STOP_SETUPS), default=list(STOP_SETUPS))
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--reopens", type=int, default=20)
    ap.add_argument("--reopen-cap", type=float, default=2.0)
    ap.add_argument("--reopen-setups", nargs="+", choices=REOPEN_SETUPS, default=REOPEN_SETUPS)
    ap.add_argument("--only", choices=["writers", "memory", "open", "stop", "reopen"])
    args = ap.parse_args()
    if args.only in (None, "writers"):
        main_writers(args)
    if args.only in (None, "memory"):
        main_memory(args)
    if args.only in (None, "open"):
        main_open(args)
    if args.only in (None, "stop"):
        main_stop(args)
    if args.only in (None, "reopen"):
        main_reopen(args)


if __name__ == "__main__":
    main()
