"""Random writes on a directory database whose log mixes UPDATEs written as
statements (WAL_MODE logical) and as rows (physical), switched at random,
with reads between the writes (they fill the typed value cache), and the
checks that every opening answers as the live handle did and as the stored
documents say.

At every reopening, after compact() and at the end, the database must give
for each question the answer the live handle gave just before (rows in
order, scores, plans); for each condition the rows that a scan of the
get() texts selects; and the rows, scores and plans of a database built
afresh from those documents with the same declarations.

Used by tests/test_replay_state.py (a few seeds) and by
scripts/replay_state.py (more seeds, longer runs).
"""
import json
import math
import random

import velkora

WORDS = ("red", "blue", "green", "apple", "apply")
# Node keys: most are "c/kN"; the others hold members of c under other keys.
KEYS = [f"c/k{i}" for i in range(12)] + ["x/k3", "k5", "d/k1", "d/k7"]
INDEXES = (
    "CREATE INDEX ON c USING btree (n)",
    "CREATE INDEX ON c USING btree (b)",
    "CREATE INDEX ON c USING hash (s)",
    "CREATE INDEX ON d USING btree (n)",
    "CREATE INDEX ON c USING gin (t)",
    "CREATE INDEX ON c USING bm25 (s)",
    "CREATE INDEX ON c USING spatial (g)",
    "CREATE INDEX ON c USING hnsw (emb)",
    "CREATE INDEX ON c USING search (s)",
)
# JSON columns take any value; declared again, the indexes stay.
TABLE = "CREATE TABLE c (n JSON, b JSON, s JSON, t JSON, g JSON)"
HERE = (10.0, 50.0)


def _num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _n(d):
    return d.get("n") if _num(d.get("n")) else None


def _haversine_km(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dp, dl = p2 - p1, math.radians(lon2 - lon1)
    a = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * 6371.0088 * math.asin(min(1.0, math.sqrt(a)))


def _near(d, km):
    g = d.get("g")
    if not isinstance(g, dict):
        return False
    lon, lat = g["coordinates"]
    return _haversine_km(HERE[1], HERE[0], lat, lon) <= km


def _text(d, name):
    v = d.get(name)
    return v if isinstance(v, str) else None


# (condition, what a scan of the documents selects)
CONDITIONS = (
    ("n = 3", lambda d: _n(d) == 3),
    ("n = 2.5", lambda d: _n(d) == 2.5),
    ("n > 2", lambda d: _n(d) is not None and _n(d) > 2),
    ("n >= 2 AND n <= 4", lambda d: _n(d) is not None and 2 <= _n(d) <= 4),
    ("n < 3", lambda d: _n(d) is not None and _n(d) < 3),
    ("n BETWEEN 1 AND 3", lambda d: _n(d) is not None and 1 <= _n(d) <= 3),
    ("n IN (1, 4, 'a')", lambda d: _n(d) in (1, 4) or d.get("n") == "a"),
    ("n IS NULL", lambda d: d.get("n") is None),
    ("n != 2", lambda d: _n(d) != 2),
    ("NOT (n = 2)", lambda d: _n(d) != 2),
    ("n = 'a'", lambda d: d.get("n") == "a"),
    ("b = 1", lambda d: _n({"n": d.get("b")}) == 1),
    ("b > 0", lambda d: (_n({"n": d.get("b")}) or 0) > 0),
    ("(n = 1 OR b = 1)", lambda d: _n(d) == 1 or _n({"n": d.get("b")}) == 1),
    ("s = 'red'", lambda d: d.get("s") == "red"),
    ("s != 'red'", lambda d: d.get("s") != "red"),
    ("s LIKE 'app%'", lambda d: (_text(d, "s") or "").startswith("app")),
    ("t LIKE '%re%'", lambda d: "re" in (_text(d, "t") or "")),
    ("t ILIKE '%EE%'", lambda d: "ee" in (_text(d, "t") or "").lower()),
    ("_key = 'k3'", lambda d: d.get("_key") == "k3"),
    ("_key = 'k5'", lambda d: d.get("_key") == "k5"),
    ("_key = 'k1' AND n > 1", lambda d: d.get("_key") == "k1" and _n(d) is not None and _n(d) > 1),
    ("ST_DWITHIN(g, POINT(10.0 50.0), 10)", lambda d: _near(d, 10)),
    ("ST_DWITHIN(g, POINT(10.0 50.0), 100) AND b = 0", lambda d: _near(d, 100) and d.get("b") == 0),
)
# Questions without a scan to compare with: answered alike by the live
# handle, every opening and a fresh build.
SCORED = (
    "SELECT _id, BM25(s, 'apple') AS sc FROM c WHERE BM25(s, 'apple') > 0",
    "SELECT _id, BM25(s, 'red') AS sc FROM c WHERE BM25(s, 'red') > 0 AND b = 1",
    "SELECT _id FROM c WHERE SEARCH('green')",
    "SELECT _id FROM c WHERE SEARCH('aple')",
    "SELECT _id, b FROM c ORDER BY b DESC LIMIT 5",
    "SELECT _id, n FROM c WHERE n >= 0 ORDER BY n LIMIT 4",
    "SELECT _id FROM c LIMIT 4 OFFSET 3",
    "SELECT COUNT(*) AS k, SUM(b) AS sb FROM c",
    "SELECT _id FROM d",
    "SELECT _id FROM d WHERE n = 3",
)


def _sql(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return "'" + v + "'"
    if isinstance(v, list):
        return "[" + ", ".join(_sql(x) for x in v) + "]"
    return repr(v)


class Replay:
    def __init__(self, seed, path):
        self.rng = random.Random(seed)
        self.seed = seed
        self.path = str(path)
        self.db = velkora.DB(self.path)
        self.declared = []  # statements to give a fresh build, in order
        self.vectors = {}  # node key -> its `emb` vector
        self.log = []

    # ---- random values -------------------------------------------------------
    def n_value(self):
        return self.rng.choice([0, 1, 2, 3, 4, 5, 2.5, "a", None])

    def point(self):
        return {"type": "Point", "coordinates": [self.rng.choice([10.0, 10.05, 10.5]),
                                                 self.rng.choice([50.0, 50.05, 51.0])]}

    def document(self):
        rng = self.rng
        doc = {}
        r = rng.random()
        if r < 0.8:
            doc["_collection"] = "c"
        elif r < 0.93:
            doc["_collection"] = "d"
        if rng.random() < 0.85:
            doc["n"] = self.n_value()
        doc["b"] = rng.randint(0, 1)
        if rng.random() < 0.8:
            doc["s"] = rng.choice(WORDS)
        if rng.random() < 0.7:
            doc["t"] = rng.choice(WORDS)
        if rng.random() < 0.5:
            doc["g"] = self.point()
        if rng.random() < 0.15:
            doc["_key"] = f"k{rng.randrange(12)}"  # a `_key` of its own
        return doc

    def condition(self):
        return self.rng.choice(CONDITIONS)[0]

    # ---- writes ----------------------------------------------------------------
    def execute(self, sql):
        self.log.append(sql)
        try:
            return self.db.execute(sql)
        except OSError as e:
            return e

    def op_put(self):
        key, text = self.rng.choice(KEYS), json.dumps(self.document())
        self.log.append(f"put {key} {text}")
        self.db.put(key, text)
        self.vectors.pop(key, None)  # a replaced node keeps no vector of its own

    def op_remove(self):
        key = self.rng.choice(KEYS)
        self.log.append(f"remove {key}")
        self.db.remove(key)
        self.vectors.pop(key, None)  # a removed node's vectors go with it

    def op_insert(self):
        rng = self.rng
        rows, emb = [], rng.random() < 0.4
        for _ in range(rng.choice([1, 2, 3])):
            row = [f"k{rng.randrange(12)}", self.n_value(), rng.randint(0, 1), rng.choice(WORDS)]
            if emb:
                row.append([round(rng.uniform(-1, 1), 3) for _ in range(3)])
            rows.append(row)
        cols = "_key, n, b, s" + (", emb" if emb else "")
        values = ", ".join("(" + ", ".join(_sql(v) for v in r) + ")" for r in rows)
        if not isinstance(self.execute(f"INSERT INTO c ({cols}) VALUES {values}"), OSError):
            # A row replaces its node whole: its vector is the row's, or none.
            for r in rows:
                if emb:
                    self.vectors[f"c/{r[0]}"] = r[4]
                else:
                    self.vectors.pop(f"c/{r[0]}", None)

    def op_update(self):
        rng = self.rng
        sets = []
        conditions = [self.condition() for _ in range(rng.choice([0, 1, 1, 2]))]
        for _ in range(rng.choice([1, 1, 2])):
            field = rng.choice(["n", "n", "b", "s", "t", "g", "_collection", "_key"])
            value = {"n": self.n_value, "b": lambda: rng.randint(0, 1), "g": lambda: None,
                     "_collection": lambda: rng.choice(["c", "d", "d", None]),
                     "_key": lambda: f"k{rng.randrange(12)}"}.get(field, lambda: rng.choice(WORDS))()
            if field == "_key" and rng.random() < 0.7:
                # A node's own `_key` (another one is refused): a `_key` of
                # its own goes back to the one its key gives.
                conditions.append(f"_id = 'c/{value}'")
            sets.append(f"{field} = {_sql(value)}")
        where = " AND ".join(conditions)
        self.execute(f"UPDATE {rng.choice(['c', 'c', 'd'])} SET {', '.join(sets)}" + (f" WHERE {where}" if where else ""))

    def op_update_vector(self):
        vec = [round(self.rng.uniform(-1, 1), 3) for _ in range(3)]
        where = self.condition()
        selected = [h.slug for h in self.db.query(f"SELECT _id FROM c WHERE {where}")]
        if not isinstance(self.execute(f"UPDATE c SET emb = {_sql(vec)}, b = 1 WHERE {where}"), OSError):
            for k in selected:
                self.vectors[k] = vec

    def op_delete(self):
        sql = f"FROM {self.rng.choice(['c', 'd'])} WHERE {self.condition()}"
        selected = [h.slug for h in self.db.query(f"SELECT _id {sql}")]
        if not isinstance(self.execute(f"DELETE {sql}"), OSError):
            for k in selected:
                self.vectors.pop(k, None)

    def op_mode(self):
        self.execute(f"SET WAL_MODE = {self.rng.choice(['logical', 'physical'])}")

    def op_read(self):
        # Reads fill the value cache that later writes must keep current.
        for _ in range(3):
            self.db.query(f"SELECT _id FROM c WHERE {self.condition()}")

    def op_transaction(self):
        vectors = dict(self.vectors)
        self.execute("BEGIN")
        for _ in range(self.rng.randint(1, 3)):
            self.rng.choice([self.op_update, self.op_insert])()
        end = self.rng.choice(["COMMIT", "COMMIT", "ROLLBACK"])
        failed = isinstance(self.execute(end), OSError)
        if end == "ROLLBACK" or failed:
            self.vectors = vectors

    def op_declare(self):
        sql = self.rng.choice(INDEXES + (TABLE,))
        if sql == TABLE or sql not in self.declared:
            if not isinstance(self.execute(sql), OSError):
                self.declared.append(sql)

    def op_drop(self):
        sql = self.rng.choice(["DROP TABLE d", "DROP TABLE c", "DROP INDEX ON c USING gin (t)", "DROP INDEX ON c USING bm25 (s)",
                               "DROP INDEX ON c USING hnsw (emb)", "DROP INDEX ON c USING btree (n)",
                               "ALTER TABLE c RENAME COLUMN t TO t2", "ALTER TABLE c RENAME COLUMN t2 TO t",
                               "ALTER TABLE c DROP COLUMN IF EXISTS t2", "ALTER TABLE c ALTER COLUMN n TYPE REAL",
                               "ALTER TABLE d RENAME TO c", "ALTER TABLE c RENAME TO d"])
        dropped = [h.slug for h in self.db.query(f"SELECT _id FROM {sql[-1]}")] if sql.startswith("DROP TABLE") else []
        if not isinstance(self.execute(sql), OSError):
            self.declared.append(sql)
            for k in dropped:
                self.vectors.pop(k, None)

    def op_reopen(self):
        live = self.answers(self.db)
        self.log.append("reopen")
        self.db.close()
        self.db = velkora.DB(self.path)
        self.check_state(live, "reopened")

    def op_compact(self):
        live = self.answers(self.db)
        self.log.append("compact")
        self.db.compact()
        self.check_state(live, "compacted")

    def step(self):
        ops = [(self.op_put, 20), (self.op_remove, 4), (self.op_insert, 12), (self.op_update, 22),
               (self.op_update_vector, 3), (self.op_delete, 4), (self.op_mode, 10), (self.op_read, 8),
               (self.op_transaction, 3), (self.op_declare, 4), (self.op_drop, 2), (self.op_reopen, 5),
               (self.op_compact, 2)]
        fns, weights = zip(*ops)
        self.rng.choices(fns, weights)[0]()

    # ---- answers and checks ------------------------------------------------------
    def where(self):
        return f"seed {self.seed}, after: " + " | ".join(self.log[-8:])

    def documents(self, db):
        out = {}
        for k in KEYS:
            text = db.get(k)
            if text is not None:
                out[k] = json.loads(text)
        return out

    def live_vectors(self, docs):
        return {k: v for k, v in self.vectors.items() if docs.get(k, {}).get("_collection") == "c"}

    def vector_questions(self, docs):
        n = len(self.live_vectors(docs))
        return [f"SELECT _id FROM c WHERE VECTOR_NEAR(emb, [0.5, -0.25, 1.0], {max(n, 1)})",
                "SELECT _id FROM c ORDER BY emb <-> [0.1, 0.2, 0.3] LIMIT 3"]

    def questions(self, docs):
        return ([f"SELECT _id FROM c WHERE {c}" for c, _ in CONDITIONS] + list(SCORED) +
                self.vector_questions(docs))

    def answers(self, db, questions=None, plans=True):
        docs = self.documents(db)
        out = {"documents": {k: {m: v for m, v in d.items() if m != "_updated_unix"} for k, d in docs.items()}}
        for sql in questions or self.questions(docs):
            out[sql] = [(h.slug, h.payload) for h in db.query(sql)]
            if plans:
                out["EXPLAIN " + sql] = [h.payload for h in db.explain(sql)]
        return out

    def check_state(self, live, state):
        now = self.answers(self.db)
        for q in live:
            assert now.get(q) == live[q], (state, self.where(), q, live[q], now.get(q))
        self.check_documents(state)
        self.check_fresh(state)

    def check_documents(self, state):
        """Each condition against a scan of the stored documents."""
        docs = self.documents(self.db)
        members = {k for k, d in docs.items() if d.get("_collection") == "c"}
        for cond, holds in CONDITIONS:
            got = sorted(h.slug for h in self.db.query(f"SELECT _id FROM c WHERE {cond}"))
            want = sorted(k for k in members if holds(docs[k]))
            assert got == want, (state, self.where(), cond, got, want)
        live = self.live_vectors(docs)
        got = sorted(h.slug for h in self.db.query(self.vector_questions(docs)[0]))
        assert got == sorted(live), (state, self.where(), got, sorted(live))

    def fresh_copy(self):
        """An in-memory database holding the current documents, members of c
        in the same order, with the same declarations: made afterwards, or,
        when some of them drop or rename (which would change documents
        stored before them), made first."""
        fresh = velkora.DB()
        docs = self.documents(self.db)
        order = [h.slug for h in self.db.query("SELECT _id FROM c")]
        order += [h.slug for h in self.db.query("SELECT _id FROM d")]
        order += [k for k in docs if k not in order]
        first = any(not sql.startswith("CREATE") for sql in self.declared)

        def declare():
            for sql in self.declared:
                try:
                    fresh.execute(sql)
                except OSError:
                    pass  # refused by the live handle too, or by an empty database

        if first:
            declare()
        for k in order:
            fresh.put(k, json.dumps(docs[k]))
        if not first:
            declare()
        return fresh

    def check_fresh(self, state):
        fresh = self.fresh_copy()
        docs = self.documents(self.db)
        # The fresh build has no vectors: vector questions compare elsewhere.
        questions = [q for q in self.questions(docs) if q not in self.vector_questions(docs)]
        mine, theirs = self.answers(self.db, questions), self.answers(fresh, questions)
        for q in questions:
            a, b = mine[q], theirs[q]
            if "BM25" in q:
                a = sorted((s, round(json.loads(p)["sc"], 9)) for s, p in a)
                b = sorted((s, round(json.loads(p)["sc"], 9)) for s, p in b)
            assert a == b, (state, self.where(), q, a, b)
            assert mine["EXPLAIN " + q] == theirs["EXPLAIN " + q], (
                state, self.where(), q, mine["EXPLAIN " + q], theirs["EXPLAIN " + q])
        fresh.close()

    def run(self, steps):
        for _ in range(steps):
            self.step()
        self.op_reopen()
        self.op_compact()
        self.op_reopen()
        self.db.close()
