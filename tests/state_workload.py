"""A random workload run on two databases at once, and every answer it can be
asked, for comparing a database with another or with itself across reopening
and compaction. Used by tests/test_state_differential.py and by
scripts/state_differential.py (larger runs)."""
import json
import random

COLLECTIONS = ("c1", "c2", "c3")
EDGE_TYPES = ("f", "g", "h")
STAMPS = ("_created_unix", "_updated_unix")


def _meta(rng):
    """Edge metadata of every kind: numbers only, booleans, mixed kinds under
    one name, strings, nested values, non-objects and integers past 2^53."""
    kind = rng.randrange(12)
    if kind == 0:
        return {"w": rng.choice([0, 1, 2.5, -7, 3.0])}
    if kind == 1:
        return {"w": rng.choice([True, False])}
    if kind == 2:
        return {"w": rng.choice([True, 0, 2.5, 1]), "s": rng.choice(["x", "y"])}
    if kind == 3:
        return {"ok": rng.choice([True, False]), "n": rng.randrange(100)}
    if kind == 4:
        return {"tag": rng.choice(["a", "b"]), "nest": {"k": [1, 2, rng.randrange(5)]}, "z": None}
    if kind == 5:
        return rng.choice(["text", 5, 2.5, True, None, [1, "a"]])
    if kind == 6:
        return {}
    if kind == 7:
        return {"big": rng.choice([2 ** 53, 2 ** 60 + 1, -(2 ** 55) - 3, 18446744073709551615])}
    if kind == 8:
        return {"w": rng.choice([1, 2, 3]), "s": rng.choice(["p", "q"]), "ok": rng.choice([True, False])}
    if kind == 9:
        return {"w": "as text"}
    if kind == 10:
        return {"f": 1e300, "g": -0.5}
    return {"ok": rng.choice([0, 1, True])}


class Workload:
    """Random operations applied to every database in `dbs` alike."""

    def __init__(self, seed, dbs):
        self.rng = random.Random(seed)
        self.dbs = dbs
        self.keys = [f"{c}/k{i}" for c in COLLECTIONS for i in range(8)]
        # Keys that are never stored as nodes: their edges dangle.
        self.loose = [f"loose/x{i}" for i in range(4)]
        self.ends = self.keys + self.loose
        self.indexed = set()

    def each(self, fn):
        results = []
        for db in self.dbs:
            try:
                results.append(("ok", fn(db)))
            except Exception as e:  # noqa: BLE001 - the refusal itself is compared
                results.append((type(e).__name__, str(e)))
        assert all(r == results[0] for r in results), results
        return results[0]

    def payload(self, key):
        rng = self.rng
        coll = key.split("/")[0]
        if rng.random() < 0.1:
            coll = rng.choice(COLLECTIONS)  # a node may move to another collection
        doc = {"_collection": coll, "n": rng.randrange(6), "s": rng.choice(["red", "blue", "green"])}
        if rng.random() < 0.3:
            doc["f"] = rng.choice([0.5, -1.25, 3.0])
        return doc

    def step(self):
        rng = self.rng
        op = rng.randrange(100)
        key = rng.choice(self.keys)
        if op < 25:
            text = json.dumps(self.payload(key))
            self.each(lambda db: db.put(key, text))
        elif op < 32:
            self.each(lambda db: db.remove(key))
        elif op < 44:
            a, b, t = rng.choice(self.ends), rng.choice(self.ends), rng.choice(EDGE_TYPES)
            self.each(lambda db: db.link(a, b, t))
        elif op < 60:
            a, b, t = rng.choice(self.ends), rng.choice(self.ends), rng.choice(EDGE_TYPES)
            meta = json.dumps(_meta(rng))
            self.each(lambda db: db.link_meta(a, b, t, meta))
        elif op < 64:
            a, b, t = rng.choice(self.ends), rng.choice(self.ends), rng.choice(EDGE_TYPES)
            self.each(lambda db: db.unlink(a, b, t))
        elif op < 72:
            coll = rng.choice(COLLECTIONS)
            n, field = rng.randrange(6), rng.choice(["s", "tag", "n"])
            value = rng.choice(["'x'", "'y'", "4", "true"])
            self.each(lambda db: db.execute(f"UPDATE {coll} SET {field} = {value} WHERE n = {n}"))
        elif op < 76:
            coll = rng.choice(COLLECTIONS)
            n = rng.randrange(6)
            self.each(lambda db: db.execute(f"DELETE FROM {coll} WHERE n = {n}"))
        elif op < 84:
            coll = rng.choice(COLLECTIONS)
            rows = ", ".join(f"('k{rng.randrange(10)}', {rng.randrange(6)}, '{rng.choice('ab')}')"
                             for _ in range(rng.randrange(1, 4)))
            self.each(lambda db: db.execute(f"INSERT INTO {coll} (_key, n, s) VALUES {rows}"))
        elif op < 92:
            a, b, t = rng.choice(self.ends), rng.choice(self.ends), rng.choice(EDGE_TYPES)
            meta = rng.choice(["", " {w: 8}", " {w: true, s: 'v'}", " {w: 2.5}"])
            self.each(lambda db: db.execute(f"INSERT ('{a}')-[:{t}{meta}]->('{b}')"))
        elif op < 95:
            coll, field = rng.choice(COLLECTIONS), rng.choice(["n", "s"])
            if (coll, field) not in self.indexed:
                self.indexed.add((coll, field))
                self.each(lambda db: db.execute(f"CREATE INDEX ON {coll} USING btree ({field})"))
        else:
            loose = rng.choice(self.loose)
            text = json.dumps({"_collection": "loose", "n": 1})
            # A key that had only edges becomes a node, then goes again.
            self.each(lambda db: db.put(loose, text))
            self.each(lambda db: db.remove(loose))

    def run(self, steps):
        for _ in range(steps):
            self.step()

    def queries(self):
        """The questions asked of every state: scans in member order, pages,
        indexed and unindexed conditions, ORDER BY ties, MATCH rows over edge
        attributes, aggregates and shortest paths."""
        qs = []
        for c in COLLECTIONS:
            qs += [
                f"SELECT * FROM {c}",
                f"SELECT _key FROM {c} LIMIT 3 OFFSET 2",
                f"SELECT _key, n FROM {c} WHERE n = 2",
                f"SELECT _key, s FROM {c} WHERE s = 'red'",
                f"SELECT _key FROM {c} WHERE n >= 2 AND n <= 4",
                f"SELECT _key, n FROM {c} ORDER BY n",
                f"SELECT _key, s FROM {c} ORDER BY s DESC LIMIT 4",
                f"SELECT a._id AS a, b._id AS b, r FROM MATCH (a:{c})-[r]->(b)",
                f"SELECT a._id AS a, b._id AS b FROM MATCH (a:{c})<-[:f]-(b)",
                f"SELECT a._id AS a, c._id AS c FROM MATCH (a:{c})-[:f]->(b)-[:g]->(c)",
            ]
            for t in EDGE_TYPES:
                qs += [
                    f"SELECT a._id AS a, b._id AS b, r.w AS w FROM MATCH (a:{c})-[r:{t}]->(b)",
                    f"SELECT a._id AS a, b._id AS b FROM MATCH (a:{c})-[r:{t}]->(b) WHERE r.w = 2.5",
                    f"SELECT a._id AS a, b._id AS b FROM MATCH (a:{c})-[r:{t}]->(b) WHERE r.ok = true",
                ]
        for t in EDGE_TYPES:
            qs.append(f"SELECT SUM(r.w) AS s, COUNT(*) AS n, MAX(r.w) AS m, AVG(r.ok) AS o FROM MATCH ()-[r:{t}]->(b)")
        qs.append("SELECT COUNT(*) AS n FROM MATCH ()-[*1..3]->(b)")
        rng = random.Random(len(self.keys))
        for _ in range(12):
            a, b = rng.choice(self.keys), rng.choice(self.keys)
            qs.append(f"SELECT r FROM MATCH shortest (a)-[r*]->(b) WHERE a._key = '{a}' AND b._key = '{b}'")
        return qs


def strip_stamps(value):
    if isinstance(value, dict):
        return {k: strip_stamps(v) for k, v in value.items() if k not in STAMPS}
    if isinstance(value, list):
        return [strip_stamps(v) for v in value]
    return value


def answers(db, workload, stamps=True):
    """Every answer the database gives, as plain values in the order given."""
    clean = (lambda v: v) if stamps else strip_stamps
    out = {"nodes": db.node_count(), "edges": db.edge_count()}
    for key in workload.ends:
        text = db.get(key)
        out["get " + key] = clean(json.loads(text)) if text is not None else None
    for sql in workload.queries():
        rows = []
        for h in db.query(sql):
            payload = json.loads(h.payload) if h.payload is not None else None
            rows.append((h.slug, clean(payload)))
        out[sql] = rows
    return out
