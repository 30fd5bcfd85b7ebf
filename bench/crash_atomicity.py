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

    python3 bench/crash_atomicity.py [--rounds N] [--seed S] [--upkeep-bytes N]
"""
import argparse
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


def statement(rng):
    """One statement (or a transaction: a list of statements)."""
    kind = rng.randrange(9)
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
    return [statement(rng) for _ in range(rng.randint(2, 4))]


def program(seed, count):
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        s = statement(rng)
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


def child(path, seed, count, upkeep_bytes=0):
    if upkeep_bytes:
        set_upkeep_bytes(upkeep_bytes)
    db = velkora.DB(path)
    for i, step in enumerate(program(seed, count)):
        run(db, step)
        sys.stdout.write(f"{i}\n")
        sys.stdout.flush()
    db.close()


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=3)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--upkeep-bytes", type=int, default=0)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]), args.upkeep_bytes)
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
