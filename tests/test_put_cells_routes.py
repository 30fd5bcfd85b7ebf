"""The value cells a put fills as it writes, on the routes that could leave
them out of step with the records: the logical log replayed (its UPDATEs
choose their rows by the cells of the puts before them), a log cut short or
damaged and reopened, later statements of one transaction, ROLLBACK and a
failed COMMIT, checkpoints, compaction and reopening, a table declared again
and a column dropped. At every point each query that reads the columns
answers as a rebuild: the stored texts put afresh into a database in
memory, and a scan of the texts in Python."""
import ctypes
import json
import os
import random

import pytest

import velkora
from velkora import DB

from test_cells_in_hand import WIDE, WIDE_VALUES, answers, apply, doc_text, writes
from test_wal_damage import frame_offsets

KEYS = [f"items/k{i}" for i in range(300)]

UPKEEP_HOOK = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
UPKEEP_HOOK.argtypes = [ctypes.c_uint64]


def texts(db):
    """The stored texts of every key writes() may give (`other/` keys are
    never read by the queries)."""
    got = {}
    for k in KEYS:
        t = db.get(k)
        if t is not None:
            got[k] = t
    return got


def rebuilt(db):
    fresh = DB()
    for k, t in texts(db).items():
        fresh.put(k, t)
    return fresh


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


# Conditions of the queries beside their reading of a parsed text.
SCANS = [("n = 2", lambda d: is_num(d.get("n")) and d["n"] == 2),
         ("n > 5", lambda d: is_num(d.get("n")) and d["n"] > 5),
         ("n IS NULL", lambda d: d.get("n") is None),
         ("n = TRUE", lambda d: d.get("n") is True),
         ("s = 'x'", lambda d: d.get("s") == "x"),
         ("s IS NOT NULL", lambda d: d.get("s") is not None),
         ("g = 1 AND late IS NULL", lambda d: d.get("g") == 1 and d.get("late") is None),
         ("late >= 3 OR s = ''", lambda d: (is_num(d.get("late")) and d["late"] >= 3) or d.get("s") == ""),
         ("u = 'u5'", lambda d: d.get("u") == "u5"),
         ("u IS NULL AND m03 = TRUE", lambda d: d.get("u") is None and d.get("m03") is True),
         ("m05 = 'x' OR m11 <= 0", lambda d: d.get("m05") == "x" or (is_num(d.get("m11")) and d["m11"] <= 0)),
         ("m08 IS NOT NULL AND g = 2", lambda d: d.get("m08") is not None and d.get("g") == 2)]


def scanned(db):
    docs = [json.loads(t) for t in texts(db).values()]
    docs = [d for d in docs if d.get("_collection") == "items"]
    return {cond: sorted(d["_key"] for d in docs if test(d)) for cond, test in SCANS}


def selected(db):
    return {cond: sorted(json.loads(h.payload)["_key"] for h in db.query(f"SELECT _key FROM items WHERE {cond}"))
            for cond, _ in SCANS}


# More shapes of question over the columns.
MORE = ["SELECT DISTINCT s FROM items", "SELECT COUNT(DISTINCT n) AS c, AVG(g) AS a FROM items",
        "SELECT g, COUNT(*) AS c FROM items GROUP BY g HAVING COUNT(*) > 20",
        "SELECT _key FROM items WHERE n BETWEEN 1 AND 81 ORDER BY _key",
        "SELECT _key, s FROM items ORDER BY s DESC, _key LIMIT 30", "SELECT _key FROM items WHERE NOT (n = 1)",
        "SELECT g, MAX(n) AS t, MIN(m11) AS m, COUNT(m02) AS c FROM items GROUP BY g",
        "SELECT _key FROM items WHERE m05 = 1 OR n IN (2, 10) ORDER BY n, _key",
        "SELECT _key, m00, m07, u FROM items WHERE m01 IS NOT NULL AND u IS NOT NULL ORDER BY _key"]


def answered(db):
    """The answers, groups and rows of no order sorted: their order follows
    the order in which the rows joined the collection, which a rebuild does
    not keep."""
    got = answers(db)
    got.update({q: [h.payload for h in db.query(q)] for q in MORE})
    return {q: rows if "ORDER BY" in q else sorted(rows) for q, rows in got.items()}


def check(db, where):
    """The answers of `db` against a rebuild of its texts and a scan."""
    fresh = rebuilt(db)
    try:
        assert answered(db) == answered(fresh), where
    finally:
        fresh.close()
    assert selected(db) == scanned(db), where


def failed_unit(rng, round_no):
    """Puts (in effect at once), a statement that reads the cells they
    filled, and a row of another collection that fails the COMMIT."""
    late = round_no >= 4
    ops = [("sql", "BEGIN")]
    ops += [("put", rng.choice(KEYS), doc_text(rng, late)) for _ in range(rng.randint(1, 20))]
    ops.append(("sql", "UPDATE items SET n = 4 WHERE g = 1 AND n IS NOT NULL"))
    ops.append(("put", rng.choice(KEYS), doc_text(rng, late)))
    ops.append(("sql", "INSERT INTO typed (_key, v) VALUES ('bad', 'not a number')"))
    return ops


def moves(rng, round_no):
    """Puts that move nodes out of the collection, or into it with a text
    that names its system fields (stored as given); texts of more members
    than an opening keeps columns for, and of a member of mostly distinct
    strings."""
    out = []
    for _ in range(rng.randint(1, 12)):
        key = rng.choice(KEYS)
        doc = json.loads(doc_text(rng, round_no >= 4))
        if rng.random() < 0.5:
            doc.update({f: rng.choice(WIDE_VALUES) for f in WIDE if rng.random() < 0.8})
        if rng.random() < 0.5:
            doc["u"] = f"u{rng.randrange(10)}" if rng.random() < 0.2 else f"u{rng.randrange(10**9)}"
        kind = rng.random()
        if kind < 0.25:
            doc = {"_collection": "other", "n": rng.randrange(5)}
        elif kind < 0.5:
            doc.update({"_id": key, "_key": key.split("/")[1], "_created_unix": 1, "_updated_unix": round_no})
        out.append(("put", key, json.dumps(doc)))
    return out


def run_unit(db, rng, round_no, rec):
    """A transaction of puts (which take effect at once) and statements
    that read what the puts and the statements before them wrote, checked
    against a rebuild inside it and after its end."""
    rec.apply(("sql", "BEGIN"))
    late = round_no >= 4
    for step in range(3):
        for _ in range(rng.randint(1, 15)):
            rec.apply(("put", rng.choice(KEYS), doc_text(rng, late)))
        rec.apply(("sql", f"UPDATE items SET s = 'x', g = {step} WHERE n > 5 OR s = 'y'"))
        rec.apply(("sql", f"UPDATE items SET late = {step} WHERE g = {step} AND s = 'x'"))
    check(db, ("in a transaction", round_no))
    rec.apply(("sql", rng.choice(["COMMIT", "ROLLBACK"])))
    check(db, ("after a transaction", round_no))


def damage(path, rng, how):
    wal = os.path.join(path, "wal.log")
    with open(wal, "rb") as f:
        log = bytearray(f.read())
    # The frames of entries (a JSON log's stamp frame is no entry).
    offsets = [at for at in frame_offsets(log) if not log[at + 8:at + 21] == b'{"op":"stamp"']
    if not offsets:
        return
    if how == "cut":
        # At a frame's start or anywhere in a frame (a torn write).
        at = rng.choice(offsets)
        log = log[:at + rng.choice([0, 0, rng.randrange(1, 12)])]
    else:
        at = rng.choice(offsets)
        log[at + 8 + rng.randrange(int.from_bytes(log[at + 4:at + 8], "little"))] ^= 0x20
    with open(wal, "wb") as f:
        f.write(log)


class Recorder:
    """Applies ops and keeps the texts of every state they pass through
    since the last compaction (a put takes effect at once, in a transaction
    too; statements there wait for the COMMIT): a log cut anywhere opens to
    one of them."""

    def __init__(self, db, states):
        self.db, self.states = db, states + [texts(db)]

    def compact(self):
        self.db.compact()
        self.states = [texts(self.db)]  # in a form of its own

    def apply(self, op):
        try:
            return apply(self.db, op)
        finally:
            self.states.append(texts(self.db))


@pytest.fixture(params=["no checkpoints", "checkpoints"])
def upkeep(request):
    """With checkpoints, directories opened meanwhile set their log aside
    past 16 KiB and a child writes the state as it stood, its cells
    (those the puts filled) in cells.bin."""
    checkpoints = request.param == "checkpoints"
    UPKEEP_HOOK(16384 if checkpoints else 0)
    yield checkpoints
    UPKEEP_HOOK(0)


@pytest.mark.parametrize("mode", ["physical", "logical", "logical, JSON entries"])
@pytest.mark.parametrize("hurt", [None, "cut", "flip"])
def test_cells_a_put_fills_answer_as_a_rebuild_on_every_route(tmp_path, mode, hurt, upkeep):
    rng = random.Random(f"{mode}-{hurt}")
    path = str(tmp_path / "db")
    with DB(path) as db:
        if "JSON" in mode:
            db.execute("SET WAL_FORMAT = json")  # kept by every later opening
        db.execute("CREATE TABLE typed (v INTEGER)")
        db.compact()  # no cut of the log takes the declaration away
    states, lost = [{}], 0
    for round_no in range(8):
        db = DB(path)
        db.execute(f"SET WAL_MODE = {mode.split(',')[0]}")
        # Opened to a state the database passed through: with the logical
        # log, its UPDATEs chose their rows by the cells of the puts
        # replayed before them.
        now = texts(db)
        if hurt is None:
            assert now == states[-1], round_no
        else:
            assert now in states, round_no
            lost += now != states[-1]
        # The first queries after reopening: columns from the replayed log
        # (or cells.bin), on which the puts below write.
        check(db, ("reopened", round_no))
        rec = Recorder(db, states)
        for op in writes(rng, round_no) + moves(rng, round_no):
            rec.apply(op)
        check(db, ("written", round_no))
        if round_no % 3 == 2:
            # Declared (again), and a column dropped from every node.
            rec.apply(("sql", "CREATE TABLE items (n JSON, s JSON, g JSON, late JSON)"))
            rec.apply(("sql", "ALTER TABLE items DROP COLUMN late"))
            for op in moves(rng, round_no):
                rec.apply(op)
            check(db, ("declared", round_no))
        run_unit(db, rng, round_no, rec)
        for op in failed_unit(rng, round_no):
            rec.apply(op)
        with pytest.raises(OSError, match="expected Integer"):
            rec.apply(("sql", "COMMIT"))
        check(db, ("after a failed commit", round_no))
        if round_no % 3 == 1:
            rec.compact()
            for op in writes(rng, round_no):
                rec.apply(op)
            check(db, ("compacted", round_no))
        db.close()
        states = rec.states
        if hurt:
            damage(path, rng, hurt)
    with DB(path) as db:
        check(db, "last")
    # The damage took away writes that had returned, more than once.
    assert (lost >= 2) == (hurt is not None)
    with open(os.path.join(path, "manifest.json")) as f:
        generation = json.load(f)["generation"]
    # Four compactions (five where the log format was set), and checkpoints
    # where the upkeep was made small.
    assert (generation > 4 + ("JSON" in mode)) == upkeep, generation


@pytest.mark.parametrize("where", ["memory", "directory"])
def test_queries_on_threads_that_come_and_go_meet_puts_in_step(tmp_path, where):
    """A writer thread puts new rows (n = 1) and turns earlier ones to
    n = 2, never back; queries run on threads of their own, each started
    for one query, meanwhile. A query started after another ended counts at
    least as many rows of each value (the cells the puts fill are never
    behind the records), and at the end every answer equals a rebuild."""
    import threading

    db = DB(str(tmp_path / "db")) if where == "directory" else DB()
    # Each put of a directory waits for its log to reach the disk.
    keys = [f"items/k{i}" for i in range(6000 if where == "memory" else 1500)]
    questions = ["SELECT COUNT(*) AS c FROM items WHERE n = 2", "SELECT COUNT(*) AS c FROM items WHERE n >= 1",
                 "SELECT COUNT(*) AS c FROM items WHERE n = 2 AND g < 3"]
    floor = [0] * len(questions)
    lock = threading.Lock()
    done = threading.Event()
    behind = []

    go = threading.Semaphore(0)

    def writer():
        rng = random.Random(5)
        for i, key in enumerate(keys):
            if i % 60 == 0:
                go.acquire()  # a batch of puts beside each round of queries
            db.put(key, json.dumps({"_collection": "items", "n": 1, "g": i % 3, "s": rng.choice(["x", "y"])}))
            if i % 4 == 3:
                db.put(rng.choice(keys[:i]), json.dumps({"_collection": "items", "n": 2, "g": i % 3}))
        done.set()

    def ask(q):
        with lock:
            least = floor[q]
        got = json.loads(db.query(questions[q])[0].payload)["c"]
        with lock:
            if got < least:
                behind.append((questions[q], least, got))
            floor[q] = max(floor[q], got)

    w = threading.Thread(target=writer)
    w.start()
    asked = 0
    while not done.is_set():
        go.release()
        threads = [threading.Thread(target=ask, args=(q,)) for q in range(len(questions))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        asked += 1
    w.join()
    assert behind == [] and asked >= len(keys) // 60
    fresh = DB()
    for k in keys:
        fresh.put(k, db.get(k))
    for q in questions + ["SELECT g, COUNT(*) AS c FROM items WHERE s = 'x' GROUP BY g ORDER BY g"]:
        assert [h.payload for h in db.query(q)] == [h.payload for h in fresh.query(q)], q
    db.close()
    fresh.close()
