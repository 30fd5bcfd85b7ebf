"""Random write units that fail (or are rolled back) with declarations among
their statements, and the checks that each leaves the database as it was
before the unit began.

A unit is a transaction (BEGIN, queued statements, COMMIT) or a single
statement. Its statements mix index declarations of every kind (CREATE and
DROP INDEX, REINDEX), table statements (CREATE TABLE, DROP TABLE, ALTER
TABLE ADD, DROP and RENAME COLUMN) and writes (INSERT of new and existing
keys, UPDATE, DELETE). A failing unit holds a statement that fails when it
runs, at a random place; other units commit, and a few are rolled back.

Before every failing or rolled-back unit the harness takes a picture of
every answer the indexes give: the rows and the EXPLAIN plan of a probe per
index kind, SHOW TABLES, SHOW TABLE and SHOW of each collection, COUNT(*)
and the documents. After the unit the picture must be the same; and it must
be the picture of a database built afresh from the documents, with the
tables and indexes that the committed units declared. Directory databases
are also reopened and pictured again.

Used by tests/test_failed_units.py (a few fixed seeds) and by
scripts/failed_units.py (more seeds, more units).
"""
import json
import random

import velkora

import route_check

COLLECTIONS = ("c1", "c2")
KEYS = [f"k{i}" for i in range(10)]
WORDS = ("apple", "apply", "pear", "quick", "brown fox", "zzz", "Straße", "ñandú")
C1_TABLE = ("CREATE TABLE c1 (i INTEGER, n JSON, h JSON, s JSON, g JSON, b JSON, loc JSON, emb VECTOR, "
            "extra JSON)")
TYPED_TABLE = "CREATE TABLE typed (v INTEGER)"
# (method, field) of every index kind; the vectors live in c1 only, so that
# its members are all the graph holds and the graph answers.
KINDS = (("btree", "n"), ("hash", "h"), ("gin", "g"), ("gist", "s"), ("bm25", "b"), ("spatial", "loc"),
         ("hnsw", "emb"), ("search", "b"))
STAMPS = ("_created_unix", "_updated_unix")
# Statements that fail when they run.
FAILING = (
    "INSERT INTO typed (_key, v) VALUES ('y', 1), ('z', 'bad')",
    "INSERT INTO typed (v) VALUES ('bad')",
    "ALTER TABLE nothing RENAME COLUMN a TO b",
)


def sql_literal(v):
    if isinstance(v, dict):
        return "ST_GeomFromGeoJSON(" + sql_literal(json.dumps(v)) + ")"
    return route_check.sql_literal(v)


def stripped(text):
    if text is None:
        return None
    doc = json.loads(text)
    for k in STAMPS:
        doc.pop(k, None)
    return doc


# ---- pictures ----------------------------------------------------------------------
def probes():
    """A query per index kind and collection, and their plans."""
    out = []
    for coll in COLLECTIONS:
        out += [
            f"SELECT _key FROM {coll} WHERE n = 2",
            f"SELECT _key FROM {coll} WHERE n > 1",
            f"SELECT _key FROM {coll} WHERE h = 1",
            f"SELECT _key FROM {coll} WHERE g ILIKE '%PL%'",
            f"SELECT _key FROM {coll} WHERE s LIKE 'app%'",
            f"SELECT _key FROM {coll} WHERE s LIKE 'apple'",
            f"SELECT _key, BM25(b, 'quick fox') AS score FROM {coll} WHERE BM25(b, 'quick fox') > 0",
            f"SELECT _key FROM {coll} WHERE SEARCH('apple')",
            f"SELECT _key FROM {coll} WHERE ST_DWITHIN(loc, POINT(10 50), 30)",
            f"SELECT COUNT(*) FROM {coll}",
        ]
    out += [f"SELECT _key FROM c1 WHERE VECTOR_NEAR(emb, {q}, {k})"
            for q, k in (("[1, 0, 0]", 3), ("[0, -1, 0.5]", 1), ("[0.2, 0.2, -1]", 4))]
    out += ["SELECT VECTOR_L2(emb, [0, 0, 1]) AS d FROM c1 ORDER BY emb <-> [0, 0, 1] LIMIT 3"]
    return out


def picture(db):
    """Every answer the indexes give, by name."""
    pic = {"vectors": vectors(db)}
    holders = {f"c1/{key}" for key, _ in pic["vectors"]}
    # The plan over a collection whose last member left may differ from
    # the plan over one that never had any.
    empty = {c for c in COLLECTIONS if not db.query(f"SELECT _key FROM {c} LIMIT 1")}
    for sql in probes():
        try:
            rows = [(h.slug, h.payload) for h in db.query(sql)]
            if "ORDER BY" in sql:
                # Rows without a vector, and rows of one distance, come in
                # member order, which a fresh build does not keep: the
                # distances of the rows with one are compared.
                rows = [json.loads(p)["d"] for slug, p in rows if slug in holders]
            if "BM25" in sql:
                # Sums of floats kept up write by write may differ from
                # a fresh build's in the last bits.
                rows = [(slug, round(json.loads(p)["score"], 9)) for slug, p in rows]
            if "VECTOR_NEAR" not in sql and "ORDER BY" not in sql:
                rows.sort()
            pic[sql] = rows
            if sql.split(" FROM ")[1].split()[0] not in empty:
                pic["EXPLAIN " + sql] = [h.payload for h in db.explain(sql)]
        except OSError as e:
            pic[sql] = f"error: {e}"
    for sql in ["SHOW TABLES"] + [f"SHOW {kw}{c}" for kw in ("", "TABLE ") for c in COLLECTIONS + ("c3",)]:
        pic[sql] = [json.loads(h.payload) for h in db.show(sql)]
    # Neither the stored size of the documents nor the type SHOW reads
    # from a member of several kinds need be what a fresh build, which
    # writes them otherwise and in another order, shows.
    pic["sizes"] = [t.pop("size_bytes") for t in pic["SHOW TABLES"]]
    for c in COLLECTIONS + ("c3",):
        pic[f"types of {c}"] = [col.pop("type") for col in pic[f"SHOW {c}"] if col["source"] == "inferred"]
    for coll in COLLECTIONS:
        for key in KEYS:
            pic[f"{coll}/{key}"] = stripped(db.get(f"{coll}/{key}"))
    # A member's trigram index stays after the last text it held went; a
    # fresh build makes none until a text comes.
    texts = [doc for name, doc in pic.items() if "/" in name and doc]
    pic["textless"] = [f for f in ("s", "g") if not any(isinstance(d.get(f), str) for d in texts)]
    return pic


def vectors(db):
    """(key, vector) of the rows of c1 that hold one: vectors are kept
    beside the documents."""
    rows = [json.loads(h.payload) for h in db.query("SELECT _key, emb FROM c1")]
    return sorted((r["_key"], r["emb"]) for r in rows if isinstance(r.get("emb"), list))


class Model:
    """What the committed units declared: tables (name -> DDL) and indexes
    (method, collection, field), in declaration order."""

    def __init__(self):
        self.tables = {}
        self.indexes = []

    def copy(self):
        m = Model()
        m.tables = dict(self.tables)
        m.indexes = list(self.indexes)
        return m

    def apply(self, sql):
        words = sql.split()
        if sql.startswith("CREATE TABLE"):
            self.tables.setdefault(words[2], sql)
        elif sql.startswith("CREATE INDEX"):
            decl = (words[5], words[3], words[6].strip("()"))
            if decl not in self.indexes:
                self.indexes.append(decl)
            # A collection without a table gets an empty one, which stays.
            self.tables.setdefault(decl[1], None)
        elif sql.startswith("DROP INDEX"):
            decl = (words[-2], words[-4], words[-1].strip("()"))
            if decl in self.indexes:
                self.indexes.remove(decl)


class UnitUndo:
    def __init__(self, seed, directory=None):
        self.rng = random.Random(seed)
        self.seed = seed
        self.path = str(directory / "db") if directory else None
        self.db = velkora.DB(self.path)
        self.model = Model()
        self.plan = self.model
        self.log = []
        self.counts = {"units": 0, "failed": 0, "rolled back": 0, "committed": 0, "pictures": 0,
                       "answers": 0, "differences": 0}
        for sql in (TYPED_TABLE, C1_TABLE):
            self.db.execute(sql)
            self.model.apply(sql)
        for _ in range(14):
            self.run_unit([self.write()], commit=True, single=True)
        for method, field in KINDS:
            if self.rng.random() < 0.5:
                coll = "c1" if method == "hnsw" else self.rng.choice(COLLECTIONS)
                self.run_unit([f"CREATE INDEX ON {coll} USING {method} ({field})"], commit=True, single=True)

    def where(self):
        return f"seed {self.seed}: " + " | ".join(self.log[-12:])

    # ---- random statements -----------------------------------------------------
    def word(self):
        return self.rng.choice(WORDS)

    def document(self, coll):
        rng = self.rng
        doc = {"_key": rng.choice(KEYS)}
        if rng.random() < 0.8:
            doc["n"] = rng.choice([0, 1, 2, 3, 4, 2.5, "x", None])
        if rng.random() < 0.6:
            doc["h"] = rng.randrange(4)
        for field in ("s", "g"):
            if rng.random() < 0.7:
                doc[field] = self.word()
        if rng.random() < 0.7:
            doc["b"] = " ".join(self.word() for _ in range(rng.randint(1, 3)))
        if rng.random() < 0.5:
            doc["loc"] = {"type": "Point", "coordinates": [rng.choice([10.0, 10.2, 12.0]), rng.choice([50.0, 50.1])]}
        if coll == "c1":
            if rng.random() < 0.6:
                doc["emb"] = [round(rng.uniform(-1, 1), 3) for _ in range(3)]
            if rng.random() < 0.5:
                doc["i"] = rng.randrange(100)
        return doc

    def condition(self):
        rng = self.rng
        return rng.choice([
            f"n = {rng.randrange(5)}", f"n > {rng.randrange(4)}", f"h = {rng.randrange(4)}",
            f"s LIKE '{self.word()[:2]}%'", f"_key = '{rng.choice(KEYS)}'", f"g ILIKE '%{self.word()[1:3]}%'",
            "b IS NULL", f"NOT h = {rng.randrange(4)}",
        ])

    def write(self):
        rng = self.rng
        coll = rng.choice(COLLECTIONS)
        r = rng.randrange(10)
        if r < 5:
            rows = [self.document(coll) for _ in range(rng.choice([1, 1, 2, 3]))]
            columns = sorted({c for row in rows for c in row})
            values = ", ".join("(" + ", ".join(sql_literal(row.get(c)) for c in columns) + ")" for row in rows)
            return f"INSERT INTO {coll} ({', '.join(columns)}) VALUES {values}"
        if r < 8:
            doc = self.document(coll)
            doc.pop("_key")
            sets = list(doc.items())[:rng.randint(1, 2)] or [("n", 1)]
            if rng.random() < 0.2:
                sets.append(("emb" if coll == "c1" else "b", None))
            assignments = ", ".join(f"{f} = {sql_literal(v)}" for f, v in sets)
            return f"UPDATE {coll} SET {assignments} WHERE {self.condition()}"
        return f"DELETE FROM {coll} WHERE {self.condition()}"

    def declaration(self, committed):
        """An index or table statement; `committed` units get only those the
        model follows."""
        rng = self.rng
        method, field = rng.choice(KINDS)
        coll = "c1" if method == "hnsw" else rng.choice(COLLECTIONS)
        r = rng.randrange(12 if not committed else 6)
        if r < 3:
            return f"CREATE INDEX ON {coll} USING {method} ({field})"
        if r < 5:
            # Dropping a hash or spatial declaration keeps the built index
            # (until the database closes): committed units drop the others.
            if committed and method in ("hash", "spatial"):
                method, field = "btree", "n"
            return f"DROP INDEX IF EXISTS ON {coll} USING {method} ({field})"
        if r < 6:
            # REINDEX of an index that nothing declares declares it until
            # the database closes (it is not logged): committed units
            # rebuild declared ones only.
            if not committed:
                return f"REINDEX ON {coll} USING {method} ({field})"
            if not self.plan.indexes:
                return f"CREATE INDEX ON {coll} USING {method} ({field})"
            method, coll, field = rng.choice(self.plan.indexes)
            return f"REINDEX ON {coll} USING {method} ({field})"
        return rng.choice([
            "CREATE TABLE c2 (n JSON, s JSON, b JSON)",
            "CREATE TABLE c3 (x INTEGER)",
            "DROP TABLE IF EXISTS c2",
            "DROP TABLE c1",
            "ALTER TABLE c1 ADD COLUMN more JSON",
            "ALTER TABLE c1 DROP COLUMN IF EXISTS extra",
            f"ALTER TABLE c1 RENAME COLUMN {field if field != 'emb' else 's'} TO renamed",
            "ALTER TABLE c1 DROP COLUMN emb",
            f"CREATE INDEX ON c3 USING {method} ({field})",
        ])

    def statements(self, committed):
        # What the statements so far declare, for choosing the next.
        self.plan = self.model.copy()
        out = []
        for _ in range(self.rng.randint(1, 6)):
            out.append(self.declaration(committed) if self.rng.random() < 0.4 else self.write())
            self.plan.apply(out[-1])
        return out

    # ---- units -----------------------------------------------------------------------
    def run_unit(self, statements, commit, single=False):
        """Runs the statements as one unit; True when it was kept."""
        db = self.db
        self.counts["units"] += 1
        if single:
            (sql,) = statements
            self.log.append(sql)
            try:
                db.execute(sql)
            except OSError as e:
                self.log.append(f"-> {e}")
                return False
            self.model.apply(sql)
            return True
        self.log.append("BEGIN")
        db.execute("BEGIN")
        for sql in statements:
            self.log.append(sql)
            db.execute(sql)
        if not commit:
            self.log.append("ROLLBACK")
            db.execute("ROLLBACK")
            return False
        self.log.append("COMMIT")
        try:
            db.execute("COMMIT")
        except OSError as e:
            self.log.append(f"-> {e}")
            return False
        for sql in statements:
            self.model.apply(sql)
        return True

    def step(self):
        rng = self.rng
        r = rng.randrange(10)
        if r < 3:
            # Committed: only statements the model follows.
            before = picture(self.db) if rng.random() < 0.2 else None
            kept = self.run_unit(self.statements(True), commit=True)
            self.counts["committed"] += kept
            if not kept and before is not None:
                self.check_unchanged(before)
            return
        before = picture(self.db)
        if r < 4:
            self.run_unit(self.statements(False), commit=False)
            self.counts["rolled back"] += 1
        elif r < 6:
            # One statement that fails after some rows: a batch whose last
            # row is refused.
            rows = [self.document("c1") for _ in range(rng.randint(1, 4))]
            columns = sorted({c for row in rows for c in row} | {"i"})
            rows.append({"_key": rng.choice(KEYS), "i": "bad"})
            values = ", ".join("(" + ", ".join(sql_literal(row.get(c)) for c in columns) + ")" for row in rows)
            kept = self.run_unit([f"INSERT INTO c1 ({', '.join(columns)}) VALUES {values}"], commit=True, single=True)
            assert not kept, self.where()
            self.counts["failed"] += 1
        else:
            statements = self.statements(False)
            statements.insert(rng.randint(0, len(statements)), rng.choice(FAILING))
            kept = self.run_unit(statements, commit=True)
            assert not kept, self.where()
            self.counts["failed"] += 1
        self.check_unchanged(before)

    def check_unchanged(self, before):
        self.compare(before, picture(self.db), "the unit's start")
        fresh = self.fresh_build()
        self.compare(before, picture(fresh), "a fresh build")
        fresh.close()
        if self.path and self.rng.random() < 0.3:
            self.log.append("reopen")
            self.db.close()
            self.db = velkora.DB(self.path)
            self.compare(before, picture(self.db), "the reopened database")

    def compare(self, want, got, what):
        self.counts["pictures"] += 1
        for name in want:
            if what == "a fresh build" and (name == "sizes" or name.startswith("types of ")):
                continue
            if what != "the unit's start" and name.startswith("EXPLAIN") and \
                    any(f" WHERE {f} " in name for f in want["textless"]):
                continue
            self.counts["answers"] += 1
            if got.get(name) != want[name]:
                self.counts["differences"] += 1
                raise AssertionError(f"{self.where()}\n{name} differs from {what}:\n"
                                     f"  want {want[name]}\n  got  {got.get(name)}")

    def fresh_build(self):
        """A database built from the documents, with the declared tables
        and indexes; the rows that hold a vector get it by UPDATE."""
        fresh = velkora.DB()
        for name, sql in self.model.tables.items():
            if sql is not None:
                fresh.execute(sql)
            else:
                fresh.execute(f"CREATE INDEX ON {name} USING btree (nothing)")
                fresh.execute(f"DROP INDEX ON {name} USING btree (nothing)")
        for coll in COLLECTIONS:
            for key in KEYS:
                doc = stripped(self.db.get(f"{coll}/{key}"))
                if doc is not None:
                    fresh.put(f"{coll}/{key}", json.dumps(doc))
        for key, emb in vectors(self.db):
            fresh.execute(f"UPDATE c1 SET emb = {sql_literal(emb)} WHERE _key = '{key}'")
        for method, coll, field in self.model.indexes:
            fresh.execute(f"CREATE INDEX ON {coll} USING {method} ({field})")
        return fresh

    def run(self, steps):
        for _ in range(steps):
            self.step()
        self.db.close()
        return self.counts
