"""Random writes against a database with every text index kind declared,
and the check that its text queries answer as a database built afresh from
its documents.

The database `live` gets a random sequence of put, remove, INSERT (one row
and many), UPDATE (of an indexed member and of others, one row and many,
through the splicing and the rewriting path), DELETE, transactions that
commit or fail part-way (so their writes are undone), and, in a directory,
COMPACT and reopening (also right after a few writes, whose replay keeps the
saved indexes current). After each step a fresh in-memory database is built
from `get()` of every node, with the same tables and indexes declared after
the documents are in. Every LIKE and ILIKE, every BM25 score and the order
of a BM25 ranking, every SEARCH answer and SEARCH_SCORE must be the same in
both, scores to the last bit.

Used by tests/test_text_upkeep.py (a few fixed seeds) and by
scripts/text_upkeep_routes.py (more seeds, longer sequences).
"""
import json
import random

import velkora

# c declares every text index kind; d shares the member names, so the
# field-wide GIN and BM25 indexes hold documents of both.
SCHEMAS = (
    "CREATE TABLE c (n INTEGER, t JSON, g JSON, b JSON, s1 JSON, s2 JSON, other JSON)",
    "CREATE TABLE d (t JSON, b JSON)",
)
INDEXES = (
    "CREATE INDEX ON c USING gin (t)",
    "CREATE INDEX ON c USING gist (g)",
    "CREATE INDEX ON c USING bm25 (b)",
    "CREATE INDEX ON c USING search (s1, s2)",
)
WORDS = ("pizza", "pizzas", "pasta", "Apple", "apply", "strawberry", "strawbery", "margherita", "oven",
         "delivery", "ñandú", "Straße", "zucchini", "zuchini", "ab", "x", "quick brown", "ΣΑΣ")
PATTERNS = ("%pizz%", "pizza%", "%apple%", "%straw%", "%ery%", "%ñand%", "%STRASSE%", "%straße%", "%uick b%",
            "%zuc%ini%", "%σας%", "apply", "%a%", "%pasta oven%")
QUERIES = ("pizza", "apple", "strawbery", "pizza oven", "zuchinni delivery", "margarita", "ñandú", "strasse",
           "brown quick", "nothing")
KEYS = [("c", f"k{i}") for i in range(30)] + [("d", f"k{i}") for i in range(8)]


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


class TextRoutes:
    def __init__(self, seed, directory=None):
        self.rng = random.Random(seed)
        self.seed = seed
        self.dir = directory
        self.log = []
        self.live = self._open()
        for sql in SCHEMAS + INDEXES:
            self.live.execute(sql)

    def _open(self):
        return velkora.DB(str(self.dir)) if self.dir else velkora.DB()

    def where(self):
        return f"seed {self.seed}, after: " + " | ".join(self.log[-8:])

    # ---- random values ---------------------------------------------------------
    def text(self, n=None):
        n = self.rng.randint(0, 5) if n is None else n
        return " ".join(self.rng.choice(WORDS) for _ in range(n))

    def value(self):
        r = self.rng.random()
        if r < 0.8:
            return self.text()
        return self.rng.choice([None, 7, ["pizza"], {"t": "pizza"}])

    def document(self, coll, key):
        doc = {"_collection": coll, "_key": key}
        for field in ("t", "g", "b", "s1", "s2"):
            if self.rng.random() < 0.8:
                doc[field] = self.value()
        if self.rng.random() < 0.7:
            doc["n"] = self.rng.randint(0, 9)
        if self.rng.random() < 0.3:
            doc["other"] = self.text()
        return doc

    def key(self):
        return self.rng.choice(KEYS)

    def literal(self, v):
        if v is None:
            return "NULL"
        if isinstance(v, str):
            return sql_text(v)
        if isinstance(v, int):
            return str(v)
        return None  # no SQL literal for lists and objects

    # ---- writes -----------------------------------------------------------------
    def op_put(self):
        coll, key = self.key()
        # Now and then the node moves to the other collection.
        doc = self.document(self.rng.choice(["c", "d"]) if self.rng.random() < 0.1 else coll, key)
        text = json.dumps(doc, ensure_ascii=self.rng.random() < 0.5)
        self.log.append(f"put {coll}/{key} {text}")
        self.live.put(f"{coll}/{key}", text)

    def op_remove(self):
        coll, key = self.key()
        self.log.append(f"remove {coll}/{key}")
        self.live.remove(f"{coll}/{key}")

    def insert_sql(self, coll, rows):
        columns = sorted({c for r in rows for c in r if self.literal(r[c]) is not None or r[c] is None})
        values = ", ".join("(" + ", ".join(self.literal(r.get(c)) or "NULL" for c in columns) + ")" for r in rows)
        return f"INSERT INTO {coll} ({', '.join(columns)}) VALUES {values}"

    def op_insert(self):
        coll = self.rng.choice(["c", "c", "d"])
        rows = []
        for _ in range(self.rng.choice([1, 1, 2, 6])):
            doc = self.document(coll, self.rng.choice([k for c, k in KEYS if c == coll]))
            doc.pop("_collection")
            rows.append({k: v for k, v in doc.items() if k in ("_key", "n") or isinstance(v, str) or v is None})
        self.execute(self.insert_sql(coll, rows))

    def assignment(self):
        field = self.rng.choice(["t", "g", "b", "s1", "s2", "other", "n"])
        if field == "n":
            return f"n = {self.rng.randint(0, 9)}"
        return f"{field} = {self.literal(self.text()) if self.rng.random() < 0.9 else 'NULL'}"

    def where_clause(self):
        r = self.rng.randrange(5)
        if r < 2:
            return f" WHERE _key = 'k{self.rng.randrange(30)}'"
        if r == 2:
            return f" WHERE n > {self.rng.randint(0, 9)}"
        if r == 3:
            return f" WHERE t ILIKE '{self.rng.choice(PATTERNS)}'"
        return ""

    def op_update(self):
        coll = self.rng.choice(["c", "c", "d"])
        sets = [self.assignment() for _ in range(self.rng.choice([1, 1, 2]))]
        if coll == "c" and self.rng.random() < 0.15:
            sets.append(f"emb = [{self.rng.random():.3f}, 0.5]")  # the rewriting path
        if coll == "d":
            sets = [s for s in sets if s.split(" ")[0] in ("t", "b")] or ["t = 'pizza'"]
        self.execute(f"UPDATE {coll} SET {', '.join(sets)}{self.where_clause()}")

    def op_delete(self):
        coll = self.rng.choice(["c", "d"])
        where = self.where_clause()
        if not where and self.rng.random() < 0.8:
            where = f" WHERE _key = 'k{self.rng.randrange(30)}'"
        self.execute(f"DELETE FROM {coll}{where}")

    def op_transaction(self):
        """A few statements in one transaction; some fail part-way, and
        everything they wrote is taken back."""
        fail = self.rng.random() < 0.5
        statements = []
        for _ in range(self.rng.randint(1, 4)):
            r = self.rng.randrange(3)
            if r == 0:
                doc = self.document("c", f"k{self.rng.randrange(30)}")
                doc.pop("_collection")
                row = {k: v for k, v in doc.items() if k in ("_key", "n") or isinstance(v, str) or v is None}
                statements.append(self.insert_sql("c", [row]))
            elif r == 1:
                statements.append(f"UPDATE c SET {self.assignment()}{self.where_clause()}")
            else:
                statements.append(f"DELETE FROM c WHERE _key = 'k{self.rng.randrange(30)}'")
        if fail:
            # A row the schema refuses: the COMMIT fails after the others ran.
            statements.append(f"INSERT INTO c (_key, n, t) VALUES ('k{self.rng.randrange(30)}', 'not a number', 'x')")
        self.log.append(f"BEGIN; {'; '.join(statements)}; COMMIT")
        self.live.execute("BEGIN")
        for sql in statements:
            self.live.execute(sql)
        try:
            self.live.execute("COMMIT")
            assert not fail, self.where()
        except OSError:
            assert fail, self.where()

    def op_failed_statement(self):
        # Refused before it writes anything.
        sql = f"UPDATE c SET n = 'x'{self.where_clause()}"
        self.log.append(sql)
        try:
            self.live.execute(sql)
        except OSError:
            pass

    def op_compact(self):
        self.log.append("compact")
        self.live.compact()

    def op_reopen(self):
        self.log.append("reopen")
        self.live.close()
        self.live = self._open()

    def op_short_replay(self):
        """A compacted directory reopened after a write or two: the replay
        keeps the saved text indexes current instead of building them."""
        self.op_compact()
        for _ in range(self.rng.randint(1, 3)):
            self.rng.choice([self.op_put, self.op_remove, self.op_update, self.op_insert])()
        self.op_reopen()

    def execute(self, sql):
        self.log.append(sql)
        return self.live.execute(sql)

    def step(self):
        ops = [(self.op_put, 25), (self.op_remove, 6), (self.op_insert, 12), (self.op_update, 22),
               (self.op_delete, 6), (self.op_transaction, 8), (self.op_failed_statement, 2)]
        if self.dir:
            ops += [(self.op_compact, 3), (self.op_reopen, 3), (self.op_short_replay, 4)]
        fns, weights = zip(*ops)
        self.rng.choices(fns, weights)[0]()

    # ---- checks -----------------------------------------------------------------
    def fresh_copy(self):
        db = velkora.DB()
        for sql in SCHEMAS:
            db.execute(sql)
        for coll, key in KEYS:
            text = self.live.get(f"{coll}/{key}")
            if text is not None:
                db.put(f"{coll}/{key}", text)
        for sql in INDEXES:
            db.execute(sql)
        return db

    @staticmethod
    def keys(db, sql):
        return sorted(h.slug for h in db.query(sql))

    @staticmethod
    def scored(db, sql):
        # The score's text as printed: equal texts are equal doubles.
        return [(h.slug, json.loads(h.payload)["s"]) for h in db.query(sql)]

    @staticmethod
    def ranked(rows):
        """The ranking as runs of equal scores, best first: rows with one
        score come in member order, which a fresh database need not share."""
        runs = []
        for slug, score in rows:
            if runs and runs[-1][0] == score:
                runs[-1][1].append(slug)
            else:
                runs.append((score, [slug]))
        return [(score, sorted(slugs)) for score, slugs in runs]

    def check(self):
        fresh = self.fresh_copy()
        try:
            for coll in ("c", "d"):
                for member in ("t", "g", "b"):
                    for op in ("LIKE", "ILIKE"):
                        for p in PATTERNS:
                            sql = f"SELECT _id FROM {coll} WHERE {member} {op} {sql_text(p)}"
                            got, want = self.keys(self.live, sql), self.keys(fresh, sql)
                            assert got == want, (self.where(), sql, got, want)
            for q in QUERIES:
                for coll in ("c", "d"):
                    sql = (f"SELECT _id, BM25(b, {sql_text(q)}) AS s FROM {coll} WHERE BM25(b, {sql_text(q)}) > 0"
                           f" ORDER BY BM25(b, {sql_text(q)}) DESC")
                    got, want = self.ranked(self.scored(self.live, sql)), self.ranked(self.scored(fresh, sql))
                    assert got == want, (self.where(), sql, got, want)
                sql = f"SELECT _id FROM c WHERE SEARCH({sql_text(q)})"
                got, want = self.keys(self.live, sql), self.keys(fresh, sql)
                assert got == want, (self.where(), sql, got, want)
                sql = f"SELECT _id, SEARCH_SCORE({sql_text(q)}) AS s FROM c WHERE SEARCH({sql_text(q)})"
                got, want = sorted(self.scored(self.live, sql)), sorted(self.scored(fresh, sql))
                assert got == want, (self.where(), sql, got, want)
        finally:
            fresh.close()

    def run(self, steps, check_every=1):
        try:
            for i in range(steps):
                self.step()
                if i % check_every == check_every - 1:
                    self.check()
            self.check()
        finally:
            self.live.close()
