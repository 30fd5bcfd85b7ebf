"""The statements right after a multi-row INSERT find the typed columns that
the INSERT filled from its own values. They must answer what the same data
answers when the columns are read from the stored records (the directory
reopened): keys repeated within and across statements, replaced rows, rows
that lack a column, rolled-back inserts, every kind of scalar; rows stored as
written, and rows a schema completes or a field index reads."""
import json
import random

import pytest

from velkora import DB

VALUES = ["0", "1", "2", "-7", "9", "10", "81", "2.5", "-0.5", "1.0", "18446744073709551615",
          "-9223372036854775808", "'x'", "'y'", "'10'", "''", "\"it's\"", "'a\\\\b'", "'é'", "NULL", "TRUE", "FALSE"]
CONDITIONS = ["n < 10", "n = 2", "n >= 1", "n <> 1", "n IN (0, 2, 10)", "n IS NULL", "s = 'x'", "s <> 'x'",
              "s IS NOT NULL", "g = 1", "g < 2 AND n > 0", "s = \"it's\" OR n = 9", "s IN ('a\\\\b', 'é')",
              "n = '10'", "n = TRUE", "_key IN ('k1', 'k3')", "_updated_unix > 0"]


def value(rng):
    return rng.choice(VALUES)


def insert(rng, round_no):
    """One INSERT: a column list drawn from n, s, g (some rows lack a member),
    keys that repeat within the statement and across rounds."""
    cols = [c for c in ("n", "s", "g") if rng.random() < 0.8] or ["n"]
    rows = []
    for _ in range(rng.randint(1, 120)):
        key = f"k{rng.randrange(400)}"
        vals = [str(rng.randrange(3)) if c == "g" else value(rng) for c in cols]
        rows.append(f"('{key}', {', '.join(vals)})")
    return f"INSERT INTO items (_key, {', '.join(cols)}) VALUES " + ", ".join(rows)


def statements(rng, round_no):
    out = [insert(rng, round_no) for _ in range(rng.randint(1, 3))]
    if rng.random() < 0.3:
        out += ["BEGIN", insert(rng, round_no), "ROLLBACK"]
    if rng.random() < 0.3:
        out.append(f"DELETE FROM items WHERE {rng.choice(CONDITIONS)}")
    if rng.random() < 0.2:
        out.append(f"INSERT INTO other (_key, n) VALUES ('o{round_no}', 1)")
    return out


def answers(db, rng):
    """The queries in a random order (the first of them finds the columns
    as the writes left them), then an UPDATE with one of the conditions."""
    qs = []
    for cond in CONDITIONS:
        qs.append(f"SELECT _key FROM items WHERE {cond} ORDER BY _key")
        qs.append(f"SELECT COUNT(*) FROM items WHERE {cond}")
    qs += ["SELECT g, COUNT(*) FROM items GROUP BY g", "SELECT _key, n FROM items ORDER BY n, _key LIMIT 25",
           "SELECT MAX(n), MIN(s) FROM items"]
    order = list(range(len(qs)))
    rng.shuffle(order)
    got = {}
    for i in order:
        got[qs[i]] = [h.payload for h in db.query(qs[i])]
    cond = rng.choice(CONDITIONS)
    got["update"] = db.execute(f"UPDATE items SET w = 1 WHERE {cond}")
    return got


# Declared first: how the INSERTs store their rows.
ROUTES = {
    "as written": [],
    "declared": ["CREATE TABLE items (n JSON, s JSON, g INTEGER, w JSON)"],
    "indexed": ["CREATE INDEX ON items USING btree (g)"],
}


@pytest.mark.parametrize("seed,route", [(3, "as written"), (4, "as written"), (5, "declared"), (6, "indexed")])
def test_first_statements_after_insert_read_as_the_records(tmp_path, seed, route):
    rng = random.Random(seed)
    live = DB()
    path = str(tmp_path / "db")
    written = DB(path)
    for sql in ROUTES[route]:
        live.execute(sql)
        written.execute(sql)
    written.close()
    for round_no in range(12):
        written = DB(path)
        for sql in statements(rng, round_no):
            assert live.execute(sql) == written.execute(sql), sql
        written.close()
        state = rng.getstate()
        a = answers(live, rng)
        rng.setstate(state)
        reopened = DB(path)
        b = answers(reopened, rng)
        reopened.close()
        assert a == b, round_no


def stored(db, stamps=True):
    rows = [(h.slug, json.loads(h.payload)) for h in db.query("SELECT * FROM items ORDER BY _key")]
    if not stamps:
        for _, row in rows:
            row.pop("_created_unix")
            row.pop("_updated_unix")
    return rows


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("mode", ["physical", "logical"])
def test_update_changes_the_rows_select_selects(tmp_path, route, mode):
    """After INSERTs on each route, an UPDATE with one WHERE changes exactly
    the rows a SELECT with it selects, in memory and in a directory, and the
    directory holds the same rows reopened (its log replayed in either
    mode), compacted and reopened again."""
    rng = random.Random(len(route) * 7 + len(mode))
    path = str(tmp_path / "db")
    dbs = [DB(), DB(path)]
    for db in dbs:
        db.execute(f"SET WAL_MODE = {mode}")
        for sql in ROUTES[route]:
            db.execute(sql)
    for round_no in range(10):
        for sql in [insert(rng, round_no) for _ in range(2)]:
            assert dbs[0].execute(sql) == dbs[1].execute(sql), sql
        cond = rng.choice(CONDITIONS)
        sets = rng.choice([f"w = {round_no}", f"w = {round_no}, g = {rng.randrange(3)}", f"w = {round_no}, s = 'x'"])
        for db in dbs:
            chosen = [h.payload for h in db.query(f"SELECT _key FROM items WHERE {cond} ORDER BY _key")]
            assert db.execute(f"UPDATE items SET {sets} WHERE {cond}") == len(chosen), cond
            marked = [h.payload for h in db.query(f"SELECT _key FROM items WHERE w = {round_no} ORDER BY _key")]
            assert marked == chosen, (cond, sets)
    assert stored(dbs[1], stamps=False) == stored(dbs[0], stamps=False)
    want = stored(dbs[1])
    dbs[1].close()
    for step in ("reopened", "compacted", "compacted and reopened"):
        db = DB(path)
        if step == "compacted":
            db.compact()
        assert stored(db) == want, step
        db.close()
