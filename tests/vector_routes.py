"""Random writes of every kind that gives or takes a row's vector, against
a model of each row's vector (a dict), on two databases that differ only in
the member's HNSW index.

A row's vector is what its last write says: INSERT and UPDATE with a vector
give one; UPDATE assigning anything else (NULL, text, a number), put() and
an INSERT replacing the row without one, ALTER TABLE ... DROP COLUMN, DROP
TABLE, DELETE and remove() take it. After each step every row's vector is
read back through VECTOR_L2, VECTOR_NEAR must find exactly the rows that
hold one, and the orders by distance must put them in the model's order.
Directory databases are also reopened and compacted along the way, and
checked live, reopened, compacted and compacted and reopened at the end.

Used by tests/test_vector_routes.py (a few fixed seeds) and by
scripts/vector_routes.py (more seeds, longer sequences).
"""
import json
import random

from velkora import DB

import route_check

DIM = 3
KEYS = [f"k{i}" for i in range(16)]
SCHEMA = "CREATE TABLE t (emb VECTOR, n JSON)"
INDEX = "CREATE INDEX ON t USING hnsw (emb)"
# VECTOR_L2 of a row without a vector.
MISSING_L2 = 3.4028234663852886e38
# Values an UPDATE assigns that are no vectors.
NOT_VECTORS = ["NULL", "'text'", "5", "'[]'"]


def l2sq(a, b):
    return sum((x - y) ** 2 for x, y in zip(a, b))


def l1(a, b):
    return sum(abs(x - y) for x, y in zip(a, b))


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = sum(x * x for x in a) ** 0.5
    nb = sum(y * y for y in b) ** 0.5
    return 1.0 - dot / (na * nb) if na and nb else 1.0


def literal(v):
    return "[" + ", ".join(repr(x) for x in v) + "]"


class VectorRoutes:
    def __init__(self, seed, directory=None):
        self.rng = random.Random(seed)
        self.seed = seed
        self.paths = [str(directory / "indexed"), str(directory / "plain")] if directory else None
        self.dbs = [DB(p) for p in self.paths] if self.paths else [DB(), DB()]
        self.vectors = {}  # row key -> vector
        self.n = {}  # row key -> n, for every row of t
        self.doc_emb = set()  # rows whose document holds a member `emb`
        self.has_column = True
        self.log = []
        self.create_table()

    # ---- plumbing -----------------------------------------------------------
    def where(self):
        return f"seed {self.seed}: " + " | ".join(self.log[-6:])

    def both(self, fn, label):
        self.log.append(label)
        return route_check.alike(self.dbs, fn, self.where)

    def execute(self, sql, params=None):
        return self.both(lambda db: db.execute(sql, params) if params else db.execute(sql), sql)

    def create_table(self):
        self.execute(SCHEMA)
        self.declare_index()

    def declare_index(self):
        self.log.append(f"indexed only: {INDEX}")
        self.dbs[0].execute(INDEX)
        self.has_column = True

    def vector(self):
        return [round(self.rng.uniform(-1, 1), 3) for _ in range(DIM)]

    def key(self):
        return self.rng.choice(KEYS)

    def condition(self, narrow=False):
        """A WHERE clause and the model's rows it selects, read when applied;
        `narrow`: one key, or one value of n."""
        r = self.rng.choice([0, 0, 2]) if narrow else self.rng.randrange(8)
        if r >= 4:
            k = self.key()
            return f" WHERE _key = '{k}'", lambda: [f"t/{k}"] if f"t/{k}" in self.n else []
        if r == 1:
            x = self.rng.randrange(6)
            return f" WHERE n < {x}", lambda: [k for k, n in self.n.items() if n < x]
        if r == 2:
            x = self.rng.randrange(6)
            return f" WHERE n = {x}", lambda: [k for k, n in self.n.items() if n == x]
        # Every row.
        return "", lambda: list(self.n)

    # ---- writes: each gives its SQL and the change to the model -------------
    def stmt_insert(self):
        rows = []
        # Also after the column was dropped: the member is then schemaless.
        with_column = self.rng.random() < 0.8
        for _ in range(self.rng.choice([1, 2, 3, 4])):
            emb = self.vector() if with_column and self.rng.random() < 0.85 else None
            rows.append((self.key(), self.rng.randrange(6), emb))
        columns = "_key, n, emb" if with_column else "_key, n"
        values = ", ".join(
            f"('{k}', {n}" + (f", {literal(e) if e else 'NULL'})" if with_column else ")") for k, n, e in rows)

        def apply():
            # Each row replaces its node whole; the last row of a key counts.
            for k, n, e in rows:
                self.n[f"t/{k}"] = n
                if e:
                    self.vectors[f"t/{k}"] = e
                else:
                    self.vectors.pop(f"t/{k}", None)
                # A vector goes to the store, NULL into the document.
                if with_column and not e:
                    self.doc_emb.add(f"t/{k}")
                else:
                    self.doc_emb.discard(f"t/{k}")

        return f"INSERT INTO t ({columns}) VALUES {values}", apply

    def stmt_update(self):
        where, selected = self.condition()
        vec = self.vector() if self.rng.random() < 0.55 else None
        value = literal(vec) if vec else self.rng.choice(NOT_VECTORS)
        sets = f"emb = {value}"
        new_n = None
        if self.rng.random() < 0.4:
            new_n = self.rng.randrange(6)
            sets = f"n = {new_n}, " + sets if self.rng.random() < 0.5 else sets + f", n = {new_n}"

        def apply():
            for k in selected():
                if vec:
                    self.vectors[k] = vec
                else:
                    self.vectors.pop(k, None)
                    self.doc_emb.add(k)
                if new_n is not None:
                    self.n[k] = new_n

        return f"UPDATE t SET {sets}{where}", apply

    def stmt_delete(self):
        where, selected = self.condition(narrow=True)

        def apply():
            for k in selected():
                self.forget(k)

        return f"DELETE FROM t{where}", apply

    def forget(self, k):
        self.n.pop(k, None)
        self.vectors.pop(k, None)
        self.doc_emb.discard(k)

    def statement(self):
        return self.rng.choices([self.stmt_insert, self.stmt_update, self.stmt_delete], [4, 3, 1])[0]()

    # ---- steps ----------------------------------------------------------------
    def op_statement(self):
        sql, apply = self.statement()
        logical = self.rng.random() < 0.3
        if logical:
            self.execute("SET WAL_MODE = logical")
        if self.execute(sql)[0] == "ok":
            apply()
        if logical:
            self.execute("SET WAL_MODE = physical")

    def op_transaction(self):
        stmts = [self.statement() for _ in range(self.rng.choice([2, 3]))]
        self.execute("BEGIN")
        for sql, _ in stmts:
            self.execute(sql)
        if self.rng.random() < 0.25:
            self.execute("ROLLBACK")
            return
        if self.execute("COMMIT")[0] == "ok":
            for _, apply in stmts:
                apply()

    def op_put(self):
        k = self.key()
        doc = {"_collection": "t", "n": self.rng.randrange(6)}
        if self.rng.random() < 0.3:
            doc["emb"] = self.vector()  # a document's array is no vector
        text = json.dumps(doc)
        if self.both(lambda db: db.put(f"t/{k}", text), f"put t/{k} {text}")[0] == "ok":
            self.n[f"t/{k}"] = doc["n"]
            self.vectors.pop(f"t/{k}", None)
            if "emb" in doc:
                self.doc_emb.add(f"t/{k}")
            else:
                self.doc_emb.discard(f"t/{k}")

    def op_remove(self):
        k = f"t/{self.key()}"
        self.both(lambda db: db.remove(k), f"remove {k}")
        self.forget(k)

    def op_near_delete(self):
        """DELETE selects what SELECT selects with the same WHERE: the two
        nearest rows, when no other is as near."""
        q = self.vector()
        ds = sorted((cosine(v, q), k) for k, v in self.vectors.items())
        if len(ds) > 2 and ds[2][0] - ds[1][0] < 1e-4:
            return
        nearest = sorted(k for _, k in ds[:2])
        where = f" WHERE VECTOR_NEAR(emb, {literal(q)}, 2)"
        for got in self.rows(f"SELECT _key FROM t{where}"):
            assert sorted(got) == nearest, (self.where(), got, nearest)
        result = self.execute(f"DELETE FROM t{where}")
        assert result == ("ok", len(nearest)), (self.where(), result, nearest)
        for k in nearest:
            self.forget(k)

    def op_drop_column(self):
        if not self.has_column:
            self.execute("ALTER TABLE t ADD COLUMN emb VECTOR")
            self.declare_index()
            return
        result = self.execute("ALTER TABLE t DROP COLUMN emb")
        # A row counts once, for the member of its document or its vector.
        changed = self.doc_emb | set(self.vectors)
        assert result == ("ok", len(changed)), (self.where(), result, sorted(changed))
        self.vectors.clear()
        self.doc_emb.clear()
        self.has_column = False

    def op_drop_table(self):
        self.execute("DROP TABLE t")
        self.n.clear()
        self.vectors.clear()
        self.doc_emb.clear()
        self.create_table()

    def reopen(self):
        self.log.append("reopen")
        for db in self.dbs:
            db.close()
        self.dbs = [DB(p) for p in self.paths]

    def compact(self):
        self.log.append("compact")
        for db in self.dbs:
            db.compact()

    def step(self):
        ops = [(self.op_statement, 40), (self.op_transaction, 6), (self.op_put, 8), (self.op_remove, 3),
               (self.op_near_delete, 1), (self.op_drop_column, 1), (self.op_drop_table, 0.5)]
        if self.paths:
            ops += [(self.reopen, 5), (self.compact, 4)]
        fns, weights = zip(*ops)
        self.rng.choices(fns, weights)[0]()

    # ---- checks -----------------------------------------------------------------
    def rows(self, sql):
        """The rows of each database: of rows at equal distances each route
        takes and orders its own, so each is held against the model."""
        return [[h.slug for h in db.query(sql)] for db in self.dbs]

    def check(self, label=""):
        q = self.vector()
        where = f"{self.where()} {label}"
        # Every row's vector, read back one by one.
        for db in self.dbs:
            got = {h.slug: json.loads(h.payload).get("d")
                   for h in db.query(f"SELECT _key, VECTOR_L2(emb, {literal(q)}) AS d FROM t")}
            assert set(got) == set(self.n), (where, sorted(got), sorted(self.n))
            for k, d in got.items():
                if k in self.vectors:
                    assert abs(d - l2sq(self.vectors[k], q)) < 1e-4, (where, k, d, self.vectors[k])
                else:
                    assert d == MISSING_L2, (where, k, d)
        # Exactly the rows holding a vector, through the graph and without.
        for near in self.rows(f"SELECT _key FROM t WHERE VECTOR_NEAR(emb, {literal(q)}, {len(self.vectors) + 3})"):
            assert sorted(near) == sorted(self.vectors), (where, near, sorted(self.vectors))
        # The orders: the model's distances rise along them, and no row left
        # out is nearer than one taken.
        k = min(4, len(self.vectors))
        for op, dist in (("<+>", l1), ("<->", l2sq)):
            for got in self.rows(f"SELECT _key FROM t ORDER BY emb {op} {literal(q)} LIMIT {max(k, 1)}"):
                # Rows without a vector come last.
                got = got[:k]
                assert all(g in self.vectors for g in got), (where, op, got)
                ds = [dist(self.vectors[g], q) for g in got]
                assert all(b >= a - 1e-5 for a, b in zip(ds, ds[1:])), (where, op, got, ds)
                rest = [dist(v, q) for g, v in self.vectors.items() if g not in got]
                assert not ds or not rest or max(ds) <= min(rest) + 1e-5, (where, op, got, ds, rest)

    def run(self, steps):
        for _ in range(steps):
            self.step()
            self.check()
        if self.paths:
            self.check("live")
            self.reopen()
            self.check("reopened")
            self.compact()
            self.check("compacted")
            self.reopen()
            self.check("compacted and reopened")
        for db in self.dbs:
            db.close()
