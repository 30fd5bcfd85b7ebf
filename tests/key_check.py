"""Random writes that put members of a collection under keys that do not
name them (another prefix, no prefix, a `_key` member of their own, a `_key`
that is no string), and the checks that `WHERE _key = v` over `FROM c`
selects exactly the members of c whose `_key` member is v, in member order:
in SELECT (by key look-up, with and without a B-tree on `_key`, and the same
test written so that it is scanned), UPDATE and DELETE, against the stored
documents read back with get().

Used by tests/test_key_condition.py (a few seeds) and by
scripts/replay_state.py (more seeds, longer runs).
"""
import json
import random

import velkora

NAMES = [f"k{i}" for i in range(6)] + ["custom"]
KEYS = [f"{p}{n}" for p in ("c/", "x/", "", "d/") for n in NAMES[:6]]
# The same test, answered by key look-up and by the scan of the collection.
FORMS = (
    "_key = '{v}'",
    "_key IN ('{v}')",
    "NOT (_key != '{v}')",
    "(_key = '{v}' OR _key = '{v}')",
)


class KeyRun:
    def __init__(self, seed, path=None):
        self.rng = random.Random(seed)
        self.seed = seed
        self.path = str(path) if path else None
        self.db = velkora.DB(self.path) if self.path else velkora.DB()
        self.marks = 0
        self.log = []

    def where(self):
        return f"seed {self.seed}, after: " + " | ".join(self.log[-8:])

    # ---- the stored documents ------------------------------------------------
    def members(self):
        """Members of c by node key, read back with get()."""
        out = {}
        for k in KEYS:
            text = self.db.get(k)
            if text is not None:
                doc = json.loads(text)
                if doc.get("_collection") == "c":
                    out[k] = doc
        return out

    def expected(self, v, extra=lambda d: True):
        return sorted(k for k, d in self.members().items() if d.get("_key") == v and extra(d))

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

    def op_remove(self):
        key = self.rng.choice(KEYS)
        self.log.append(f"remove {key}")
        self.db.remove(key)

    def op_insert(self):
        rows = ", ".join(f"('{self.rng.choice(NAMES[:6])}', {self.rng.randint(0, 3)})"
                         for _ in range(self.rng.randint(1, 3)))
        self.execute(f"INSERT INTO c (_key, n) VALUES {rows}")

    def op_rekey(self):
        # Assigns `_key` (spliced in place) or `_collection` (the row moves).
        rng = self.rng
        if rng.random() < 0.6:
            sets = f"_key = '{rng.choice(NAMES)}'"
        else:
            sets = f"_collection = '{rng.choice(['d', 'c'])}'"
        self.execute(f"UPDATE {rng.choice(['c', 'd'])} SET {sets} WHERE n = {rng.randint(0, 3)}")

    def op_failed_commit(self):
        # The last statement is refused at COMMIT: the others are undone,
        # after the second one looked members up by the keys the first set.
        self.execute("BEGIN")
        self.execute(f"UPDATE c SET _key = '{self.rng.choice(NAMES)}' WHERE n <= 1")
        self.execute(f"UPDATE c SET n = 3 WHERE _key = '{self.rng.choice(NAMES)}'")
        self.execute("INSERT INTO c (n) VALUES (1)")
        assert isinstance(self.execute("COMMIT"), OSError), self.where()

    def op_rename(self):
        self.execute("ALTER TABLE c RENAME TO e")
        self.execute("ALTER TABLE e RENAME TO c")

    def op_index(self):
        self.execute("CREATE INDEX ON c USING btree (_key)")

    def op_reopen(self):
        if self.path:
            self.log.append("reopen")
            self.db.close()
            self.db = velkora.DB(self.path)

    def op_compact(self):
        if self.path:
            self.log.append("compact")
            self.db.compact()

    # ---- the questions, and the writes they select ------------------------------
    def check_select(self):
        v = self.rng.choice(NAMES)
        want = self.expected(v)
        answers = []
        for form in FORMS:
            sql = f"SELECT _id FROM c WHERE {form.format(v=v)}"
            answers.append([h.slug for h in self.db.query(sql)])
            assert sorted(answers[-1]) == want, (self.where(), sql, answers[-1], want)
        # Every route gives the member order.
        assert all(a == answers[0] for a in answers), (self.where(), v, answers)
        got = [h.slug for h in self.db.query("SELECT _id FROM c WHERE _key = $1", [v])]
        assert got == answers[0], (self.where(), v, got)
        sql = f"SELECT _id FROM c WHERE n >= 1 AND _key = '{v}'"
        got = sorted(h.slug for h in self.db.query(sql))
        assert got == self.expected(v, lambda d: d.get("n", 0) >= 1), (self.where(), sql, got)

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

    def step(self):
        ops = [(self.op_put, 30), (self.op_remove, 5), (self.op_insert, 10), (self.op_rekey, 10),
               (self.op_failed_commit, 2), (self.op_rename, 2), (self.op_index, 1), (self.check_select, 25),
               (self.op_update, 8), (self.op_delete, 4), (self.op_reopen, 2), (self.op_compact, 1)]
        fns, weights = zip(*ops)
        self.rng.choices(fns, weights)[0]()

    def run(self, steps):
        for _ in range(steps):
            self.step()
        self.db.close()
