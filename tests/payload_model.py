"""An in-memory database against a dict of what each key last received.

Random puts, removals, multi-row INSERTs (a key may come twice in one
statement), UPDATEs and DELETEs, with payloads from a few bytes to 1.3 MB, so
that the reclaim of dead payload bytes runs many times, also in the middle
of batch writes. Used by tests/test_payload_reclaim.py and, with more seeds
and operations, by scripts/write_routes.py.
"""
import json
import random

import velkora

SIZES = (5, 300, 70_000, 1_000_000, 1_300_000)


def run(seed, ops, keys=8, check_every=1):
    rng = random.Random(seed)
    db = velkora.DB()
    model = {}
    names = [f"k{i}" for i in range(keys)]

    def pad(n):
        top = rng.choice(SIZES)
        return chr(ord("a") + n % 26) * rng.randint(top // 2, top)

    for n in range(ops):
        r = rng.random()
        where = f"seed {seed}, operation {n}"
        if r < 0.35:
            k, p = rng.choice(names), pad(n)
            db.put(f"c/{k}", json.dumps({"_collection": "c", "_key": k, "pad": p}))
            model[k] = p
        elif r < 0.55:
            rows = [(rng.choice(names), pad(n + i)) for i in range(rng.randint(1, 4))]
            sql = "INSERT INTO c (_key, pad) VALUES " + ", ".join("($%d, $%d)" % (2 * i + 1, 2 * i + 2)
                                                                  for i in range(len(rows)))
            db.execute(sql, [x for row in rows for x in row])
            model.update(rows)
        elif r < 0.75:
            k, p = rng.choice(names), pad(n)
            if rng.random() < 0.3:
                assert db.execute("UPDATE c SET pad = $1", [p]) == len(model), where
                model = {key: p for key in model}
            else:
                assert db.execute("UPDATE c SET pad = $1 WHERE _key = $2", [p, k]) == (k in model), where
                if k in model:
                    model[k] = p
        elif r < 0.9:
            k = rng.choice(names)
            db.remove(f"c/{k}")
            model.pop(k, None)
        else:
            k = rng.choice(names)
            assert db.execute("DELETE FROM c WHERE _key = $1", [k]) == (k in model), where
            model.pop(k, None)
        if n % check_every == 0 or n == ops - 1:
            check(db, model, names, where)
    rows = db.query("SELECT * FROM c")
    assert sorted(h.slug for h in rows) == sorted(f"c/{k}" for k in model)
    for h in rows:
        assert json.loads(h.payload)["pad"] == model[h.slug[2:]], h.slug


def check(db, model, names, where):
    for k in names:
        text = db.get(f"c/{k}")
        assert db.contains(f"c/{k}") == (k in model), (where, k)
        assert (text is not None) == (k in model), (where, k)
        if text is not None:
            got = json.loads(text)["pad"]
            assert got == model[k], (where, k, len(got), len(model[k]))
