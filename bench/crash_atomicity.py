"""Kills a writing process at random instants and checks what reopening
finds: every statement and every transaction applied whole or not at all,
and nothing acknowledged lost.

A child runs a seeded sequence of statements against a directory database
(INSERT with vectors, UPDATE on both paths, DELETE, edge statements,
MATCH ... INSERT, DROP TABLE, transactions) and acknowledges each one on its
standard output once it returned. The parent kills it with SIGKILL after a
random delay, reopens the directory, and compares what it answers with an
in-memory database that ran the first n statements, for n the number of
acknowledged statements or one more (the one running at the kill).

With --upkeep-bytes N the child's directory runs its upkeep (checkpoint or
compaction) once its log passes N bytes, so that kills land inside it; the
reopened directory must then hold no temporary file and no set-aside log.
stopped_round() stops the child at a named step of the upkeep instead, with
SIGKILL or with SIGINT (a terminal's Ctrl-C: the child goes on writing);
with `churn` its statements also replace and remove vectors of a few rows.

    python3 bench/crash_atomicity.py [--rounds N] [--seed S] [--upkeep-bytes N]
"""
import argparse
import itertools
import ctypes
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import velkora

KEYS = [f"k{i}" for i in range(12)]


def vec(rng):
    return [round(rng.uniform(-1, 1), 3) for _ in range(4)]


def statement(rng, fresh=None, churn=False):
    """One statement (or a transaction: a list of statements). With `fresh`
    (a counter) rows are inserted under new keys and no vector is replaced
    or removed, so that the upkeep checkpoints rather than compacts; with
    `churn` as well, the vectors of a few rows are replaced or removed (their
    rows deleted), which leaves the dead share low too."""
    kind = rng.randrange(9)
    if churn and kind == 3:
        return f"UPDATE t SET emb = {vec(rng)} WHERE n = {rng.randrange(100)}"
    if churn and kind == 4:
        return f"DELETE FROM t WHERE n = {rng.randrange(100)}"
    if fresh is not None and kind in (0, 1, 3, 4):
        rows = [f"n{next(fresh)}" for _ in range(rng.randint(1, 5))]
        vals = ", ".join(f"('{k}', {rng.randrange(4)}, {rng.randrange(100)}, {vec(rng)})" for k in rows)
        return f"INSERT INTO t (_key, g, n, emb) VALUES {vals}"
    if fresh is not None and kind == 2:
        # A few rows: the dead share stays low.
        return f"UPDATE t SET g = {rng.randrange(4)} WHERE n = {rng.randrange(100)}"
    if kind == 0:
        rows = rng.sample(KEYS, rng.randint(2, 5))
        vals = ", ".join(f"('{k}', {rng.randrange(4)}, {rng.randrange(100)}, {vec(rng)})" for k in rows)
        return f"INSERT INTO t (_key, g, n, emb) VALUES {vals}"
    if kind == 1:
        return f"INSERT INTO t (_key, g, n, emb) VALUES ('{rng.choice(KEYS)}', {rng.randrange(4)}, 1, {vec(rng)})"
    if kind == 2:
        return f"UPDATE t SET n = {rng.randrange(100)} WHERE g = {rng.randrange(4)}"
    if kind == 3:
        return f"UPDATE t SET emb = {vec(rng)} WHERE g = {rng.randrange(4)}"
    if kind == 4:
        return f"DELETE FROM t WHERE g = {rng.randrange(4)}"
    if kind == 5:
        edges = ", ".join(f"('t/{rng.choice(KEYS)}')-[:e {{w: {rng.randrange(9)}}}]->('t/{rng.choice(KEYS)}')"
                          for _ in range(3))
        return f"INSERT {edges}"
    if kind == 6:
        return f"DELETE ('t/{rng.choice(KEYS)}')-[:e]->('t/{rng.choice(KEYS)}')"
    if kind == 7:
        if rng.random() < 0.3:
            return "DROP TABLE u"
        return (f"MATCH (p:t) WHERE p.g = {rng.randrange(4)} "
                f"INSERT (p)-[:m]->(q:u {{_key: 'u{rng.randrange(3)}'}})")
    return [statement(rng, fresh, churn) for _ in range(rng.randint(2, 4))]


def program(seed, count, fresh=False, churn=False):
    rng = random.Random(seed)
    counter = itertools.count() if fresh else None
    out = []
    while len(out) < count:
        s = statement(rng, counter, churn)
        if isinstance(s, list):
            s = [x for x in s if not isinstance(x, list)]
        out.append(s)
    return out


def run(db, step):
    """A statement or transaction that fails (DROP TABLE of a missing table)
    must change nothing; it is acknowledged like any other."""
    try:
        if isinstance(step, list):
            db.execute("BEGIN")
            for s in step:
                db.execute(s)
            db.execute("COMMIT")
        else:
            db.execute(step)
    except OSError:
        pass


def state(db):
    def rows(sql):
        out = []
        for h in db.query(sql):
            p = json.loads(h.payload)
            for f in ("_created_unix", "_updated_unix"):
                p.pop(f, None)
            out.append((h.slug, json.dumps(p, sort_keys=True)))
        return sorted(out)

    near = [h.slug for h in db.query("SELECT _key FROM t WHERE VECTOR_NEAR(emb, [0.1, 0.2, 0.3, 0.4], 100)")]
    edges = sorted((h.payload or "") for h in db.query(
        "SELECT a._key AS f, b._key AS t, e.w AS w FROM MATCH (a:t)-[e:e]->(b)"))
    medges = sorted((h.payload or "") for h in db.query("SELECT a._key AS f, b._key AS t FROM MATCH (a:t)-[:m]->(b)"))
    return {"t": rows("SELECT * FROM t"), "u": rows("SELECT * FROM u"), "near": near, "edges": edges,
            "medges": medges}


def set_upkeep_bytes(n):
    """Directories opened from now on run their upkeep past `n` bytes of
    log (0: the default)."""
    hook = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
    hook.argtypes = [ctypes.c_uint64]
    hook(n)


def signal_at_step(op, sig, after_forks=0, in_child=False):
    """At the first upkeep step `op` once `after_forks` checkpoints have
    forked, in the writer or in a checkpoint's child, "stop" is written to
    standard output and `sig` sent to the process group."""
    hook = ctypes.PyDLL(velkora.__file__).velkora_test_signal_at_step
    hook.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    hook(op.encode(), sig, after_forks, int(in_child))


def child(path, seed, count, upkeep_bytes=0, stop=None, churn=False):
    if upkeep_bytes:
        set_upkeep_bytes(upkeep_bytes)
    if stop:
        signal_at_step(stop[0], int(stop[1]), int(stop[2]), stop[3] == "1")
    db = velkora.DB(path)
    # With a stop, the writer goes on past `count` until it is stopped: on
    # a loaded machine the checkpoints are fewer and the one named may
    # start late, and closing would end its child before the step. The
    # program's statements are a prefix of a longer program's.
    steps = program(seed, count * 5 if stop else count, fresh=stop is not None, churn=churn)
    # Ctrl-C raises only inside a statement or close(); one that lands in
    # this loop's own bookkeeping is held and counts as a stop between
    # statements.
    inside = [False]
    held = [False]

    def on_sigint(signum, frame):
        if inside[0]:
            raise KeyboardInterrupt
        held[0] = True

    signal.signal(signal.SIGINT, on_sigint)
    stopped = False
    i = 0
    while i < len(steps) and (i < count or (stop and not stopped)):
        if held[0]:
            held[0] = False
            stopped = True
            continue
        try:
            inside[0] = True
            run(db, steps[i])
            inside[0] = False
            sys.stdout.write(f"{i}\n")
            sys.stdout.flush()
            i += 1
        except KeyboardInterrupt:
            # The statement took effect whole or not at all; a transaction
            # it left open is given up.
            inside[0] = False
            stopped = True
            sys.stdout.write(f"int {i}\n")
            sys.stdout.flush()
            i += 1
            try:
                inside[0] = True
                db.execute("ROLLBACK")
            except (OSError, ValueError, RuntimeError, KeyboardInterrupt):
                pass
            inside[0] = False
    # A stop that lands in close() (a checkpoint's child signals when it
    # ends, which may be after the last statement) leaves the handle to be
    # closed again.
    while True:
        try:
            inside[0] = True
            db.close()
            break
        except KeyboardInterrupt:
            pass
    inside[0] = False


def one_round(seed, count=80, max_delay=0.15, upkeep_bytes=0):
    """One kill; returns the number of acknowledged statements. Raises
    AssertionError when the reopened database matches no allowed state."""
    rng = random.Random(seed ^ 0x5EED)
    work = tempfile.mkdtemp(prefix="velkora_crash_")
    path = os.path.join(work, "db")
    try:
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", path, str(seed), str(count),
                                 "--upkeep-bytes", str(upkeep_bytes)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=os.environ)
        # Killed once it is under way: after its first statement, at a random instant.
        first = proc.stdout.readline()
        time.sleep(rng.uniform(0, max_delay))
        proc.send_signal(signal.SIGKILL)
        out, _ = proc.communicate()
        acked = len((first + out).decode().split())
        db = velkora.DB(path)
        left = [n for n in os.listdir(path) if n.endswith(".tmp") or n in ("wal.old", "compact.pending")]
        assert not left, f"seed {seed}: the reopened directory holds {left}"
        got = state(db)
        steps = program(seed, count)
        ref = velkora.DB()
        for step in steps[:acked]:
            run(ref, step)
        allowed = [state(ref)]
        if acked < len(steps):
            run(ref, steps[acked])
            allowed.append(state(ref))
        assert got in allowed, f"seed {seed}: reopened state after {acked} acknowledged statements matches none"
        # The reopened log takes further writes.
        db.execute("INSERT INTO t (_key, g, n) VALUES ('after', 9, 9)")
        db.close()
        assert velkora.DB(path).get("t/after") is not None
        return acked
    finally:
        shutil.rmtree(work, ignore_errors=True)


def leftovers(path):
    return [n for n in os.listdir(path) if n.endswith(".tmp") or n in ("wal.old", "compact.pending")]


def file_states(path):
    out = {}
    for n in sorted(os.listdir(path)):
        with open(os.path.join(path, n), "rb") as f:
            out[n] = (f.read(), os.stat(os.path.join(path, n)).st_mtime_ns)
    return out


def run_stopped(path, seed, count, upkeep_bytes, stop, churn=False):
    op, sig, after_forks, in_child = stop
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", path, str(seed), str(count),
                           "--upkeep-bytes", str(upkeep_bytes),
                           "--stop", op, str(int(sig)), str(after_forks), "1" if in_child else "0"] +
                          (["--churn"] if churn else []),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=os.environ, start_new_session=True,
                          timeout=120)
    lines = proc.stdout.decode().split("\n")
    assert "stop" in lines, f"{stop}: the step was never reached; {proc.stderr.decode()[-2000:]}"
    return proc, lines


def stopped_round(path, seed, stop, count=120, upkeep_bytes=2048, opening_stop=None, churn=False):
    """Runs the program in a child stopped at the step `stop` = (op, signal,
    after_forks, in_child) of its upkeep, in the directory `path`, and
    checks the directory reopened in this process: no temporary file or
    set-aside log, every acknowledged statement there and the one running at
    a kill or an interrupt whole or absent (after an interrupt the child
    writes on to the end and closes), and a second opening of the reopened
    directory writes no file. With `opening_stop` (a kill that must leave
    wal.old), an opening in another child is killed at that step first.
    `churn`: the program replaces and removes vectors (see statement)."""
    op, sig, after_forks, in_child = stop
    proc, lines = run_stopped(path, seed, count, upkeep_bytes, stop, churn)
    if opening_stop:
        assert "wal.old" in os.listdir(path), (stop, sorted(os.listdir(path)))
        opened, _ = run_stopped(path, seed, 0, upkeep_bytes, opening_stop)
        assert opened.returncode == -signal.SIGKILL, (opening_stop, opened.returncode, opened.stderr.decode()[-2000:])
    acked = {int(x) for x in lines if x.isdigit()}
    interrupted = [int(x.split()[1]) for x in lines if x.startswith("int ")]
    # The writer may have gone on past `count` to reach the step.
    ran = max(acked | set(interrupted), default=-1) + 1
    steps = program(seed, max(count, ran + 1) if sig == signal.SIGKILL else max(count, ran), fresh=True,
                    churn=churn)
    if sig == signal.SIGKILL:
        assert proc.returncode == -signal.SIGKILL, (stop, proc.returncode, proc.stderr.decode()[-2000:])
        assert acked == set(range(len(acked)))
        # The statement running at the kill: whole or absent.
        runs = [steps[:len(acked)], steps[:len(acked) + 1]]
    else:
        # The writer went on to the end and closed.
        assert proc.returncode == 0, (stop, proc.returncode, proc.stderr.decode()[-2000:])
        maybe = [i for i in interrupted if i not in acked]
        assert acked | set(maybe) == set(range(len(steps))), stop
        # The interrupted statement: whole or absent.
        runs = [steps] + [[s for i, s in enumerate(steps) if i != m] for m in maybe]
    db = velkora.DB(path)
    try:
        assert not leftovers(path), f"{stop}: the reopened directory holds {leftovers(path)}"
        got = state(db)
    finally:
        db.close()
    before = file_states(path)
    velkora.DB(path).close()
    assert file_states(path) == before, f"{stop}: opening the unchanged directory wrote"
    allowed = []
    for r in runs:
        ref = velkora.DB()
        for step in r:
            run(ref, step)
        allowed.append(state(ref))
    assert got in allowed, f"{stop}: the reopened state matches none allowed ({len(acked)} acknowledged)"
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=3)
    ap.add_argument("--stop", nargs=4)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--upkeep-bytes", type=int, default=0)
    ap.add_argument("--churn", action="store_true")
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]), args.upkeep_bytes, args.stop, args.churn)
        return
    acked = 0
    t0 = time.time()
    for r in range(args.rounds):
        acked += one_round(args.seed * 100003 + r, upkeep_bytes=args.upkeep_bytes,
                           **({"count": 200, "max_delay": 0.6} if args.upkeep_bytes else {}))
    print(f"{args.rounds} rounds, {acked} acknowledged statements, every reopened state whole; "
          f"{time.time() - t0:.1f} s")


if __name__ == "__main__":
    main()
