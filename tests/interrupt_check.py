"""Ctrl-C at chosen moments into the long routes of the database: opening a
directory with a large log or a large snapshot, row building of walks, MATCH
with a start condition, WITH stages (pairs carried, counts carried), shortest
paths (none, or one of a million hops), multi-source FROM, GROUP BY over many
distinct texts, building a search index, WHERE with a long AND chain or a long
IN list (rows, and COUNT(*) from the value columns), ORDER BY many keys,
UPDATE (of every row, and with a long SET list) and compaction, and remote
reads from a server that stalls or drips its headers.

A helper process sends SIGINT to this one a given delay after it is asked to
and reports when it sent it. The call must raise KeyboardInterrupt soon after
(the latency is measured from the send), and the state afterwards must be the
one before the call, or after it for a call that ended first. A signal that
comes after the call returned must still raise KeyboardInterrupt in the
Python code that follows: no signal is lost.

Used by tests/test_interrupt.py (a few routes at fixed moments) and by
scripts/interrupt_routes.py (many random moments over every route)."""
import contextlib
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

from hostile_server import running_server
from moto_server import database_files, manifest_bytes

from velkora import DB

SENDER = """
import os, sys, time
pid = int(sys.argv[1])
for line in sys.stdin:
    time.sleep(float(line))
    sent = time.monotonic()
    os.kill(pid, 2)
    print(sent, flush=True)
"""


class Sender:
    """Sends SIGINT to this process a delay after send() and tells when."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid())], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def send(self, delay):
        self.proc.stdin.write(f"{delay}\n")
        self.proc.stdin.flush()

    def sent(self):
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@contextlib.contextmanager
def sender():
    """A Sender, with Python's own SIGINT handler installed meanwhile (a
    process started in the background has SIGINT ignored)."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    s = Sender()
    try:
        yield s
    finally:
        s.close()
        signal.signal(signal.SIGINT, old)


def thread_cpu():
    """CPU ticks of this process's threads but the main one."""
    total = 0
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == os.getpid():
            continue
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def settle(limit=10.0, quiet=0.15):
    """Waits until what a stopped call left to be freed meanwhile is freed
    (the other threads use no CPU for `quiet` seconds, longer than the
    releases wait before they start): one trial does not slow the next."""
    end = time.monotonic() + limit
    last = thread_cpu()
    while time.monotonic() < end:
        time.sleep(quiet)
        now = thread_cpu()
        if now == last:
            return
        last = now


class Outcome:
    """How one trial ended. "stopped": KeyboardInterrupt from the call.
    "late": the call returned (or raised another error) after the signal
    came, which was raised right after. "after": the call ended before the
    signal came, which was raised in the code after it. "lost": no
    KeyboardInterrupt at all. `latency`: seconds from the send to the
    KeyboardInterrupt."""

    def __init__(self, kind, latency=None, error=None):
        self.kind, self.latency, self.error = kind, latency, error

    def __repr__(self):
        lat = "" if self.latency is None else f" {self.latency * 1000:.1f} ms"
        return f"<{self.kind}{lat}{' ' + self.error if self.error else ''}>"


def trial(snd, delay, call, grace=3.0):
    """Runs `call` with SIGINT sent `delay` seconds into it."""
    settle()
    error = ended = None
    try:
        # A short delay can bring the signal before the call begins.
        snd.send(delay)
        try:
            call()
        except Exception as e:  # noqa: BLE001 - part of the outcome
            error = f"{type(e).__name__}: {e}"
        ended = time.monotonic()
        # Not seen in the call: it must come in the code that follows.
        while time.monotonic() < ended + delay + grace:
            time.sleep(0.001)
        snd.sent()
        return Outcome("lost", error=error)
    except KeyboardInterrupt:
        at = time.monotonic()
    sent = snd.sent()
    if ended is None and error is None:
        return Outcome("stopped", at - sent)
    return Outcome("after" if ended is not None and ended <= sent else "late", at - sent, error)


def files_of(path):
    return {name: hashlib.sha1(open(os.path.join(path, name), "rb").read()).hexdigest()
            for name in sorted(os.listdir(path)) if name != "db.lock"}


class Route:
    """A long call, a check of the state after a trial, and the span of
    delays its signals are sent at (seconds): none for anywhere in the
    call's uninterrupted run (timed by routes())."""

    def __init__(self, name, call, check, delays=None):
        self.name, self.call, self.check, self.delays = name, call, check, delays


def timed(call):
    """Seconds `call` runs; a refusal ends it too."""
    t0 = time.monotonic()
    try:
        call()
    except Exception:  # noqa: BLE001
        pass
    return time.monotonic() - t0


# ---- Sizes: `scale` 1 is the script's; the suite takes smaller ones. -----------


def graph_db(scale, seed=7):
    """A memory database of `v` nodes with six out-edges each."""
    rng = random.Random(seed)
    n = int(2000 * scale)
    db = DB()
    db.execute("INSERT INTO v (_key, g, w) VALUES " + ",".join(f"('n{i}', {i % 10}, {rng.randrange(100)})"
                                                           for i in range(n)))
    edges = [(i, rng.randrange(n)) for i in range(n) for _ in range(6)]
    for at in range(0, len(edges), 20000):
        db.execute("INSERT " + ",".join(f"('v/n{a}')-[:e]->('v/n{b}')" for a, b in edges[at:at + 20000]))
    return db


GRAPH_QUERIES = {
    "walk_rows": "SELECT a._key AS a, b._key AS b FROM MATCH (a:v)-[:e*1..4]->(b)",
    "start_condition": "SELECT a._key AS a, b._key AS b FROM MATCH (a:v)-[:e*1..5]->(b) WHERE a.g = 3 AND b.w > 10",
    "with_stages": "SELECT b._key AS b, n FROM MATCH (a:v)-[:e]->(b) WITH b, COUNT(*) AS n "
                   "MATCH (b)-[:e*1..3]->(c) WITH b, n, COUNT(*) AS m MATCH (b)-[:e*1..3]->(d)",
}


def graph_routes(stack, scale):
    db = graph_db(scale)
    stack.callback(db.close)
    counts = (db.node_count(), db.edge_count())

    def check():
        assert (db.node_count(), db.edge_count()) == counts

    return [Route(name, lambda sql=sql: db.query(sql), check) for name, sql in GRAPH_QUERIES.items()]


def shortest_route(stack, scale):
    """A shortest path that does not exist between the starts of two long
    ladders: the search goes over both."""
    n = int(100_000 * scale)
    db = DB()
    stack.callback(db.close)
    for side in ("a", "b"):
        for at in range(0, n, 50_000):
            db.execute("INSERT INTO s (_key) VALUES " +
                       ",".join(f"('{side}{i}')" for i in range(at, min(n, at + 50_000))))
        for at in range(0, n - 2, 25_000):
            db.execute("INSERT " + ",".join(f"('s/{side}{i}')-[:e]->('s/{side}{i + 1}'),"
                                            f"('s/{side}{i}')-[:e]->('s/{side}{i + 2}')"
                                            for i in range(at, min(n - 2, at + 25_000))))
    sql = f"SELECT r.length AS l FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 's/a0' AND b._key = 's/b{n - 1}'"
    assert db.query(sql) == []

    def check():
        assert db.node_count() == 2 * n

    return Route("shortest", lambda: db.query(sql), check)


def multi_from_route(stack, scale):
    """A join of two sources whose rows pass the size bound of a result:
    uninterrupted it runs to its refusal."""
    db = DB()
    stack.callback(db.close)
    n = int(3000 * scale)
    for at in range(0, n, 1000):
        db.execute("INSERT INTO w (_key, i, t) VALUES " +
                   ",".join(f"('r{i}', {i}, '{'x' * 300}')" for i in range(at, min(n, at + 1000))))

    def check():
        assert db.node_count() == n

    return Route("multi_from", lambda: db.query("SELECT a.t AS x, b.t AS y FROM w AS a, w AS b"), check)


def log_directory(path, scale, seed=3):
    """A directory whose log holds many puts, one long transaction, links
    and UPDATEs, with BM25, B-tree, GIN and keyword indexes; never compacted.
    Opened once, so that an opening changes no file."""
    rng = random.Random(seed)
    n = int(150_000 * scale)
    with DB(path) as db:
        for kind, member in [("bm25", "t"), ("btree", "i"), ("gin", "t"), ("search", "t")]:
            db.execute(f"CREATE INDEX ON d USING {kind} ({member})")
        for at in range(0, n, 5000):
            if at <= n // 2 < at + 5000:
                db.execute("BEGIN")
            db.execute("INSERT INTO d (_key, i, t) VALUES " + ",".join(
                f"('k{i}', {i}, 'word{rng.randrange(500)} word{rng.randrange(500)} {i}')"
                for i in range(at, min(n, at + 5000))))
        db.execute("COMMIT")
        for at in range(0, n, 5000):
            db.execute("INSERT " + ",".join(f"('d/k{i}')-[:e]->('d/k{(i * 7) % n}')" for i in range(at, min(n, at + 5000))))
        db.execute("UPDATE d SET z = 1 WHERE i < $1", [n // 3])
        db.execute("UPDATE d SET y = 2")
    with DB(path) as db:
        return db.node_count(), db.edge_count(), db.query("SELECT COUNT(*) AS c FROM d WHERE z = 1")[0].payload


def open_route(root, scale):
    path = os.path.join(root, "log")
    want = log_directory(path, scale)
    files = files_of(path)
    DB(path).close()
    assert files_of(path) == files

    def check():
        assert files_of(path) == files
        with DB(path) as db:
            assert (db.node_count(), db.edge_count(),
                    db.query("SELECT COUNT(*) AS c FROM d WHERE z = 1")[0].payload) == want
        assert files_of(path) == files

    return Route("open", lambda: DB(path).close(), check)


def write_routes(stack, root, scale):
    """An UPDATE of every row and a compaction of a directory: stopped, the
    directory answers as before the call, or after it when it ended first."""
    path = os.path.join(root, "writes")
    n = int(60_000 * scale)
    with DB(path) as db:
        db.execute("CREATE INDEX ON d USING bm25 (t)")
        for at in range(0, n, 10_000):
            db.execute("INSERT INTO d (_key, i, t) VALUES " +
                       ",".join(f"('k{i}', {i}, 'text {i % 97} of row {i}')" for i in range(at, min(n, at + 10_000))))
        db.compact()
    db = DB(path)
    stack.callback(db.close)
    gen = [0]

    def update():
        gen[0] += 1
        db.execute("UPDATE d SET gen = $1, t = $2", [gen[0], f"gen{gen[0]} text"])

    def check_update():
        gens = {json.loads(h.payload).get("gen") for h in db.query("SELECT gen FROM d")}
        # Every row of the last statement that ran, none of a stopped one.
        assert len(gens) == 1 and gens <= {gen[0], gen[0] - 1, None}, gens
        if gens != {gen[0]}:
            gen[0] -= 1
        passed = db.query("SELECT COUNT(*) AS c FROM d WHERE BM25(t, $1) > 0", [f"gen{gen[0]}"])[0].payload
        assert passed == ('{"c":%d}' % n if gen[0] else '{"c":0}'), passed

    def check_compact():
        assert db.node_count() == n and db.query("SELECT _key FROM d WHERE i = 777")[0].slug == "d/k777"

    return [Route("update", update, check_update), Route("compact", db.compact, check_compact)]


def compacted_route(root, scale):
    """Opening a compacted directory: its snapshot and topology files, no log."""
    path = os.path.join(root, "compacted")
    n = int(2_000_000 * scale)
    with DB(path) as db:
        for at in range(0, n, 50_000):
            db.execute("INSERT INTO c (_key, i) VALUES " + ",".join(f"('k{i}', {i})" for i in range(at, min(n, at + 50_000))))
        for at in range(0, n, 50_000):
            db.execute("INSERT " + ",".join(f"('c/k{i}')-[:e]->('c/k{(i * 7 + 1) % n}')" for i in range(at, min(n, at + 50_000))))
        db.compact()
    files = files_of(path)

    def check():
        assert files_of(path) == files
        with DB(path) as db:
            assert (db.node_count(), db.edge_count()) == (n, n)
        assert files_of(path) == files

    return Route("open_compacted", lambda: DB(path).close(), check)


def texts_db(scale, seed=5):
    """A memory database of `n` rows with distinct texts of a few words."""
    rng = random.Random(seed)
    n = int(1_000_000 * scale)
    db = DB()
    for at in range(0, n, 50_000):
        db.execute("INSERT INTO t (_key, i, s) VALUES " + ",".join(
            f"('r{i}', {i}, 'w{rng.randrange(5000)} w{rng.randrange(5000)} text {i}')" for i in range(at, min(n, at + 50_000))))
    return db, n


def text_routes(stack, scale, wanted):
    """GROUP BY over distinct texts, and building a search index over them."""
    db, n = texts_db(scale)
    stack.callback(db.close)
    found = []

    def check_group():
        assert db.node_count() == n

    if "group_by" in wanted:
        found.append(Route("group_by", lambda: db.query("SELECT s, COUNT(*) AS c FROM t GROUP BY s LIMIT 3"),
                           check_group))

    def check_search():
        # Built whole (then dropped for the next trial), or not at all: without the index SEARCH
        # holds for no row.
        count = json.loads(db.query("SELECT COUNT(*) AS c FROM t WHERE SEARCH('text 17')")[0].payload)["c"]
        if count:
            assert count == searched, count
            db.execute("DROP INDEX ON t USING search (s)")
        assert db.query("SELECT COUNT(*) AS c FROM t WHERE SEARCH('text 17')")[0].payload == '{"c":0}'

    if "create_search" in wanted:
        db.execute("CREATE INDEX ON t USING search (s)")
        searched = json.loads(db.query("SELECT COUNT(*) AS c FROM t WHERE SEARCH('text 17')")[0].payload)["c"]
        db.execute("DROP INDEX ON t USING search (s)")
        found.append(Route("create_search", lambda: db.execute("CREATE INDEX ON t USING search (s)"), check_search))
    return found


def long_path_route(stack, scale):
    """The shortest path along a chain of `n` nodes: n - 1 hops."""
    n = int(1_000_000 * scale)
    db = DB()
    stack.callback(db.close)
    for at in range(0, n, 50_000):
        db.execute("INSERT INTO p (_key) VALUES " + ",".join(f"('n{i}')" for i in range(at, min(n, at + 50_000))))
    for at in range(0, n - 1, 50_000):
        db.execute("INSERT " + ",".join(f"('p/n{i}')-[:e]->('p/n{i + 1}')" for i in range(at, min(n - 1, at + 50_000))))
    sql = f"SELECT r.length AS l FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = 'p/n0' AND b._key = 'p/n{n - 1}'"

    def check():
        assert (db.node_count(), db.edge_count()) == (n, n - 1)

    return Route("long_path", lambda: db.query(sql), check)


def condition_routes(stack, scale, wanted):
    """WHERE with a chain of distinct AND-ed conditions over 2,000 rows, and
    an IN list past the longest one taken (refused once it is read that far:
    uninterrupted, each runs for seconds). The statements' texts are made
    once."""
    db = DB()
    stack.callback(db.close)
    db.execute("INSERT INTO w (_key, i, s) VALUES " + ",".join(f"('r{i}', {i}, 'x{i}')" for i in range(2000)))
    found = []

    def check():
        assert db.node_count() == 2000

    if "and_chain" in wanted:
        terms = int(1_000_000 * scale)
        chain = "SELECT _key FROM w WHERE " + " AND ".join(f"i <> -{k}" for k in range(terms))
        # Uninterrupted it runs for many seconds: signals come in its first one.
        found.append(Route("and_chain", lambda: db.query(chain), check, (0.0, 1.0)))
    if "in_list" in wanted:
        values = int(5_000_000 * scale)
        listed = "SELECT _key FROM w WHERE i IN (" + ",".join(str(k) for k in range(values)) + ")"
        found.append(Route("in_list", lambda: db.query(listed), check))
    return found


def count_routes(stack, scale, wanted):
    """COUNT(*) answered from the value columns of 20,000 rows: under a chain
    of 20,000 AND-ed conditions, and under an IN list of a million values
    (the longest taken)."""
    db = DB()
    stack.callback(db.close)
    db.execute("INSERT INTO w (_key, i) VALUES " + ",".join(f"('r{i}', {i})" for i in range(20_000)))
    found = []

    def check():
        assert db.query("SELECT COUNT(*) AS c FROM w WHERE i >= 0")[0].payload == '{"c":20000}'

    if "count_and_chain" in wanted:
        chain = "SELECT COUNT(*) AS c FROM w WHERE " + " AND ".join(f"i <> -{k}" for k in range(int(20_000 * scale)))
        found.append(Route("count_and_chain", lambda: db.query(chain), check))
    if "count_in_list" in wanted:
        listed = "SELECT COUNT(*) AS c FROM w WHERE i IN (" + ",".join(str(-k) for k in range(1_000_000)) + ")"
        found.append(Route("count_in_list", lambda: db.query(listed), check))
    return found


def pairs_routes(stack, scale, wanted, seed=11):
    """WITH stages over `n` nodes of two out-edges each: every pair of the
    first pattern carried into the second (four rows a node), and a count
    per node carried."""
    rng = random.Random(seed)
    n = int(500_000 * scale)
    db = DB()
    stack.callback(db.close)
    for at in range(0, n, 50_000):
        db.execute("INSERT INTO r (_key) VALUES " + ",".join(f"('n{i}')" for i in range(at, min(n, at + 50_000))))
    edges = [(i, rng.randrange(n)) for i in range(n) for _ in range(2)]
    for at in range(0, len(edges), 50_000):
        db.execute("INSERT " + ",".join(f"('r/n{a}')-[:next]->('r/n{b}')" for a, b in edges[at:at + 50_000]))
    queries = {
        "with_pairs": "SELECT COUNT(*) AS c FROM MATCH (a:r)-[:next]->(b) WITH a, b MATCH (b)-[:next]->(c)",
        "with_counts": "SELECT COUNT(*) AS c FROM MATCH (a:r)-[:next]->(b) WITH b, COUNT(*) AS m "
                       "MATCH (b)-[:next]->(c)",
    }

    def check():
        assert (db.node_count(), db.edge_count()) == (n, 2 * n)

    return [Route(name, lambda sql=sql: db.query(sql), check) for name, sql in queries.items() if name in wanted]


def list_routes(stack, scale, wanted):
    """An UPDATE assigning 10,000 members of `n` rows, and ORDER BY 20,000
    keys that no row has (each comparison goes through all of them), then
    one it has, over `n` rows."""
    n = int(2000 * scale)
    db = DB()
    stack.callback(db.close)
    db.execute("INSERT INTO u (_key, i) VALUES " + ",".join(f"('r{i}', {i})" for i in range(n)))
    found = []
    gen = [0]

    def update():
        gen[0] += 1
        db.execute("UPDATE u SET " + ", ".join(f"m{k} = {gen[0]}" for k in range(10_000)))

    def check_update():
        # Every member of every row from the last statement that ran, none of a stopped one.
        got = {(json.loads(h.payload).get("m0"), json.loads(h.payload).get("m9999"))
               for h in db.query("SELECT m0, m9999 FROM u")}
        assert len(got) == 1, got
        (m0, last), = got
        assert m0 == last and m0 in {gen[0], gen[0] - 1, None}, got
        if m0 != gen[0]:
            gen[0] -= 1

    if "set_list" in wanted:
        found.append(Route("set_list", update, check_update))
    ordered = "SELECT _key FROM u ORDER BY " + ", ".join(f"k{k}" for k in range(20_000)) + ", i DESC"

    def check_order():
        assert db.node_count() == n

    if "order_keys" in wanted:
        found.append(Route("order_keys", lambda: db.query(ordered), check_order))
    return found


def remote_routes(stack, root):
    """get() against a server that stalls, and one that sends a header line
    per second: uninterrupted, each waits 30 s."""
    path = os.path.join(root, "remote")
    with DB(path) as db:
        # Each record spans a block the opening did not fetch (it reads the
        # head of payloads.bin).
        for i in range(40):
            db.put(f"users/u{i}", json.dumps({"_collection": "users", "i": i, "bio": "b" * 70000}))
        db.compact()
    files = database_files(path)
    objects = {"/bkt/db/" + name: body for name, body in files.items()}
    objects["/bkt/db/manifest.json"] = manifest_bytes(files)
    server = stack.enter_context(running_server(objects))

    def opened():
        server.set_mode()
        return DB.open_s3("s3://bkt/db", "AKIAINTERRUPTTEST001", "interrupt/secret", "us-east-1", 0,
                          endpoint=server.endpoint, allow_http=True)

    def route(mode):
        def call():
            db = opened()
            server.set_mode(mode, path="/bkt/db/payloads.bin")
            try:
                db.get("users/u7")
            finally:
                db.close()

        def check():
            db = opened()
            assert json.loads(db.get("users/u7"))["i"] == 7
            db.close()

        return Route("remote_" + mode, call, check, (0.05, 0.5))

    return [route("stall"), route("drip_headers")]


ROUTES = ["open", "open_compacted", "walk_rows", "start_condition", "with_stages", "with_pairs", "with_counts",
          "shortest", "long_path", "multi_from", "group_by", "create_search", "and_chain", "in_list", "count_and_chain",
          "count_in_list", "order_keys", "update", "set_list", "compact", "remote_stall", "remote_drip_headers"]


def routes(stack, scale=1.0, only=None):
    """The routes (all, or those named in `only`), built and timed."""
    root = stack.enter_context(tempfile.TemporaryDirectory())
    wanted = set(only or ROUTES)
    found = []
    if wanted & set(GRAPH_QUERIES):
        found.extend(r for r in graph_routes(stack, scale) if r.name in wanted)
    if "shortest" in wanted:
        found.append(shortest_route(stack, scale))
    if "multi_from" in wanted:
        found.append(multi_from_route(stack, scale))
    if "long_path" in wanted:
        found.append(long_path_route(stack, scale))
    if wanted & {"group_by", "create_search"}:
        found.extend(text_routes(stack, scale, wanted))
    if wanted & {"and_chain", "in_list"}:
        found.extend(condition_routes(stack, scale, wanted))
    if wanted & {"count_and_chain", "count_in_list"}:
        found.extend(count_routes(stack, scale, wanted))
    if wanted & {"with_pairs", "with_counts"}:
        found.extend(pairs_routes(stack, scale, wanted))
    if wanted & {"set_list", "order_keys"}:
        found.extend(list_routes(stack, scale, wanted))
    if "open" in wanted:
        found.append(open_route(root, scale))
    if "open_compacted" in wanted:
        found.append(compacted_route(root, scale))
    if wanted & {"update", "compact"}:
        found.extend(r for r in write_routes(stack, root, scale) if r.name in wanted)
    if wanted & {"remote_stall", "remote_drip_headers"}:
        found.extend(r for r in remote_routes(stack, root) if r.name in wanted)
    for r in found:
        if r.delays is None:
            # The shorter of two runs: a run slowed by a busy machine would
            # send later signals past the end of a faster one.
            spans = []
            for _ in range(2):
                spans.append(timed(r.call))
                r.check()
            r.delays = (0.0, min(spans))
    return sorted(found, key=lambda r: ROUTES.index(r.name))


def run_trials(found, trials, rng, log=None):
    """`trials` trials over the routes in turn, each at a random moment of
    its span, the state checked after each; the outcomes per route name."""
    outcomes = {r.name: [] for r in found}
    with sender() as snd:
        for i in range(trials):
            r = found[i % len(found)]
            lo, hi = r.delays
            delay = rng.uniform(lo, max(lo, hi * 0.95))
            o = trial(snd, delay, r.call)
            r.check()
            outcomes[r.name].append(o)
            if log:
                log(f"{r.name} {delay:.3f} s: {o}")
    return outcomes
