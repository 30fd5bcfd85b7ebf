"""Multi-row INSERTs print their rows' texts into one buffer that the next
statement reuses: no statement may store or log bytes of an earlier one.

Random statements of both INSERT routes (literal rows, and rows completed as
documents where a B-tree index reads them) with texts of very different
lengths, keys given twice, autocommit, committed and rolled-back
transactions and failed statements, checked against a dict live, after
reopening (log replay) and after compaction.
"""
import json
import random

import pytest
import velkora

COLLS = ("lit", "doc")  # "doc" has a B-tree index: rows go in as documents


def sql_str(s):
    return "'" + s.replace("'", "''") + "'"


def check(db, model, where):
    for coll in COLLS:
        rows = db.query(f"SELECT * FROM {coll}")
        got = {h.slug: json.loads(h.payload) for h in rows}
        want = {k: v for k, v in model.items() if k.startswith(coll + "/")}
        assert sorted(got) == sorted(want), where
        for slug, doc in got.items():
            assert doc["pad"] == want[slug]["pad"], (where, slug, len(doc["pad"]), len(want[slug]["pad"]))
            assert doc["n"] == want[slug]["n"], (where, slug)
            assert doc["_key"] == slug.split("/", 1)[1] and doc["_collection"] == coll, (where, slug)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_reused_text_buffer_never_leaks_bytes(tmp_path, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    db = velkora.DB(path)
    db.execute("CREATE INDEX ON doc USING btree (n)")
    model = {}
    pending = None  # the model of an open transaction

    def insert(where):
        coll = rng.choice(COLLS)
        rows = []
        for _ in range(rng.randint(1, 40)):
            k = f"k{rng.randrange(30)}"
            size = rng.choice((0, 3, 200, 5000))
            rows.append((k, rng.choice("abcxyz") * rng.randint(size // 2, size), rng.randrange(1000)))
        sql = f"INSERT INTO {coll} (_key, pad, n) VALUES " + ", ".join(
            f"({sql_str(k)}, {sql_str(p)}, {n})" for k, p, n in rows)
        db.execute(sql)
        target = pending if pending is not None else model
        for k, p, n in rows:  # a key given twice keeps its later row
            target[f"{coll}/{k}"] = {"pad": p, "n": n}

    for step in range(60):
        where = f"seed {seed}, step {step}"
        r = rng.random()
        if r < 0.55:
            insert(where)
        elif r < 0.65 and pending is None:
            db.execute("BEGIN")
            pending = dict(model)
        elif r < 0.75 and pending is not None:
            db.execute("COMMIT")
            model, pending = pending, None
        elif r < 0.85 and pending is not None:
            db.execute("ROLLBACK")
            pending = None
        else:
            # Fails while its rows are read: nothing of it is stored.
            with pytest.raises(Exception):
                db.execute("INSERT INTO lit (_key, pad, n) VALUES ('k1', 'zz', 1), ('k2', 'zz')")
        if pending is None:
            check(db, model, where)
    if pending is not None:
        db.execute("ROLLBACK")
    check(db, model, f"seed {seed}, end")
    db.close()

    db = velkora.DB(path)
    check(db, model, f"seed {seed}, reopened")
    db.execute("COMPACT")
    db.close()
    db = velkora.DB(path)
    check(db, model, f"seed {seed}, compacted")
    db.close()


def state(db):
    return {h.slug: h.payload for coll in COLLS for h in db.query(f"SELECT * FROM {coll}")}


@pytest.mark.parametrize("coll", COLLS)
def test_stopped_insert_leaves_no_bytes_to_the_next(tmp_path, coll):
    from interrupt_check import sender, trial

    path = str(tmp_path / "db")
    db = velkora.DB(path)
    db.execute("CREATE INDEX ON doc USING btree (n)")
    big = f"INSERT INTO {coll} (_key, pad, n) VALUES " + ", ".join(
        f"('b{i}', '{'q' * (300 + i % 50)}', {i})" for i in range(150_000))
    with sender() as snd:
        for delay in (0.0, 0.02, 0.06):
            db.execute(f"DELETE FROM {coll}")
            db.execute(f"INSERT INTO {coll} (_key, pad, n) VALUES ('a', 'before', 1)")
            before = state(db)
            outcome = trial(snd, delay, lambda: db.execute(big))
            now = state(db)
            if outcome.kind == "stopped":
                assert now == before, outcome
            else:
                assert len(now) == 150_001, outcome
            # Short rows after a stopped long statement: each exactly itself.
            db.execute(f"INSERT INTO {coll} (_key, pad, n) VALUES ('s1', 'x', 2), ('s2', '', 3), ('a', 'y', 4)")
            got = {k: json.loads(v) for k, v in state(db).items()}
            for key, pad, n in (("s1", "x", 2), ("s2", "", 3), ("a", "y", 4)):
                assert (got[f"{coll}/{key}"]["pad"], got[f"{coll}/{key}"]["n"]) == (pad, n), (outcome, key)
            want = state(db)
            db.close()
            db = velkora.DB(path)
            assert state(db) == want, outcome
    db.close()
