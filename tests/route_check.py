"""Random write sequences against two databases that differ only in their
indexes, and the checks that they still answer alike.

`indexed` declares every index kind (B-tree, hash, GIN, GiST, BM25, keyword
search, spatial grid, HNSW); `plain` declares none and scans. Both get the
same random sequence of put, remove, INSERT (one and several rows), UPDATE
(splicing and rewriting), DELETE, ALTER TABLE, DROP TABLE, CREATE and DROP
INDEX and, for directory databases, COMPACT and reopening. After each step
the stored documents must agree, and the same WHERE must select the same
rows in both. BM25 and keyword search have no scan route: their answers are
compared with a database built afresh from the current documents. A vector
search for all neighbours must find every live row's current vector.

Used by tests/test_write_routes.py (a few fixed seeds) and by
scripts/write_routes.py (more seeds, longer sequences).
"""
import json
import math
import random

import velkora

COLLECTIONS = ("c1", "c2")
WORDS = ("quote", "quick", "zzz", "apple", "apply", "graph db", "brown fox", "ñandú", "Straße", "QUOTA")
# Tables: c1 declares every index kind, c2 a B-tree and a hash index; the
# GiST indexes, the spatial grid and the field-keyed GIN and BM25 indexes
# serve both. The schema columns are JSON so that any value passes.
SCHEMAS = (
    "CREATE TABLE c1 (n JSON, s JSON, t JSON, b JSON, extra JSON)",
    # A GEO column sends UPDATEs assigning it down the rewriting path.
    "CREATE TABLE c2 (n JSON, s JSON, t JSON, b JSON, extra JSON, area GEO)",
)
INDEXES = (
    "CREATE INDEX ON c1 USING btree (n)",
    "CREATE INDEX ON c1 USING hash (ñ)",
    "CREATE INDEX ON c1 USING gin (s)",
    "CREATE INDEX ON c1 USING bm25 (b)",
    "CREATE INDEX ON c1 USING spatial (loc)",
    "CREATE INDEX ON c1 USING hnsw (emb)",
    "CREATE INDEX ON c1 USING search (b)",
    "CREATE INDEX ON c2 USING btree (n)",
    "CREATE INDEX ON c2 USING hash (ñ)",
    # Declared on another table's field: the GiST indexes cover every path.
    "CREATE INDEX ON other USING gist (x)",
)
SYSTEM_STAMPS = ("_updated_unix", "_created_unix")



def alike(dbs, fn, where):
    """Runs `fn` on each database: all must succeed alike or fail with the
    same message. The first one's ("ok", result) or ("error", message)."""
    results = []
    for db in dbs:
        try:
            results.append(("ok", fn(db)))
        except OSError as e:
            results.append(("error", str(e)))
    assert all(r == results[0] for r in results), (where(), results)
    return results[0]

class DuplicateMember(AssertionError):
    pass


def compacted_again(path, ask, want, rounds=2):
    """Reopens the directory at `path` `rounds` times: ask(db) equals `want`
    after each opening and after compacting what the opening loaded."""
    for _ in range(rounds):
        db = velkora.DB(str(path))
        assert ask(db) == want
        db.compact()
        assert ask(db) == want
        db.close()


def _no_duplicates(pairs):
    names = [k for k, _ in pairs]
    if len(names) != len(set(names)):
        raise DuplicateMember(f"a document holds a name twice: {names}")
    return dict(pairs)


def parse_doc(text):
    """The stored document without its time stamps; a repeated name fails."""
    if text is None:
        return None
    doc = json.loads(text, object_pairs_hook=_no_duplicates)
    for k in SYSTEM_STAMPS:
        doc.pop(k, None)
    return doc


def one_order(values):
    """Whether the sort keys are all numbers: the scan's sort orders other
    kinds, and nulls among numbers, in no one order."""
    return all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values)


def haversine_km(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dp, dl = p2 - p1, math.radians(lon2 - lon1)
    a = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * 6371.0088 * math.asin(min(1.0, math.sqrt(a)))


def sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, list):
        return "[" + ", ".join(sql_literal(x) for x in v) + "]"
    raise TypeError(v)


class Routes:
    def __init__(self, seed, keys_per_collection=12, directory=None, dim=4):
        self.rng = random.Random(seed)
        self.seed = seed
        self.dim = dim
        self.dirs = directory
        self.keys = [(c, f"k{i}") for c in COLLECTIONS for i in range(keys_per_collection)]
        self.log = []
        self.vectors = {}  # node key -> vector of `emb`
        self.marks = 0
        self.indexed = self._open("indexed")
        self.plain = self._open("plain")
        for sql in SCHEMAS:
            self.both_execute(sql)
        for sql in INDEXES:
            self.indexed.execute(sql)

    # ---- databases ---------------------------------------------------------
    def _open(self, name):
        return velkora.DB(str(self.dirs / name)) if self.dirs else velkora.DB()

    def reopen(self):
        self.log.append("reopen")
        self.indexed.close()
        self.plain.close()
        self.indexed = self._open("indexed")
        self.plain = self._open("plain")

    def both(self, fn):
        """Runs `fn` on both databases; both must succeed or fail alike."""
        return alike((self.indexed, self.plain), fn, self.where)

    def both_execute(self, sql, params=None):
        self.log.append(sql if params is None else f"{sql} {params}")
        return self.both(lambda db: db.execute(sql, params) if params is not None else db.execute(sql))

    def where(self):
        return f"seed {self.seed}, after: " + " | ".join(self.log[-6:])

    # ---- random values -----------------------------------------------------
    def word(self):
        return self.rng.choice(WORDS)

    def number_value(self):
        r = self.rng.random()
        if r < 0.55:
            return self.rng.randint(0, 9)
        if r < 0.7:
            return self.rng.randint(0, 9) + 0.5
        if r < 0.8:
            return self.rng.choice(["a", "b", "7"])
        if r < 0.9:
            return None
        return self.rng.choice([True, [1, 2]])

    def point(self):
        return {"type": "Point", "coordinates": [self.rng.choice([10.0, 10.05, 10.5, 12.0]),
                                                 self.rng.choice([50.0, 50.05, 51.0])]}

    def vector(self):
        return [round(self.rng.uniform(-1, 1), 3) for _ in range(self.dim)]

    def document(self, coll, key):
        rng = self.rng
        doc = {"_collection": coll, "_key": key}
        if rng.random() < 0.85:
            doc["n"] = self.number_value()
        if rng.random() < 0.8:
            doc["s"] = self.word() if rng.random() < 0.9 else rng.randint(0, 3)
        if rng.random() < 0.7:
            doc["t"] = self.word()
        if rng.random() < 0.7:
            doc["b"] = " ".join(self.word() for _ in range(rng.randint(1, 3)))
        if rng.random() < 0.6:
            doc["ñ"] = rng.randint(0, 4)
        if rng.random() < 0.5:
            doc["loc"] = self.point()
        if rng.random() < 0.3:
            doc["nested"] = {"t": self.word()}
        if rng.random() < 0.2:
            doc["extra"] = self.word()
        return doc

    def condition(self):
        rng = self.rng
        r = rng.randrange(18)
        if r == 16:
            # Arrays of whole numbers are found by value.
            return f"n @> {rng.choice(['1', '2.0', '[1, 2]', '[2, 1.0]', '3'])}"
        if r == 17:
            op = rng.choice(["=", "!=", "IN", "NOT IN"])
            value = rng.choice(["[1, 2]", "[1.0, 2.0]", "[2, 1]"])
            return f"n {op} ({value}, 5)" if "IN" in op else f"n {op} {value}"
        if r == 0:
            return f"n = {sql_literal(self.number_value())}"
        if r == 1:
            return f"n > {rng.randint(0, 9)}"
        if r == 2:
            lo = rng.randint(0, 8)
            return f"n BETWEEN {lo} AND {lo + rng.randint(0, 4)}"
        if r == 3:
            return f"n <= {rng.randint(0, 9)} AND n >= {rng.randint(0, 5)}"
        if r == 4:
            return f"ñ = {rng.randint(0, 4)}"
        if r == 5:
            return f"s LIKE '{self.word()[:2]}%'"
        if r == 6:
            return f"t ILIKE '%{self.word()[1:4].upper()}%'"
        if r == 7:
            return f"_key = 'k{rng.randrange(len(self.keys) // len(COLLECTIONS))}'"
        if r == 8:
            lon, lat = self.point()["coordinates"]
            return f"ST_DWITHIN(loc, POINT({lon} {lat}), {rng.choice([1, 10, 100])})"
        if r == 9:
            return "n IS NULL"
        if r == 10:
            return f"NOT (n = {rng.randint(0, 9)})"
        if r == 11:
            return f"(n = {rng.randint(0, 9)} OR ñ = {rng.randint(0, 4)})"
        if r == 12:
            return f"n != {rng.randint(0, 9)}"
        if r == 13:
            return f"t LIKE '{self.word()[:3]}%'"
        if r == 14:
            return f"n IN ({rng.randint(0, 9)}, {rng.randint(0, 9)}, 'a')"
        return f"s = {sql_literal(self.word())}"

    def where_clause(self):
        conds = [self.condition() for _ in range(self.rng.choice([0, 1, 1, 1, 2]))]
        return " WHERE " + " AND ".join(conds) if conds else ""

    # ---- writes --------------------------------------------------------------
    def op_put(self):
        coll, key = self.rng.choice(self.keys)
        doc = self.document(coll, key)
        node_key = f"{coll}/{key}"
        if self.rng.random() < 0.15:
            # A `_key` member that differs from the key's part after the
            # collection, or a key whose prefix is not the collection.
            node_key = self.rng.choice([node_key, f"z{coll}/{key}"])
            doc["_key"] = f"k{self.rng.randrange(len(self.keys) // len(COLLECTIONS))}"
        text = json.dumps(doc, ensure_ascii=self.rng.random() < 0.5)
        self.log.append(f"put {node_key} {text}")
        if self.both(lambda db: db.put(node_key, text))[0] == "ok":
            # A whole document replaces the node: its vector goes.
            self.vectors.pop(node_key, None)

    def op_remove(self):
        coll, key = self.rng.choice(self.keys)
        node_key = f"{coll}/{key}"
        self.log.append(f"remove {node_key}")
        self.both(lambda db: db.remove(node_key))

    def op_insert(self):
        coll = self.rng.choice(COLLECTIONS)
        rows = []
        for _ in range(self.rng.choice([1, 1, 2, 3])):
            key = f"k{self.rng.randrange(len(self.keys) // len(COLLECTIONS))}"
            doc = self.document(coll, key)
            doc.pop("_collection")
            doc.pop("nested", None)
            if "loc" in doc:  # objects have no SQL literal
                doc["loc"] = None
            rows.append(doc)
        columns = sorted({c for r in rows for c in r})
        with_vectors = coll == "c1" and self.rng.random() < 0.5
        if with_vectors:
            columns.append("emb")
            for r in rows:
                r["emb"] = self.vector()
        values = ", ".join("(" + ", ".join(sql_literal(r.get(c)) for c in columns) + ")" for r in rows)
        result = self.both_execute(f"INSERT INTO {coll} ({', '.join(columns)}) VALUES {values}")
        if result[0] == "ok":
            # Each row replaces its node whole; the last row of a key counts.
            for r in rows:
                if with_vectors:
                    self.vectors[f"{coll}/{r['_key']}"] = r["emb"]
                else:
                    self.vectors.pop(f"{coll}/{r['_key']}", None)

    def op_update(self):
        coll = self.rng.choice(COLLECTIONS)
        sets = []
        for _ in range(self.rng.choice([1, 1, 2])):
            field = self.rng.choice(["n", "s", "t", "b", "ñ", "loc", "extra", "fresh", "area"])
            value = {"n": self.number_value, "ñ": lambda: self.rng.randint(0, 4)}.get(field, self.word)()
            if field == "loc":
                value = None  # drops the geometry
            if field == "area":
                value = self.rng.choice([None, [10.0, 50.0]])
            sets.append((field, value))
        vector = None
        if coll == "c1" and self.rng.random() < 0.25:
            vector = self.vector()
            sets.append(("emb", vector))
        # Each UPDATE marks its rows: they must be the rows SELECT selects.
        self.marks += 1
        sets.append(("mark", self.marks))
        where = self.where_clause()
        selected = self._selected(coll, where)
        assignments = ", ".join(f"{f} = {sql_literal(v)}" for f, v in sets)
        result = self.both_execute(f"UPDATE {coll} SET {assignments}{where}")
        if result[0] != "ok":
            return
        assert result[1] == len(selected), (self.where(), result, selected)
        marked = self._selected(coll, f" WHERE mark = {self.marks}")
        assert marked == selected, (self.where(), marked, selected)
        if vector is not None:
            for k in selected:
                self.vectors[k] = vector

    def _selected(self, coll, where):
        got = [sorted(h.slug for h in db.query(f"SELECT _id FROM {coll}{where}")) for db in (self.indexed, self.plain)]
        assert got[0] == got[1], (self.where(), where, got)
        return got[0]

    def op_delete(self):
        coll = self.rng.choice(COLLECTIONS)
        where = self.where_clause()
        selected = self._selected(coll, where)
        result = self.both_execute(f"DELETE FROM {coll}{where}")
        assert result == ("ok", len(selected)), (self.where(), result, selected)
        assert not any(self.plain.contains(k) for k in selected), (self.where(), selected)

    def op_alter(self):
        coll = self.rng.choice(COLLECTIONS)
        r = self.rng.randrange(4)
        if r == 0:
            sql = f"ALTER TABLE {coll} RENAME COLUMN t TO t2"
            back = f"ALTER TABLE {coll} RENAME COLUMN t2 TO t"
            self.both_execute(sql)
            self.both_execute(back)
        elif r == 1:
            self.both_execute(f"ALTER TABLE {coll} DROP COLUMN IF EXISTS extra")
            self.both_execute(f"ALTER TABLE {coll} ADD COLUMN extra JSON")
        elif r == 2:
            # Renaming an indexed column and back moves its indexes and values.
            col = self.rng.choice(["s", "b", "n"])
            self.both_execute(f"ALTER TABLE {coll} RENAME COLUMN {col} TO {col}x")
            self.both_execute(f"ALTER TABLE {coll} RENAME COLUMN {col}x TO {col}")
        else:
            self.both_execute(f"ALTER TABLE {coll} ADD COLUMN loc JSON")
            self.both_execute(f"ALTER TABLE {coll} DROP COLUMN loc")

    def op_drop_table(self):
        coll = "c2"
        self.both_execute(f"DROP TABLE IF EXISTS {coll}")
        self.both_execute(SCHEMAS[1])
        for sql in INDEXES:
            if f" ON {coll} " in sql:
                self.indexed.execute(sql)

    def op_index_toggle(self):
        sql = self.rng.choice([s for s in INDEXES if " ON c1 " in s and "search" not in s])
        method, field = sql.split(" USING ")[1].split(" ")
        self.log.append(f"drop and declare again: {sql}")
        self.indexed.execute(f"DROP INDEX IF EXISTS ON c1 USING {method} {field}")
        self.indexed.execute(sql)

    def op_compact(self):
        self.log.append("compact")
        self.indexed.compact()
        self.plain.compact()

    def step(self):
        ops = [(self.op_put, 30), (self.op_remove, 6), (self.op_insert, 12), (self.op_update, 20),
               (self.op_delete, 5), (self.op_alter, 4), (self.op_drop_table, 1), (self.op_index_toggle, 2)]
        if self.dirs:
            ops += [(self.op_compact, 2), (self.reopen, 2)]
        fns, weights = zip(*ops)
        self.rng.choices(fns, weights)[0]()
        self._forget_removed_vectors()

    def _forget_removed_vectors(self):
        for k in [k for k in self.vectors if not self.plain.contains(k)]:
            del self.vectors[k]

    # ---- checks --------------------------------------------------------------
    def node_keys(self):
        out = []
        for coll, key in self.keys:
            out += [f"{coll}/{key}", f"z{coll}/{key}"]
        return out

    def check_documents(self):
        for k in self.node_keys():
            a, b = self.indexed.get(k), self.plain.get(k)
            assert parse_doc(a) == parse_doc(b), (self.where(), k, a, b)
            assert self.indexed.contains(k) == self.plain.contains(k) == (a is not None), (self.where(), k)

    def rows(self, db, sql):
        return sorted(h.slug for h in db.query(sql))

    def check_queries(self, count=12):
        for _ in range(count):
            coll = self.rng.choice(COLLECTIONS)
            sql = f"SELECT _id FROM {coll}{self.where_clause()}"
            a, b = self.rows(self.indexed, sql), self.rows(self.plain, sql)
            assert a == b, (self.where(), sql, a, b)
        for coll in COLLECTIONS:
            for order in ("ASC", "DESC"):
                mixed = False
                for limit in ("", " LIMIT 3"):
                    sql = f"SELECT n FROM {coll} ORDER BY n {order}{limit}"
                    a = [json.loads(h.payload).get("n") for h in self.indexed.query(sql)]
                    b = [json.loads(h.payload).get("n") for h in self.plain.query(sql)]
                    mixed = mixed or not one_order(a)
                    if mixed:
                        # Values of several kinds have no one order: the same
                        # rows in any order, and no head to compare.
                        if limit:
                            continue
                        a, b = sorted(map(json.dumps, a)), sorted(map(json.dumps, b))
                    assert a == b, (self.where(), sql, a, b)

    def check_spatial(self):
        """The grid's answer against the stored points themselves."""
        lon, lat = self.point()["coordinates"]
        km = self.rng.choice([1, 10, 100])
        sql = f"SELECT _id FROM c1 WHERE ST_DWITHIN(loc, POINT({lon} {lat}), {km})"
        want = []
        for k in self.node_keys():
            doc = parse_doc(self.plain.get(k))
            if not doc or doc.get("_collection") != "c1" or not isinstance(doc.get("loc"), dict):
                continue
            x, y = doc["loc"]["coordinates"]
            if haversine_km(lat, lon, y, x) <= km:
                want.append(k)
        got = self.rows(self.indexed, sql)
        assert got == sorted(want), (self.where(), sql, got, want)

    def check_vectors(self):
        """VECTOR_NEAR over the graph finds every live vector, as the scan does."""
        q = self.vector()
        live = {k: v for k, v in self.vectors.items()
                if (parse_doc(self.plain.get(k)) or {}).get("_collection") == "c1"}
        sql = f"SELECT _id FROM c1 WHERE VECTOR_NEAR(emb, {sql_literal(q)}, {max(1, len(live))})"
        got = self.rows(self.indexed, sql)
        assert got == sorted(live), (self.where(), sql, got, sorted(live))
        assert self.rows(self.plain, sql) == got, (self.where(), sql)

    def fresh_copy(self):
        """A database built from the current documents, indexes declared after."""
        db = velkora.DB()
        for sql in SCHEMAS:
            db.execute(sql)
        for k in self.node_keys():
            text = self.indexed.get(k)
            if text is not None:
                db.put(k, text)
        for sql in INDEXES:
            db.execute(sql)
        return db

    def check_text_scores(self):
        fresh = self.fresh_copy()
        for word in ("quote", "graph", "fox", "zzz", "ñandú"):
            sql = f"SELECT _id, BM25(b, '{word}') AS s FROM c1 WHERE BM25(b, '{word}') > 0"
            got = {h.slug: round(json.loads(h.payload)["s"], 9) for h in self.indexed.query(sql)}
            want = {h.slug: round(json.loads(h.payload)["s"], 9) for h in fresh.query(sql)}
            assert got == want, (self.where(), sql, got, want)
            sql = f"SELECT _id FROM c1 WHERE SEARCH('{word}')"
            assert self.rows(self.indexed, sql) == self.rows(fresh, sql), (self.where(), sql)

    def check_all(self):
        self.check_documents()
        self.check_queries()
        self.check_spatial()
        self.check_vectors()

    def run(self, steps, score_every=10):
        for i in range(steps):
            self.step()
            self.check_all()
            if i % score_every == score_every - 1:
                self.check_text_scores()
        self.check_text_scores()
