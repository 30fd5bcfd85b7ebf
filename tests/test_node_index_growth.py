"""A database grows past the size from which its node index grows step by
step (old entries moving to a larger index a few per insert), while rows are
deleted, rolled back, replaced and removed in the middle of a step. Every key
answers as a dict of the same writes does, in memory and in a directory,
live, reopened and compacted."""
import json
import random

from route_check import compacted_again
from velkora import DB

BATCH = 4000


def insert(db, model, keys, n):
    values = ", ".join(f"('{k}', {n})" for k in keys)
    db.execute(f"INSERT INTO items (_key, n) VALUES {values}")
    for k in keys:
        model[k] = n


def workload(db, rng):
    """Writes crossing two growth steps of the index, with erases during
    each; the dict of what must be stored."""
    model = {}
    fresh = iter(range(10**9))
    # Up to just before the first step (an index of 65,535 slots takes
    # 57,344 entries).
    for b in range(14):
        insert(db, model, [f"k{next(fresh)}" for _ in range(BATCH)], b)
    # A step begins inside a transaction that is rolled back: its rows leave
    # both indexes while the old one still holds most entries.
    db.execute("BEGIN")
    staged = dict(model)
    for b in range(3):
        insert(db, staged, [f"k{next(fresh)}" for _ in range(BATCH)], 100 + b)
    db.execute("DELETE FROM items WHERE n = 3")
    db.execute("ROLLBACK")
    # The step again, now kept, with deletes, replacements and removals
    # mixed in.
    for b in range(20):
        insert(db, model, [f"k{next(fresh)}" for _ in range(BATCH)], 200 + b)
        if b % 3 == 0:
            gone = rng.sample(sorted(model), 500)
            for k in gone:
                if rng.random() < 0.5:
                    db.remove(f"items/{k}")
                    del model[k]
                else:
                    db.put(f"items/{k}", f'{{"_collection": "items", "_key": "{k}", "n": -1}}')
                    model[k] = -1
        if b % 5 == 1:
            db.execute(f"DELETE FROM items WHERE n = {200 + b - 1}")
            model = {k: v for k, v in model.items() if v != 200 + b - 1}
    return model


def picture(db):
    rows = (json.loads(r.payload) for r in db.query("SELECT _key, n FROM items"))
    return {row["_key"]: row["n"] for row in rows}


def check(db, model, rng):
    assert db.node_count() == len(model)
    assert picture(db) == model
    for k in rng.sample(sorted(model), 200):
        assert db.contains(f"items/{k}")
    assert not db.contains("items/k999999999")


def test_index_growth_keeps_every_key(tmp_path):
    mem = DB()
    model = workload(mem, random.Random(5))
    check(mem, model, random.Random(1))
    path = tmp_path / "db"
    db = DB(str(path))
    assert workload(db, random.Random(5)) == model
    check(db, model, random.Random(2))
    db.close()
    compacted_again(path, picture, model, rounds=1)
    with DB(str(path)) as db:
        check(db, model, random.Random(3))
