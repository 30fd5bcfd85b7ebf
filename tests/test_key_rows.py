"""Rows of a lone `_key` item against a model and against the general rows.

`SELECT _key` rows are built from the node records alone when every node
knows its `_key`; a node whose document names another `_key` sends the
statement back to the documents. Both must give the model's keys, in the
order the same statement with a second item gives them.
"""
import json
import random

import pytest

from velkora import DB

QUERIES = [
    ("SELECT _key FROM c", "SELECT _key, n FROM c"),
    ("SELECT _key FROM c WHERE n < 5", "SELECT _key, n FROM c WHERE n < 5"),
    ("SELECT _key FROM c LIMIT 7 OFFSET 3", "SELECT _key, n FROM c LIMIT 7 OFFSET 3"),
]


def check(db, model):
    for keys_sql, wide_sql in QUERIES:
        rows = db.query(keys_sql)
        wide = db.query(wide_sql)
        assert [h.slug for h in rows] == [h.slug for h in wide], keys_sql
        assert [h.payload for h in rows] == [json.dumps({"_key": json.loads(h.payload)["_key"]},
                                                        separators=(",", ":"), ensure_ascii=False)
                                             for h in wide], keys_sql
        assert all(repr(h).startswith(f'Hit(slug="{h.slug}"') for h in rows)
    got = sorted((h.slug, json.loads(h.payload)["_key"]) for h in db.query("SELECT _key FROM c"))
    assert got == sorted(model.items())


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_key_rows_answer_as_the_model_and_the_general_rows(tmp_path, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    db = DB(path)
    model = {}  # slug -> the row's _key
    for step in range(400):
        r = rng.random()
        name = f"k{rng.randrange(50)}\u00e9" if rng.random() < 0.2 else f"k{rng.randrange(50)}"
        slug = rng.choice([f"c/{name}", f"c/{name}", f"other/{name}", name])
        if r < 0.7:
            doc = {"_collection": "c", "n": rng.randrange(10)}
            if rng.random() < 0.05:
                doc["_key"] = rng.choice(["own", name, f"x{rng.randrange(5)}"])
            db.put(slug, json.dumps(doc))
            model[slug] = doc.get("_key", slug.split("/", 1)[-1])
        elif r < 0.85:
            db.remove(slug)
            model.pop(slug, None)
        else:
            # Drop the nodes that name their own key, so that the record
            # route is taken again.
            for s, k in list(model.items()):
                if k != s.split("/", 1)[-1]:
                    db.remove(s)
                    del model[s]
        if step % 50 == 49:
            check(db, model)
        if step % 130 == 129:
            db.close()
            db = DB(path)
            check(db, model)
    db.compact()
    db.close()
    db = DB(path)
    check(db, model)
    db.close()
