"""Random writes that put members of a collection under keys that do not
name them (another prefix, no prefix, a `_key` member of their own, a `_key`
that is no string), move them between collections, rename and drop the
collection and its columns, and undo failed transactions, and the checks that
`WHERE _key = v` over `FROM c` selects exactly the members of c whose `_key`
member is v, in member order: in SELECT (by key look-up, with and without a
B-tree on `_key`, and the same test written so that it is scanned), UPDATE
and DELETE, against the stored documents read back with get(). The member
order of both collections is held against a model of it: a put or an INSERT
moves a node to the end, an UPDATE keeps its place whatever it assigns
(vectors, geometry and NULL included) unless it changes `_collection`. The
rows of `SELECT _key` are the documents' `_key` members, and stay the same
across reopening and compact().

Used by tests/test_key_condition.py (a few seeds) and by
scripts/replay_state.py (more seeds, longer runs).
"""
import json
import random

import velkora

NAMES = [f"k{i}" for i in range(6)] + ["custom"]
KEYS = [f"{p}{n}" for p in ("c/", "x/", "", "d/") for n in NAMES[:6]]
COLLS = ("c", "d")
# Values an UPDATE assigns, each of another kind: none moves the row.
VALUES = ("7", "'text'", "NULL", "[0.5, 1.5, 2.5]", "[1, 0, 0]",
          """ST_GeomFromGeoJSON('{"type": "Point", "coordinates": [10.5, 59.9]}')""")
# The same test, answered by key look-up and by the scan of the collection.
FORMS = (
    "_key = '{v}'",
    "_key IN ('{v}')",
    "NOT (_key != '{v}')",
    "(_key = '{v}' OR _key = '{v}')",
)


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


class KeyRun:
    def __init__(self, seed, path=None):
        self.rng = random.Random(seed)
        self.seed = seed
        self.path = str(path) if path else None
        self.db = velkora.DB(self.path) if self.path else velkora.DB()
        self.marks = 0
        self.log = []
        # The member order of each collection, as the writes leave it.
        self.order = {c: [] for c in COLLS}

    def where(self):
        return f"seed {self.seed}, after: " + " | ".join(self.log[-8:])

    # ---- the stored documents ------------------------------------------------
    def docs(self):
        """The stored documents by node key, read back with get()."""
        out = {}
        for k in KEYS:
            text = self.db.get(k)
            if text is not None:
                out[k] = json.loads(text)
        return out

    def expected(self, v, extra=lambda d: True, coll="c"):
        """The members of `coll` whose `_key` is v."""
        return sorted(k for k, d in self.docs().items()
                      if d.get("_collection") == coll and d.get("_key") == v and extra(d))

    # ---- the member order model -----------------------------------------------
    def leave(self, key):
        for order in self.order.values():
            if key in order:
                order.remove(key)

    def stored(self, key, coll):
        """`key` was stored anew (a put): it leaves its collection and joins
        the end of `coll`."""
        self.leave(key)
        if coll in self.order:
            self.order[coll].append(key)

    def selected(self, coll, test):
        """The keys of `coll` whose documents pass `test`, in member order."""
        docs = self.docs()
        return [k for k in self.order[coll] if k in docs and test(docs[k])]

    # ---- writes ----------------------------------------------------------------
    def execute(self, sql, params=None):
        self.log.append(sql if params is None else f"{sql} {params}")
        try:
            return self.db.execute(sql, params) if params is not None else self.db.execute(sql)
        except OSError as e:
            return e

    def op_put(self):
        rng = self.rng
        key = rng.choice(KEYS)
        doc = {"n": rng.randint(0, 3)}
        if rng.random() < 0.85:
            doc["_collection"] = rng.choice(["c", "c", "c", "d"])
        r = rng.random()
        if r < 0.3:
            doc["_key"] = rng.choice(NAMES)
        elif r < 0.35:
            doc["_key"] = rng.choice([5, None, ["k1"]])
        text = json.dumps(doc)
        self.log.append(f"put {key} {text}")
        self.db.put(key, text)
        self.stored(key, doc.get("_collection"))

    def op_remove(self):
        key = self.rng.choice(KEYS)
        self.log.append(f"remove {key}")
        self.db.remove(key)
        self.leave(key)

    def op_insert(self):
        names = [self.rng.choice(NAMES[:6]) for _ in range(self.rng.randint(1, 3))]
        rows = ", ".join(f"('{k}', {self.rng.randint(0, 3)})" for k in names)
        if not isinstance(self.execute(f"INSERT INTO c (_key, n) VALUES {rows}"), OSError):
            # A key given twice is stored once, where its later row is.
            for i, k in enumerate(names):
                if k not in names[i + 1:]:
                    self.stored(f"c/{k}", "c")

    def op_rekey(self):
        # Assigns `_key` (spliced in place) or `_collection` (the row moves).
        # A `_key` other than a row's own (its key's part after the first
        # "/", or the member it holds) is refused and changes nothing; its
        # own one makes an odd member one named by its key.
        rng = self.rng
        coll, n = rng.choice(COLLS), rng.randint(0, 3)
        to = None
        where = f"n = {n}"
        test = lambda d: is_number(d.get("n")) and d["n"] == n  # noqa: E731
        if rng.random() < 0.6:
            name = rng.choice(NAMES)
            sets = f"_key = '{name}'"
            if rng.random() < 0.5:
                key = rng.choice(self.order[coll] or KEYS)
                name = key.split("/", 1)[-1]
                sets, where = f"_key = '{name}'", f"_id = '{key}'"
                test = lambda d: d.get("_id") == key  # noqa: E731
        else:
            to = rng.choice(COLLS)
            sets = f"_collection = '{to}'"
        rows = self.selected(coll, test)
        before = self.docs()
        result = self.execute(f"UPDATE {coll} SET {sets} WHERE {where}")
        if to is None:
            owns = all(name in (k.split("/", 1)[-1], before[k].get("_key")) for k in rows)
            assert isinstance(result, OSError) != owns, (self.where(), rows, result)
            if isinstance(result, OSError):
                assert "field '_key'" in str(result) and self.docs() == before, (self.where(), result)
            else:
                assert all(self.docs()[k]["_key"] == name for k in rows), (self.where(), rows)
        elif not isinstance(result, OSError) and to != coll:
            for k in rows:
                self.stored(k, to)

    def op_assign(self):
        # No assignment moves a row: not a vector, a geometry, NULL.
        rng = self.rng
        coll = rng.choice(COLLS)
        field = rng.choice(["n", "v", "g"])
        value = rng.choice(("7", "2", "NULL") if field == "n" else VALUES)
        self.execute(f"UPDATE {coll} SET {field} = {value} WHERE n = {rng.randint(0, 3)}")

    def op_failed_commit(self):
        # The last statement is refused at COMMIT: the others are undone,
        # after the look-ups that followed the writes of the first ones.
        rng = self.rng
        self.execute("BEGIN")
        for _ in range(rng.randint(1, 3)):
            name = rng.choice(NAMES)
            self.execute(rng.choice([
                f"UPDATE c SET _key = '{name}' WHERE _id = 'c/{name}' AND n <= 1",
                f"UPDATE d SET _collection = 'c' WHERE n = {rng.randint(0, 3)}",
                f"INSERT INTO c (_key, n) VALUES ('{rng.choice(NAMES[:6])}', 1)",
                f"DELETE FROM c WHERE n = {rng.randint(0, 3)}",
                "ALTER TABLE c RENAME TO e", "ALTER TABLE e RENAME TO c", "DROP TABLE c"]))
            self.execute(f"UPDATE c SET n = 3 WHERE _key = '{rng.choice(NAMES)}'")
        self.execute("ALTER TABLE nosuch DROP COLUMN x")
        assert isinstance(self.execute("COMMIT"), OSError), self.where()

    def op_rename(self):
        # The members are looked up under the new name, and under the old one
        # they left.
        self.execute("ALTER TABLE c RENAME TO e")
        self.check_select("e")
        self.check_select("c")
        self.execute("ALTER TABLE e RENAME TO c")

    def op_alter(self):
        # The rows holding the column are written again with it renamed or
        # dropped: `_key` among them.
        rng = self.rng
        self.execute("CREATE TABLE c (n INTEGER, kk TEXT)")
        self.execute(rng.choice(["ALTER TABLE c RENAME COLUMN _key TO kk", "ALTER TABLE c RENAME COLUMN kk TO _key",
                                 "ALTER TABLE c DROP COLUMN _key", "ALTER TABLE c RENAME COLUMN n TO _key"]))

    def op_drop(self):
        if not isinstance(self.execute("DROP TABLE c"), OSError):
            self.order["c"] = []

    def op_index(self):
        self.execute("CREATE INDEX ON c USING btree (_key)")

    def op_reopen(self):
        if self.path:
            before = self.all_key_rows()
            # Half the time the opening loads the members from the files.
            if self.rng.random() < 0.5:
                self.op_compact()
            self.log.append("reopen")
            self.db.close()
            self.db = velkora.DB(self.path)
            assert self.all_key_rows() == before, (self.where(), before)

    def op_compact(self):
        if self.path:
            self.log.append("compact")
            before = self.all_key_rows()
            self.db.compact()
            assert self.all_key_rows() == before, (self.where(), before)

    # ---- the questions, and the writes they select ------------------------------
    def check_select(self, coll=None):
        coll = coll or self.rng.choice(COLLS)
        v = self.rng.choice(NAMES)
        want = self.expected(v, coll=coll)
        answers = []
        for form in FORMS:
            sql = f"SELECT _id FROM {coll} WHERE {form.format(v=v)}"
            answers.append([h.slug for h in self.db.query(sql)])
            assert sorted(answers[-1]) == want, (self.where(), sql, answers[-1], want)
        # Every route gives the member order.
        assert all(a == answers[0] for a in answers), (self.where(), v, answers)
        if coll in self.order:
            assert answers[0] == [k for k in self.order[coll] if k in want], (self.where(), v, answers[0])
        got = [h.slug for h in self.db.query(f"SELECT _id FROM {coll} WHERE _key = $1", [v])]
        assert got == answers[0], (self.where(), v, got)
        sql = f"SELECT _id FROM {coll} WHERE n >= 1 AND _key = '{v}'"
        got = sorted(h.slug for h in self.db.query(sql))
        want = self.expected(v, lambda d: is_number(d.get("n")) and d["n"] >= 1, coll)
        assert got == want, (self.where(), sql, got)

    def key_rows(self, coll, v=None):
        """The rows of `SELECT _key FROM coll`, with `WHERE _key = v`."""
        sql = f"SELECT _key FROM {coll}" + ("" if v is None else f" WHERE _key = '{v}'")
        return [(h.slug, json.loads(h.payload)) for h in self.db.query(sql)]

    def all_key_rows(self):
        return [self.key_rows(coll, v) for coll in COLLS for v in (None,) + tuple(NAMES)]

    def check_keys(self):
        # A row's `_key` is its document's, whether the key tells it or the
        # record is read.
        coll = self.rng.choice(COLLS)
        v = self.rng.choice(NAMES)
        docs = self.docs()
        want = [(k, {"_key": docs[k]["_key"]} if "_key" in docs[k] else {}) for k in self.order[coll] if k in docs]
        got = self.key_rows(coll)
        assert got == want, (self.where(), coll, got, want)
        got = self.key_rows(coll, v)
        assert got == [r for r in want if r[1].get("_key") == v], (self.where(), coll, v, got)

    def op_update(self):
        v = self.rng.choice(NAMES)
        want = self.expected(v)
        self.marks += 1
        count = self.execute(f"UPDATE c SET mark = {self.marks} WHERE _key = '{v}'")
        marked = sorted(k for k in KEYS if json.loads(self.db.get(k) or "{}").get("mark") == self.marks)
        assert count == len(want) and marked == want, (self.where(), count, marked, want)

    def op_delete(self):
        v = self.rng.choice(NAMES)
        want = self.expected(v)
        before = {k for k in KEYS if self.db.contains(k)}
        count = self.execute(f"DELETE FROM c WHERE _key = '{v}'")
        gone = sorted(k for k in before if not self.db.contains(k))
        assert count == len(want) and gone == want, (self.where(), count, gone, want)
        for k in gone:
            self.leave(k)

    def check_order(self):
        for coll in COLLS:
            got = [h.slug for h in self.db.query(f"SELECT _id FROM {coll}")]
            assert got == self.order[coll], (self.where(), coll, got, self.order[coll])

    def step(self):
        ops = [(self.op_put, 30), (self.op_remove, 5), (self.op_insert, 10), (self.op_rekey, 10),
               (self.op_assign, 6), (self.op_failed_commit, 2), (self.op_rename, 2), (self.op_alter, 1),
               (self.op_drop, 1), (self.op_index, 1), (self.check_select, 25), (self.check_order, 6), (self.check_keys, 8),
               (self.op_update, 8), (self.op_delete, 4), (self.op_reopen, 2), (self.op_compact, 1)]
        fns, weights = zip(*ops)
        self.rng.choices(fns, weights)[0]()

    def run(self, steps):
        for _ in range(steps):
            self.step()
        self.check_order()
        self.db.close()
