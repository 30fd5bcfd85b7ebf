"""Ctrl-C stops a long call: SIGINT sent to a child process during a long count, a run of writes and a
compaction raises KeyboardInterrupt there promptly, and the directory reopened answers as before the
stopped call. SIGINT at fixed moments into the routes of tests/interrupt_check.py (an opening replaying
a large log, multi-source FROM, row building of a walk, remote waits), and at random moments into the
others (a compacted opening, WITH stages, shortest paths, GROUP BY, a search index build, a long AND
chain and IN list, the same counted from the value columns, ORDER BY many keys, UPDATE of every row and
with a long SET list, compaction), stops them within 250 ms; a signal after a call is raised in the
code after it. Ctrl-C as a compaction writes its topology files, with cells.bin made beside them,
leaves the handle answering and the next compaction whole. Signal handlers that run inside a call
cannot re-enter the handle; another thread waits for the call instead."""
import contextlib
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import interrupt_check
from velkora import DB

# What the child runs: opens the directory, says "ready", runs the call until SIGINT stops it, and reports.
CHILD = textwrap.dedent("""
    import json, signal, sys, time, velkora
    # A test command started in the background inherits SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    mode, path = sys.argv[1], sys.argv[2]
    db = velkora.DB(path)
    done = 0
    print("ready", flush=True)
    try:
        if mode == "count":
            db.query("SELECT COUNT(*) AS c FROM MATCH (a:v)-[:e*1..100000]->(b)")
        elif mode == "writes":
            while True:
                db.execute("UPDATE d SET gen = $1", [done + 1])
                done += 1
        else:
            db.compact()
        print(json.dumps({"stopped": False}), flush=True)
    except KeyboardInterrupt:
        print(json.dumps({"stopped": True, "at": time.monotonic(), "done": done}), flush=True)
""")


def run_child(mode, path, delay=0.3):
    """Starts the child, sends SIGINT `delay` seconds after it is ready; its report and when SIGINT went."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    child = subprocess.Popen([sys.executable, "-c", CHILD, mode, path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    return json.loads(out), sent


def files_of(path):
    return {name: hashlib.sha1(open(os.path.join(path, name), "rb").read()).hexdigest()
            for name in sorted(os.listdir(path)) if name != "db.lock"}


def answers(db):
    rows = db.query("SELECT * FROM d") if "d" in db.collection_names() else []
    return db.node_count(), db.edge_count(), sorted(h.payload for h in rows)


def rows_of(n, start=0):
    return ",".join(f"('k{i}', {i}, 'text {i % 97} of row {i}')" for i in range(start, start + n))


def test_sigint_stops_a_long_count(tmp_path):
    path = str(tmp_path / "clique")
    with DB(path) as db:
        db.execute("INSERT INTO v (_key) VALUES " + ",".join(f"('n{i}')" for i in range(200)))
        db.execute("INSERT " + ",".join(f"('v/n{i}')-[:e]->('v/n{j}')" for i in range(200) for j in range(200) if i != j))
        db.compact()
        before = (db.node_count(), db.edge_count())
    report, sent = run_child("count", path)
    # Uninterrupted, the count runs for minutes.
    assert report["stopped"] and report["at"] - sent < 2.0
    with DB(path) as db:
        assert (db.node_count(), db.edge_count()) == before
        assert db.query("SELECT COUNT(*) AS c FROM MATCH (a:v)-[:e*1..2]->(b)")[0].payload == '{"c":7960000}'


def test_sigint_stops_a_write_and_undoes_it(tmp_path):
    path = str(tmp_path / "rows")
    with DB(path) as db:
        for start in range(0, 60000, 20000):
            db.execute("INSERT INTO d (_key, i, t) VALUES " + rows_of(20000, start))
    report, sent = run_child("writes", path, delay=0.5)
    assert report["stopped"] and report["at"] - sent < 2.0
    with DB(path) as db:
        # Every statement that ran set all rows; the stopped one set none. One that returned as the
        # signal came may have no count of its own yet.
        gens = {json.loads(h.payload).get("gen") for h in db.query("SELECT gen FROM d")}
        assert len(gens) == 1 and gens <= {report["done"] or None, report["done"] + 1}
        assert db.node_count() == 60000


def test_sigint_stops_a_compaction_without_changing_a_file(tmp_path):
    path = str(tmp_path / "compact")
    with DB(path) as db:
        for start in range(0, 100000, 50000):
            db.execute("INSERT INTO d (_key, i, t) VALUES " + rows_of(50000, start))
        db.compact()
        db.execute("UPDATE d SET x = 1 WHERE i < 1000")
        before = answers(db)
    files = files_of(path)
    report, sent = run_child("compact", path, delay=0.02)
    assert report["stopped"] and report["at"] - sent < 2.0
    assert files_of(path) == files
    with DB(path) as db:
        assert answers(db) == before
        assert [h.slug for h in db.query("SELECT _key FROM d WHERE i = 777")] == ["d/k777"]


STOP_AT_STEP = textwrap.dedent("""
    import ctypes, json, signal, sys, velkora
    signal.signal(signal.SIGINT, signal.default_int_handler)
    path, step = sys.argv[1], sys.argv[2]
    hook = ctypes.PyDLL(velkora.__file__).velkora_test_signal_at_step
    hook.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    db = velkora.DB(path)
    ask = lambda: [h.payload for h in db.query("SELECT _key, a, b FROM d WHERE a > 0.5 AND b < 40 ORDER BY _key")]
    ask()
    db.execute("INSERT INTO d (_key, a, b) VALUES ('extra', 0.75, 1)")
    before = ask()
    hook(step.encode(), -signal.SIGINT, 0, 0)
    try:
        db.compact()
        stopped = False
    except KeyboardInterrupt:
        stopped = True
    hook(b"", 0, 0, 0)
    stopped_answer = ask()
    db.compact()
    print(json.dumps({"stopped": stopped, "before": before, "stopped_answer": stopped_answer, "after": ask()}))
    db.close()
""")


@pytest.mark.parametrize("step", ["write nodes.bin.tmp", "write slugs.bin.tmp", "write collections.bin.tmp"])
def test_sigint_while_cells_are_written_beside_the_topology(tmp_path, step):
    """Ctrl-C as the compaction writes the topology files, while cells.bin is
    made beside them from value columns larger than one part of the file: the
    compaction stops and removes what it wrote, the handle answers on, and the
    next compaction writes cells that the reopened directory answers with."""
    path = str(tmp_path / "cells")
    rng = random.Random(7)
    with DB(path) as db:
        for start in range(0, 60000, 20000):
            db.execute("INSERT INTO d (_key, a, b, c) VALUES " +
                       ",".join(f"('k{i}', 0.{rng.randrange(10**6):06d}, {rng.randrange(100)}, 'c{i % 13}')"
                                for i in range(start, start + 20000)))
        db.compact()
    files = files_of(path)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-c", STOP_AT_STEP, path, step], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["stopped"]
    assert files != files_of(path)
    expected = report["before"]
    assert len(expected) > 10000 and any('"extra"' in row for row in expected)
    assert report["stopped_answer"] == report["after"] == expected
    with DB(path) as db:
        assert not [n for n in os.listdir(path) if n.endswith(".tmp")]
        got = [h.payload for h in db.query("SELECT _key, a, b FROM d WHERE a > 0.5 AND b < 40 ORDER BY _key")]
        assert got == expected
        assert db.query("SELECT COUNT(*) AS n FROM d WHERE c = 'c5'")[0].payload == '{"n":%d}' % len(
            [i for i in range(60000) if i % 13 == 5])


@pytest.fixture
def clique():
    db = DB()
    db.execute("INSERT INTO v (_key) VALUES " + ",".join(f"('n{i}')" for i in range(200)))
    db.execute("INSERT " + ",".join(f"('v/n{i}')-[:e]->('v/n{j}')" for i in range(200) for j in range(200) if i != j))
    yield db
    db.close()


def in_call(handler, call, after=0.05):
    """Runs `call` with `handler` installed for a SIGALRM due `after` seconds into it."""
    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, after)
    try:
        return call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


DEEP = "SELECT COUNT(*) AS c FROM MATCH (a:v)-[:e*1..100000]->(b)"


def test_a_handler_inside_a_call_cannot_re_enter_the_handle(clique):
    seen = []

    def handler(signum, frame):
        for attempt in (lambda: clique.query("SELECT _key FROM v LIMIT 1"), clique.close,
                        lambda: clique.put("v/x", "{}")):
            try:
                attempt()
                seen.append("ran")
            except RuntimeError as e:
                seen.append(str(e))
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        in_call(handler, lambda: clique.query(DEEP))
    assert seen == ["Already mutably borrowed", "Already borrowed", "Already borrowed"]
    # The handle is whole and free again.
    assert clique.node_count() == 200
    assert clique.query("SELECT _key FROM v WHERE _key = 'n3'")[0].slug == "v/n3"


def test_a_handler_that_returns_lets_the_call_finish(clique):
    # Half a million walks from 13 starts: tens of milliseconds.
    sql = ("SELECT COUNT(DISTINCT c) AS c FROM MATCH (a:v)-[:e]->(b)-[:e]->(c) "
           "WHERE a._key < 'n11' AND c._key <> 'n1'")
    want = clique.query(sql)[0].payload
    calls = []
    assert in_call(lambda signum, frame: calls.append(signum), lambda: clique.query(sql), after=0.005)[0].payload == want
    assert calls == [signal.SIGALRM]


# ---- Fixed moments into the long routes ----------------------------------------

# A loaded machine (two cores) may take longer than the 100 ms aimed at.
LIMIT = 0.25


@pytest.fixture(scope="module")
def sender():
    with interrupt_check.sender() as snd:
        yield snd


def stops(snd, route, delay):
    """Sends SIGINT `delay` seconds into the route's call: it stops within
    LIMIT and leaves the state it found. A signal sent once the call had
    ended (a run faster than the timed ones) tells nothing: it is sent again,
    earlier."""
    for _ in range(4):
        outcome = interrupt_check.trial(snd, delay, route.call)
        route.check()
        if outcome.kind != "after":
            break
        delay /= 2
    assert outcome.kind == "stopped" and outcome.latency < LIMIT, (route.name, delay, outcome)


def test_sigint_stops_an_opening_that_replays_a_large_log(tmp_path, sender):
    # Uninterrupted, the opening takes about 0.35 s.
    route = interrupt_check.open_route(str(tmp_path), 0.15)
    for delay in (0.03, 0.12):
        stops(sender, route, delay)


def test_sigint_stops_routes_that_build_many_rows(sender):
    with contextlib.ExitStack() as stack:
        # Uninterrupted, the join runs for seconds to its refusal of 1 GiB of rows.
        stops(sender, interrupt_check.multi_from_route(stack, 1.0), 0.3)
        walk = next(r for r in interrupt_check.graph_routes(stack, 0.3) if r.name == "walk_rows")
        stops(sender, walk, 0.1)


# Each route at a size whose call runs a few tenths of a second or more, so that a signal in its first
# half comes while it runs: the poll is reached. The AND chain and the IN lists keep their full length
# (a million conditions, five million values, a million values counted).
ROUTE_SCALES = [("open_compacted", 0.1), ("with_stages", 0.3), ("with_pairs", 0.03), ("with_counts", 0.1),
                ("shortest", 0.3), ("long_path", 0.1), ("group_by", 0.1), ("create_search", 0.1), ("and_chain", 1.0),
                ("in_list", 1.0), ("count_and_chain", 0.25), ("count_in_list", 1.0), ("order_keys", 0.15),
                ("update", 0.5), ("set_list", 0.2), ("compact", 0.5)]


@pytest.mark.parametrize("name, scale", ROUTE_SCALES, ids=[name for name, _ in ROUTE_SCALES])
def test_sigint_at_random_moments_stops_each_route(name, scale, sender):
    rng = random.Random(name)
    with contextlib.ExitStack() as stack:
        [route] = interrupt_check.routes(stack, scale, [name])
        lo, hi = route.delays
        for _ in range(2):
            # The state check after each trial: as before the call (or after it, for one that ended),
            # and the handle answers.
            stops(sender, route, rng.uniform(lo + 0.05 * (hi - lo), lo + 0.5 * (hi - lo)))


def test_sigint_ends_remote_waits(tmp_path, sender):
    with contextlib.ExitStack() as stack:
        # A server that stalls, one that sends a header line per second: 30 s each without a stop.
        for route in interrupt_check.remote_routes(stack, str(tmp_path)):
            stops(sender, route, 0.1)


def test_a_signal_after_the_call_is_raised_in_the_code_after_it(sender):
    db = DB()
    db.put("k/1", "{}")
    outcome = interrupt_check.trial(sender, 0.05, db.node_count)
    assert outcome.kind == "after" and outcome.latency < LIMIT, outcome


def test_another_thread_waits_while_a_handler_runs_inside_a_call(clique):
    calls = []  # (answer or error, began, returned)
    done = threading.Event()

    def other():
        while not done.is_set():
            began = time.monotonic()
            try:
                answer = clique.node_count()
            except RuntimeError as e:
                answer = str(e)
            calls.append((answer, began, time.monotonic()))
            time.sleep(0.001)

    def handler(signum, frame):
        time.sleep(0.3)  # the GIL is free: the other thread calls meanwhile
        raise KeyboardInterrupt

    thread = threading.Thread(target=other)
    thread.start()
    try:
        while not calls:
            time.sleep(0.001)
        ends = []

        def deep():
            try:
                clique.query(DEEP)
            finally:
                ends.append(time.monotonic())

        with pytest.raises(KeyboardInterrupt):
            in_call(handler, deep, after=0.1)
        time.sleep(0.05)
    finally:
        done.set()
        thread.join()
    assert {answer for answer, _, _ in calls} == {200}
    # The call made while the handler slept waited for the call to end.
    assert any(began < ends[0] <= returned and returned - began > 0.2 for _, began, returned in calls)


def test_the_route_script_runs_every_route():
    # The benchmark script over every route at a small size, a trial each: none loses its signal or
    # fails its state check (latencies are held by the tests above, at sizes that reach the polls).
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "interrupt_routes.py")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, script, "--scale", "0.02", "--trials", str(len(interrupt_check.ROUTES)),
                           "--limit-ms", "5000"], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert all(f"\n{name} " in done.stdout for name in interrupt_check.ROUTES), done.stdout
