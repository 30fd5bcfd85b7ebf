import json
import struct

import pytest

from velkora import DB

import route_check


def state(db):
    rows = db.query("SELECT * FROM users ORDER BY _key")
    return [json.loads(h.payload) if isinstance(h.payload, str) else h.payload for h in rows]


@pytest.mark.parametrize("how", ["method", "statement", "wal_format"])
def test_compaction_keeps_everything_across_reopen(tmp_path, how):
    d = str(tmp_path / "db")
    db = DB(d)
    db.execute("CREATE TABLE users (name TEXT)")
    db.execute("INSERT INTO users (_key, name) VALUES ('a', 'Ann'), ('b', 'Bob'), ('c', 'Cy')")
    db.link("users/a", "users/b", "knows")
    db.link_meta("users/b", "users/c", "rates", '{"stars": 4}')
    db.execute("DELETE FROM users WHERE _key = 'c'")
    before = (db.node_count(), db.edge_count(), state(db))
    if how == "method":
        assert db.compact() is None
    elif how == "statement":
        db.execute("COMPACT")
    else:
        db.execute("SET WAL_FORMAT = json")
    db.put("users/d", '{"_collection": "users", "name": "Di"}')
    db.close()

    assert (tmp_path / "db" / "snapshot.json").read_bytes()[:16] == b"VLSNAP\0\0" + struct.pack("<II", 3, 0)
    db = DB(d)
    after = (db.node_count(), db.edge_count(), state(db))
    assert after[0] == before[0] + 1
    assert after[1] == before[1]
    assert after[2][:len(before[2])] == before[2]
    assert json.loads(db.get("users/d"))["name"] == "Di"
    db.close()


def test_newer_snapshot_is_refused(tmp_path):
    d = tmp_path / "db"
    DB(str(d)).close()
    (d / "snapshot.json").write_bytes(b"VLSNAP\0\0" + struct.pack("<II", 6, 0) + b"{}")
    with pytest.raises(OSError) as info:
        DB(str(d))
    assert "snapshot format v6; this build supports up to v5" in str(info.value)


def test_in_memory_compact_is_a_no_op():
    db = DB()
    db.put("k", "{}")
    db.compact()
    db.execute("COMPACT")
    assert db.node_count() == 1


def test_field_index_loaded_from_a_snapshot_groups_like_a_scan(tmp_path):
    # An array value is filed under no key, so the index alone cannot answer
    # the grouping, before or after the index comes back from the snapshot.
    db = DB(str(tmp_path))
    db.execute("CREATE INDEX ON t USING btree (f)")
    for i, f in enumerate(["a", "b", ["x"], "a", "c"]):
        db.put(f"t/k{i}", json.dumps({"_collection": "t", "f": f}))
    sql = "SELECT f, COUNT(*) AS n FROM t GROUP BY f"
    before = sorted(h.payload for h in db.query(sql))
    assert len(before) == 4
    db.compact()
    db.close()
    db = DB(str(tmp_path))
    assert sorted(h.payload for h in db.query(sql)) == before
    db.close()


def test_vector_graph_is_carried_by_the_snapshot(tmp_path):
    db = DB(str(tmp_path))
    for i in range(40):
        db.execute(f"INSERT INTO items (_key, emb) VALUES ('i{i}', [{i % 7}.5, {i % 5}.25, 1])")
    db.execute("CREATE INDEX ON items USING hnsw (emb)")
    sql = "SELECT _key FROM items WHERE VECTOR_NEAR(emb, [3.5, 1.25, 1], 5)"
    before = [h.payload for h in db.query(sql)]
    assert len(before) == 5
    db.compact()
    db.close()
    raw = (tmp_path / "snapshot.json").read_bytes()[16:]
    record = json.loads(raw)
    (graph,) = record["hnsw_indexes"]
    assert (graph["field"], graph["version"], graph["m"], graph["ef_construction"]) == ("emb", 1, 16, 200)
    assert isinstance(graph["graph"], dict)
    db = DB(str(tmp_path))
    assert [h.payload for h in db.query(sql)] == before
    db.close()


FULL_DISK_CHILD = r"""
import os, resource, signal, sys
import velkora
path, limit = sys.argv[1], int(sys.argv[2])
db = velkora.DB(path)
# Writes past the size limit fail with EFBIG, as on a full disk.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
try:
    db.compact()
    print("compacted")
except OSError:
    print("failed", sorted(n for n in os.listdir(path) if n.endswith(".tmp")), os.path.exists(
        os.path.join(path, "manifest.json")))
"""


def test_compaction_on_a_full_disk_leaves_nothing_behind(tmp_path):
    """A compaction that runs out of space fails at once with no temporary
    file left while the handle lives and the manifest in place; the
    directory reopens with what it held."""
    import subprocess
    import sys

    path = tmp_path / "db"
    db = DB(str(path))
    for i in range(1500):
        db.execute("INSERT INTO users (_key, name, emb) VALUES ($1, $2, $3)", [f"u{i}", "n" * 100, [i, 1.5, 2]])
    db.compact()
    db.execute("DELETE FROM users WHERE _key IN ('u1', 'u2', 'u3')")
    db.execute("INSERT INTO users (_key, name, emb) VALUES ('late', 'L', [1, 2, 3])")
    expected = state(db)
    db.close()
    for limit in [0, 4096, (path / "payloads.bin").stat().st_size // 2]:
        out = subprocess.run([sys.executable, "-c", FULL_DISK_CHILD, str(path), str(limit)], capture_output=True,
                             text=True, check=True).stdout
        assert out == "failed [] True\n", (limit, out)
        db = DB(str(path))
        assert state(db) == expected, limit
        db.close()
        assert not [n.name for n in path.iterdir() if n.name.endswith(".tmp")]


KILLED_CHILD = r"""
import sys
import velkora
db = velkora.DB(sys.argv[1])
print("ready", flush=True)
while True:
    db.compact()
"""


@pytest.mark.parametrize("seed", range(6))
def test_compaction_killed_at_a_random_instant(tmp_path, seed):
    """SIGKILL at a random instant of repeated compactions: the directory
    reopens with what it held, with its manifest and no temporary file."""
    import random
    import signal
    import subprocess
    import sys
    import time

    path = tmp_path / "db"
    db = DB(str(path))
    for i in range(800):
        db.execute("INSERT INTO users (_key, name, emb) VALUES ($1, $2, $3)", [f"u{i}", "n" * 200, [i, 0.5, 1]])
    db.execute("CREATE INDEX ON users USING gin (name)")
    db.compact()
    db.execute("DELETE FROM users WHERE _key IN ('u1', 'u2')")
    expected = state(db)
    db.close()
    proc = subprocess.Popen([sys.executable, "-c", KILLED_CHILD, str(path)], stdout=subprocess.PIPE)
    assert proc.stdout.readline() == b"ready\n"
    time.sleep(random.Random(seed).uniform(0, 0.25))
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    assert (path / "manifest.json").exists()
    db = DB(str(path))
    assert state(db) == expected
    assert not [n.name for n in path.iterdir() if n.name.endswith(".tmp")]
    db.close()


def test_compaction_of_many_runs_keeps_every_document(tmp_path):
    """Records spread over several megabytes, copied in runs made side by
    side: names first met in late runs, texts left to the parser (escapes,
    integers past 64 bits), nested values, updates that put records out of
    key order and deletes. Every document equals a dict of what was
    written, after compact(), after reopening, and after a second compact()
    that copies the binary records as they are (same payloads.bin past its
    head)."""
    import random

    rng = random.Random(7)
    path = tmp_path / "db"
    db = DB(str(path))
    model = {}

    def doc(i):
        d = {"_collection": "docs", "title": f"title {i} " + "x" * rng.randrange(50, 400), "n": rng.randrange(1000),
             "score": rng.random(), "tags": [i % 7, {"deep": i % 3}]}
        if i % 5000 == 4999:
            d[f"late_{i}"] = {"inner_" + str(i): i}  # a name no record had before
        if i % 997 == 0:
            d["quoted"] = 'say "hi"\n'  # left to the parser
        if i % 1499 == 0:
            d["big"] = 123456789012345678901234  # kept as text
        return d

    for i in range(24000):
        d = doc(i)
        model[f"docs/k{i}"] = d
        db.put(f"docs/k{i}", json.dumps(d))
    for i in rng.sample(range(24000), 3000):
        d = doc(i + 100000)
        model[f"docs/k{i}"] = d
        db.put(f"docs/k{i}", json.dumps(d))
    for i in rng.sample(range(24000), 500):
        db.remove(f"docs/k{i}")
        del model[f"docs/k{i}"]

    def check(db):
        assert db.node_count() == len(model)
        for key, want in model.items():
            got = json.loads(db.get(key))
            assert {k: v for k, v in got.items() if not k.startswith("_")} == \
                {k: v for k, v in want.items() if not k.startswith("_")}, key

    assert (path / "payloads.bin").stat().st_size > 6 << 20
    db.compact()
    check(db)
    db.close()
    db = DB(str(path))
    check(db)
    first = (path / "payloads.bin").read_bytes()
    db.compact()
    check(db)
    db.close()
    second = (path / "payloads.bin").read_bytes()
    # Past the head naming directory and generation.
    assert len(second) == len(first)
    assert second[40:] == first[40:]


def test_compaction_of_a_large_graph_answers_as_memory(tmp_path):
    """A graph whose per-node files pass a megabyte (written in pieces):
    after compact() and after reopening, the directory answers as the same
    writes in memory, and each collection is scanned in the order it had."""
    import random

    rng = random.Random(11)
    path = tmp_path / "db"
    dbs = [DB(str(path)), DB()]
    keys = [f"{'people' if i % 3 else 'places'}/{rng.getrandbits(64):x}-{'k' * (i % 29)}" for i in range(45000)]
    for db in dbs:
        for start in range(0, len(keys), 5000):
            for coll in ("people", "places"):
                rows = [k.split("/")[1] for k in keys[start:start + 5000] if k.startswith(coll)]
                db.execute(f"INSERT INTO {coll} (_key, n) VALUES " + ", ".join(f"('{r}', {len(r)})" for r in rows))
    edges = [(rng.choice(keys), rng.choice(keys), rng.choice(["a", "b"]), rng.random() < 0.3) for _ in range(3000)]
    edges += [(keys[i], f"gone/{i}", "a", False) for i in range(0, 300, 7)]
    # A hub whose lists, parallel edges included, are read back in order.
    hub = keys[1]
    for i in range(400):
        other = keys[rng.randrange(2, 60)]
        edges.append((hub, other, "a", i % 3 == 0) if i % 2 else (other, hub, "b", i % 5 == 0))
    gone = rng.sample(keys[2:], 500)
    for db in dbs:
        for s, t, kind, meta in edges:
            if meta:
                db.link_meta(s, t, kind, json.dumps({"w": len(s)}))
            else:
                db.link(s, t, kind)
        for k in gone:
            db.remove(k)

    def answers(db):
        return (db.node_count(), db.edge_count(),
                [h.slug for h in db.query("SELECT _key FROM people ORDER BY _key")],
                db.query("SELECT COUNT(*) AS c FROM places")[0].payload,
                db.query("SELECT COUNT(*) AS c FROM MATCH (a:people)-[:a]->(b)-[:b]->(c)")[0].payload,
                sorted(h.payload for h in db.query(
                    "SELECT a._key AS a, b._key AS b, e.w AS w FROM MATCH (a:places)-[e]->(b)")),
                hub_list(db, "-[e]->"), hub_list(db, "<-[e]-"))

    def hub_list(db, arrow):
        return [h.payload for h in db.query(f"SELECT b._id AS b, e.w AS w FROM MATCH (a:people){arrow}(b) "
                                            f"WHERE a._key = '{hub.split('/')[1]}'")]

    def scans(db):
        return [[h.slug for h in db.query(f"SELECT _key FROM {c}")] for c in ("people", "places")]

    want = answers(dbs[1])
    assert len(want[-2]) > 150 and len(want[-1]) > 150
    order = scans(dbs[0])
    dbs[0].compact()
    for name in ("nodes.bin", "slugs.bin"):
        assert (path / name).stat().st_size > 1 << 20, name
    assert answers(dbs[0]) == want
    assert scans(dbs[0]) == order
    dbs[0].close()
    route_check.compacted_again(path, lambda db: (answers(db), scans(db)), (want, order))


@pytest.mark.parametrize("wal_format", ["binary", "json"])
def test_edge_lists_through_rollback_compaction_and_a_cut_log(tmp_path, wal_format):
    """Edges whose metadata was replaced (old values left behind), a
    transaction rolled back, ends without nodes: the directory answers as the
    same writes in memory, live, compacted, reopened, compacted again from
    what the opening loaded, and after a cut log drops its last write."""
    import random

    rng = random.Random(21)
    path = tmp_path / "db"
    mem, db = DB(), DB(str(path))
    if wal_format == "json":
        db.execute("SET WAL_FORMAT = json")
    keys = [f"c/n{i}" for i in range(60)]
    ends = ["ghost/x", "ghost/y"]

    def both(fn):
        for d in (mem, db):
            fn(d)

    both(lambda d: [d.put(k, json.dumps({"_collection": "c"})) for k in keys])
    history = []
    for i in range(600):
        a, b = rng.choice(keys), rng.choice(keys + ends)
        kind = rng.choice(["f", "g"])
        if rng.random() < 0.2 and history:
            a, b, kind = rng.choice(history)
            both(lambda d: d.unlink(a, b, kind))
        if rng.random() < 0.6:
            meta = json.dumps({"w": i, "s": "x" * (i % 5)})
            both(lambda d: d.link_meta(a, b, kind, meta))
        else:
            both(lambda d: d.link(a, b, kind))
        history.append((a, b, kind))
    for d in (mem, db):
        d.execute("BEGIN")
        d.execute("INSERT ('c/n1')-[:f {w: -1}]->('c/n2'), ('c/n3')-[:g]->('c/n1')")
        d.unlink(*history[0])
        d.execute("ROLLBACK")

    def answers(d):
        out = {}
        for arrow in ("-[e]->", "<-[e]-"):
            for h in d.query(f"SELECT a._id AS a, b._id AS b, e.w AS w, e.s AS s FROM MATCH (a:c){arrow}(b)"):
                r = json.loads(h.payload)
                out.setdefault((arrow, r["a"]), []).append((r["b"], r.get("w"), r.get("s")))
        return out

    want = answers(mem)
    assert answers(db) == want and len(want) > 100
    db.compact()
    assert answers(db) == want
    db.close()
    route_check.compacted_again(path, answers, want)
    # A write whose log entry is cut short is lost; the rest stays.
    db = DB(str(path))
    db.link_meta("c/n5", "c/n6", "f", json.dumps({"w": 9999}))
    db.close()
    wal = path / "wal.log"
    wal.write_bytes(wal.read_bytes()[:-3])
    db = DB(str(path))
    assert answers(db) == want
    db.compact()
    db.close()
    assert answers(DB(str(path))) == want
