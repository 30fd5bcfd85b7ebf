"""Random writes against a database with every text index kind declared,
and the checks that its text queries answer as a database built afresh from
its documents, and that statements choose their rows through the indexes as
they would one by one.

The database `live` gets a random sequence of put, remove, INSERT (one row
and many), UPDATE (of an indexed member and of others, one row and many,
through the splicing and the rewriting path, its rows chosen through any
index kind), DELETE, transactions in which later statements choose rows
through what earlier ones wrote (small and large statements; committed,
rolled back, or failing part-way so that everything they wrote is taken
back), declarations repeated on other members, and, in a directory,
COMPACT, reopening (also right after a few writes), switches between the
physical and the logical log, and a log cut back to a frame end or with a
damaged last frame after an opening saved the indexes.

After each step a fresh in-memory database is built from `get()` of every
node, with the same tables and indexes declared after the documents are in.
Every LIKE and ILIKE, every BM25 score and the order of a BM25 ranking,
every SEARCH answer and SEARCH_SCORE must be the same in both, scores to the
last bit. A twin in-memory database gets every write statement by statement,
outside transactions: the documents of both must agree (the indexes chose
the same rows). Every reopening must give the documents the live handle
had, and a second opening must leave every file as it was, byte for byte.

Used by tests/test_text_upkeep.py (a few fixed seeds) and by
scripts/text_upkeep_routes.py (more seeds, longer sequences).
"""
import hashlib
import json
import os
import pathlib
import random
import shutil

import velkora

# c declares every text index kind, two of GIN and of BM25; d shares the
# member names, so the field-wide GIN and BM25 indexes hold documents of
# both.
SCHEMAS = (
    "CREATE TABLE c (n INTEGER, t JSON, g JSON, b JSON, s1 JSON, s2 JSON, other JSON)",
    "CREATE TABLE d (t JSON, b JSON)",
)
INDEXES = (
    "CREATE INDEX ON c USING gin (t)",
    "CREATE INDEX ON c USING gin (other)",
    "CREATE INDEX ON c USING gist (g)",
    "CREATE INDEX ON c USING bm25 (b)",
    "CREATE INDEX ON c USING bm25 (s2)",
    "CREATE INDEX ON c USING search (s1, s2)",
)
TEXT_MEMBERS = ("t", "g", "b", "s1", "s2", "other")
# Declared again on other members: the search index is the new one's; GIN
# and BM25 indexes of more members join the others; a member declared gin
# or gist last has that kind.
REDECLARED = (
    "CREATE INDEX ON c USING search (s1)",
    "CREATE INDEX ON c USING search (s2, s1)",
    "CREATE INDEX ON c USING search (t, b)",
    "CREATE INDEX ON c USING search (s1, s2)",
    "CREATE INDEX ON c USING gin (s1)",
    "CREATE INDEX ON c USING gin (b)",
    "CREATE INDEX ON d USING gin (b)",
    "CREATE INDEX ON c USING bm25 (t)",
    "CREATE INDEX ON d USING bm25 (s1)",
    "CREATE INDEX ON c USING gist (s2)",
    "CREATE INDEX ON c USING gist (t)",
    "CREATE INDEX ON c USING gin (t)",
    "CREATE INDEX ON c USING gin (g)",
    "CREATE INDEX ON c USING gist (g)",
)
WORDS = ("pizza", "pizzas", "pasta", "Apple", "apply", "strawberry", "strawbery", "margherita", "oven",
         "delivery", "ñandú", "Straße", "zucchini", "zuchini", "ab", "x", "quick brown", "ΣΑΣ")
PATTERNS = ("%pizz%", "pizza%", "%apple%", "%straw%", "%ery%", "%ñand%", "%STRASSE%", "%straße%", "%uick b%",
            "%zuc%ini%", "%σας%", "apply", "%a%", "%pasta oven%")
QUERIES = ("pizza", "apple", "strawbery", "pizza oven", "zuchinni delivery", "margarita", "ñandú", "strasse",
           "brown quick", "nothing")
KEYS = [("c", f"k{i}") for i in range(30)] + [("d", f"k{i}") for i in range(8)]
# Members of the stored documents that differ between two databases given
# the same writes at other times.
STAMPS = ("_updated_unix", "_created_unix")


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


def entries_start(wal):
    """Where the entry frames of a log begin: behind the 8-byte header and
    the stamp frame (a binary payload of 25 bytes, 33 with a salt,
    beginning with 0xFE)."""
    for length in (25, 33):
        if len(wal) >= 16 + length and int.from_bytes(wal[12:16], "little") == length and wal[16] == 0xFE:
            return 16 + length
    return 8


def frame_ends(wal):
    """Where each entry frame of a log ends."""
    ends, off = [], entries_start(wal)
    while off + 8 <= len(wal):
        off += 8 + int.from_bytes(wal[off + 4:off + 8], "little")
        if off > len(wal):
            break
        ends.append(off)
    return ends


def file_bytes(directory):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(directory.iterdir()) if p.is_file()}


class TextRoutes:
    # Index answers compared with a fresh build, over every run.
    comparisons = 0

    def __init__(self, seed, directory=None):
        self.rng = random.Random(seed)
        self.seed = seed
        self.dir = pathlib.Path(directory) if directory else None
        self.log = []
        self.declared = list(INDEXES)
        self.logical = False
        self.live = self._open()
        self.twin = velkora.DB()
        for sql in SCHEMAS + INDEXES:
            self.live.execute(sql)
            self.twin.execute(sql)
        # Where the log ended after each change of the declarations, and what
        # was declared then: a log cut back drops the later ones. The tables
        # and first declarations are never cut away.
        self.declared_at = []
        if self.dir:
            self.op_compact()

    def _open(self, directory=None):
        directory = directory or self.dir
        db = velkora.DB(str(directory)) if directory else velkora.DB()
        if self.dir and self.logical:
            db.execute("SET WAL_MODE = logical")
        return db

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
        for field in TEXT_MEMBERS[:-1]:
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
    def both(self, name, *args):
        """A write on the live database and on the twin."""
        getattr(self.live, name)(*args)
        getattr(self.twin, name)(*args)

    def execute(self, sql):
        self.log.append(sql)
        try:
            got = self.live.execute(sql)
        except OSError as e:
            got = e
        try:
            want = self.twin.execute(sql)
        except OSError as e:
            want = e
        assert str(got) == str(want), (self.where(), got, want)

    def op_put(self):
        coll, key = self.key()
        # Now and then the node moves to the other collection.
        doc = self.document(self.rng.choice(["c", "d"]) if self.rng.random() < 0.1 else coll, key)
        text = json.dumps(doc, ensure_ascii=self.rng.random() < 0.5)
        self.log.append(f"put {coll}/{key} {text}")
        self.both("put", f"{coll}/{key}", text)

    def op_remove(self):
        coll, key = self.key()
        self.log.append(f"remove {coll}/{key}")
        self.both("remove", f"{coll}/{key}")

    def insert_sql(self, coll, rows):
        columns = sorted({c for r in rows for c in r if self.literal(r[c]) is not None or r[c] is None})
        values = ", ".join("(" + ", ".join(self.literal(r.get(c)) or "NULL" for c in columns) + ")" for r in rows)
        return f"INSERT INTO {coll} ({', '.join(columns)}) VALUES {values}"

    def insert_rows(self, coll, count):
        rows = []
        for _ in range(count):
            doc = self.document(coll, self.rng.choice([k for c, k in KEYS if c == coll]))
            doc.pop("_collection")
            rows.append({k: v for k, v in doc.items() if k in ("_key", "n") or isinstance(v, str) or v is None})
        return self.insert_sql(coll, rows)

    def op_insert(self):
        coll = self.rng.choice(["c", "c", "d"])
        self.execute(self.insert_rows(coll, self.rng.choice([1, 1, 2, 6])))

    def assignment(self, members=("t", "g", "b", "s1", "s2", "other", "n")):
        field = self.rng.choice(members)
        if field == "n":
            return f"n = {self.rng.randint(0, 9)}"
        return f"{field} = {self.literal(self.text()) if self.rng.random() < 0.9 else 'NULL'}"

    def where_clause(self):
        """Rows by key or number, or through one of the text indexes."""
        r = self.rng.randrange(10)
        if r < 3:
            return f" WHERE _key = 'k{self.rng.randrange(30)}'"
        if r == 3:
            return f" WHERE n > {self.rng.randint(0, 9)}"
        if r == 4:
            return f" WHERE {self.rng.choice(TEXT_MEMBERS)} ILIKE {sql_text(self.rng.choice(PATTERNS))}"
        if r == 5:
            return f" WHERE {self.rng.choice(('t', 'g'))} LIKE {sql_text(self.rng.choice(PATTERNS))}"
        if r == 6:
            return f" WHERE BM25({self.rng.choice(('b', 's2'))}, {sql_text(self.rng.choice(QUERIES))}) > 0"
        if r == 7:
            return f" WHERE SEARCH({sql_text(self.rng.choice(QUERIES))})"
        return ""

    def update_sql(self, coll, large=False):
        sets = [self.assignment() for _ in range(self.rng.choice([1, 1, 2]))]
        if coll == "c" and self.rng.random() < 0.15:
            sets.append(f"emb = [{self.rng.random():.3f}, 0.5]")  # the rewriting path
        if coll == "d":
            sets = [s for s in sets if s.split(" ")[0] in ("t", "b")] or ["t = 'pizza'"]
        where = f" WHERE n < {self.rng.randint(3, 9)}" if large else self.where_clause()
        return f"UPDATE {coll} SET {', '.join(sets)}{where}"

    def op_update(self):
        self.execute(self.update_sql(self.rng.choice(["c", "c", "d"])))

    def delete_sql(self, coll):
        where = self.where_clause()
        if not where and self.rng.random() < 0.8:
            where = f" WHERE _key = 'k{self.rng.randrange(30)}'"
        return f"DELETE FROM {coll}{where}"

    def op_delete(self):
        self.execute(self.delete_sql(self.rng.choice(["c", "d"])))

    def transaction_statement(self):
        r = self.rng.randrange(6)
        if r == 0:
            return self.insert_rows("c", self.rng.choice([1, 1, 8]))
        if r == 1:
            # Large: past a tenth of every index's documents.
            return self.update_sql("c", large=True)
        if r == 2:
            return self.delete_sql("c")
        # Rows chosen through an index, maybe by what an earlier statement
        # of the transaction wrote.
        return self.update_sql(self.rng.choice(["c", "d"]))

    def written_then_read(self):
        """A statement writing a word into a member of some rows (many or
        one), and one choosing rows by that word through the member's
        index."""
        member = self.rng.choice(TEXT_MEMBERS)
        word = self.rng.choice(WORDS)
        rows = f"n < {self.rng.randint(3, 9)}" if self.rng.random() < 0.6 else f"_key = 'k{self.rng.randrange(30)}'"
        write = f"UPDATE c SET {member} = {sql_text(word + ' ' + self.text(1))} WHERE {rows}"
        pattern = sql_text("%" + word[1:4] + "%")
        choices = [f"{member} ILIKE {pattern}", f"{member} LIKE {pattern}"]
        if member in self.bm25_members():
            choices.append(f"BM25({member}, {sql_text(word)}) > 0")
        choices.append(f"SEARCH({sql_text(word)})")
        where = self.rng.choice(choices)
        if self.rng.random() < 0.3:
            read = f"DELETE FROM c WHERE {where}"
        else:
            read = f"UPDATE c SET {self.assignment(('other', 'n', 'b'))} WHERE {where}"
        return [write, read]

    def op_transaction(self):
        """Statements in one transaction, each reading through the indexes
        what the earlier ones wrote. Committed, they leave what they leave
        one by one; rolled back or failing part-way, nothing."""
        end = self.rng.choice(["COMMIT", "COMMIT", "ROLLBACK", "FAIL"])
        statements = []
        while len(statements) < self.rng.randint(2, 5):
            if self.rng.random() < 0.5:
                statements += self.written_then_read()
            else:
                statements.append(self.transaction_statement())
        if end == "FAIL":
            # A row the schema refuses: the COMMIT fails after the others ran.
            statements.insert(self.rng.randint(1, len(statements)),
                              f"INSERT INTO c (_key, n, t) VALUES ('k{self.rng.randrange(30)}', 'not a number', 'x')")
        self.log.append(f"BEGIN; {'; '.join(statements)}; {end}")
        self.live.execute("BEGIN")
        for sql in statements:
            self.live.execute(sql)
        if end == "ROLLBACK":
            self.live.execute("ROLLBACK")
            return
        try:
            self.live.execute("COMMIT")
            failed = False
        except OSError:
            failed = True
        assert failed == (end == "FAIL"), self.where()
        if not failed:
            for sql in statements:
                self.twin.execute(sql)

    def op_failed_statement(self):
        # Refused before it writes anything.
        self.execute(f"UPDATE c SET n = 'x'{self.where_clause()}")

    def op_redeclare(self):
        sql = self.rng.choice(REDECLARED)
        self.execute(sql)
        if "USING search" in sql:
            self.declared = [d for d in self.declared if "ON c USING search" not in d]
        if sql in self.declared:
            self.declared.remove(sql)
        self.declared.append(sql)
        self.note_declared()

    def note_declared(self):
        if self.dir:
            self.declared_at.append(((self.dir / "wal.log").stat().st_size, list(self.declared)))

    # ---- directory routes ------------------------------------------------------
    def docs(self, db):
        return {f"{c}/{k}": db.get(f"{c}/{k}") for c, k in KEYS}

    def reopen(self):
        """Closes and opens the live database: the documents stay as they
        were, and a second opening leaves every file as it is."""
        before = self.docs(self.live)
        self.live.close()
        self.live = self._open()
        assert self.docs(self.live) == before, self.where()
        self.check_second_opening()

    def check_second_opening(self, directory=None):
        directory = directory or self.dir
        self.live.close()
        files = file_bytes(directory)
        with velkora.DB(str(directory)):
            pass
        changed = sorted(name for name, digest in file_bytes(directory).items() if files.get(name) != digest)
        assert not changed, (self.where(), "a second opening changed", changed)
        self.live = self._open(directory)

    def op_compact(self):
        self.log.append("compact")
        self.live.compact()
        self.declared_at = []
        self.note_declared()

    def op_reopen(self):
        self.log.append("reopen")
        self.reopen()

    def op_short_replay(self):
        """A compacted directory reopened after a write or two: the replay
        keeps the saved text indexes current instead of building them."""
        self.op_compact()
        for _ in range(self.rng.randint(1, 3)):
            self.rng.choice([self.op_put, self.op_remove, self.op_update, self.op_insert])()
        self.op_reopen()

    def op_wal_mode(self):
        self.logical = not self.logical
        self.log.append(f"SET WAL_MODE = {'logical' if self.logical else 'physical'}")
        self.live.execute(f"SET WAL_MODE = {'logical' if self.logical else 'physical'}")

    def op_cut_log(self):
        """After an opening saved the indexes, the log is cut back to where
        a frame ends, or its last frame is damaged: each such log opens with
        indexes that answer as a fresh build over what it kept. The run goes
        on from one of them."""
        self.live.close()
        with velkora.DB(str(self.dir)):
            pass
        wal = (self.dir / "wal.log").read_bytes()
        ends = frame_ends(wal)
        if not ends:
            self.live = self._open()
            return
        cuts = [("damage", None)] + [("cut", e) for e in self.rng.sample([entries_start(wal)] + ends[:-1], min(3, len(ends)))]
        scratch = self.dir.parent / (self.dir.name + ".cut")
        for i, (kind, at) in enumerate(cuts):
            shutil.rmtree(scratch, ignore_errors=True)
            shutil.copytree(self.dir, scratch)
            if kind == "damage":
                data = bytearray(wal)
                at = ends[-2] if len(ends) > 1 else entries_start(wal)
                data[self.rng.randrange(at, len(data))] ^= 0x5A
            else:
                data = wal[:at]
            (scratch / "wal.log").write_bytes(bytes(data))
            self.log.append(f"{kind} log at {at} of {ends}")
            kept_declared = list([d for end, d in self.declared_at if end <= at][-1])
            self.declared, declared = kept_declared, self.declared
            self.live = self._open(scratch)
            self.check(twin=False)
            self.check_second_opening(scratch)
            self.live.close()
            if i == len(cuts) - 1 or self.rng.random() < 0.3:
                self.declared_at = [(end, d) for end, d in self.declared_at if end <= at]
                break
            self.declared = declared
        shutil.rmtree(self.dir)
        scratch.rename(self.dir)
        self.live = self._open()
        # What the log lost is lost for the twin too.
        self.twin.close()
        self.twin = self.fresh_copy()

    def step(self):
        ops = [(self.op_put, 25), (self.op_remove, 6), (self.op_insert, 12), (self.op_update, 22),
               (self.op_delete, 6), (self.op_transaction, 10), (self.op_failed_statement, 2),
               (self.op_redeclare, 2)]
        if self.dir:
            ops += [(self.op_compact, 3), (self.op_reopen, 3), (self.op_short_replay, 4), (self.op_wal_mode, 3),
                    (self.op_cut_log, 2)]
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
        for sql in self.declared:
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
    def served_by_gin(db, sql):
        return any(json.loads(h.payload).get("index") == "gin" for h in db.explain(sql))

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

    def bm25_members(self):
        return sorted({d.split("(")[1].rstrip(")") for d in self.declared if "USING bm25" in d})

    def compare(self, fresh, sql, answer):
        got, want = answer(self.live, sql), answer(fresh, sql)
        TextRoutes.comparisons += 1
        assert got == want, (self.where(), sql, got, want)

    def check(self, twin=True):
        fresh = self.fresh_copy()
        try:
            for coll in ("c", "d"):
                for member in TEXT_MEMBERS:
                    for op in ("LIKE", "ILIKE"):
                        for p in PATTERNS:
                            self.compare(fresh, f"SELECT _id FROM {coll} WHERE {member} {op} {sql_text(p)}", self.keys)
                    # The GIN index a member's declaration asks for, and
                    # only then (a gist declaration stays gist).
                    sql = f"SELECT _id FROM {coll} WHERE {member} LIKE '%pizz%'"
                    self.compare(fresh, sql, self.served_by_gin)
            for q in QUERIES:
                for coll in ("c", "d"):
                    for member in self.bm25_members():
                        bm25 = f"BM25({member}, {sql_text(q)})"
                        sql = f"SELECT _id, {bm25} AS s FROM {coll} WHERE {bm25} > 0 ORDER BY {bm25} DESC"
                        self.compare(fresh, sql, lambda db, s: self.ranked(self.scored(db, s)))
                self.compare(fresh, f"SELECT _id FROM c WHERE SEARCH({sql_text(q)})", self.keys)
                sql = f"SELECT _id, SEARCH_SCORE({sql_text(q)}) AS s FROM c WHERE SEARCH({sql_text(q)})"
                self.compare(fresh, sql, lambda db, s: sorted(self.scored(db, s)))
        finally:
            fresh.close()
        if twin:
            self.check_twin()

    def check_twin(self):
        """The documents of the live database and of the twin, which got
        every statement on its own, agree but for the times they were
        written."""
        def plain(text):
            if text is None:
                return None
            doc = json.loads(text)
            for stamp in STAMPS:
                doc.pop(stamp, None)
            return doc
        for coll, key in KEYS:
            got, want = plain(self.live.get(f"{coll}/{key}")), plain(self.twin.get(f"{coll}/{key}"))
            assert got == want, (self.where(), f"{coll}/{key}", got, want)

    def run(self, steps, check_every=1):
        try:
            for i in range(steps):
                self.step()
                if i % check_every == check_every - 1:
                    self.check()
            self.check()
            if self.dir:
                self.reopen()
                self.check()
        finally:
            self.live.close()
            self.twin.close()
