"""A directory database reads the records it wrote since opening in place
once a kept unit has written enough of them (more than a megabyte here).
Every answer stays that of the same writes in memory: after spliced
updates, rolled-back and failed units (whose records are cut again),
reopening and compaction."""
import random

import pytest

from velkora import DB

PAD = "x" * 200


def load(db, lo, hi, rng):
    values = ", ".join(f"('k{i}', {rng.randrange(100)}, 'title {i} {PAD}', {rng.random():.6f})" for i in range(lo, hi))
    db.execute(f"INSERT INTO items (_key, n, title, score) VALUES {values}")


def picture(db):
    rows = db.query("SELECT _key, n, title, flag, score FROM items ORDER BY _key")
    return [r.payload for r in rows], db.query("SELECT COUNT(*) AS c FROM items WHERE flag = 1")[0].payload


def writes(db, rng):
    """The same writes on any database, returning the pictures taken."""
    pics = []
    db.execute("CREATE TABLE typed (v INTEGER)")
    load(db, 0, 5000, rng)
    pics.append(picture(db))
    db.execute("UPDATE items SET flag = 1, score = 0.5 WHERE n < 20")
    pics.append(picture(db))
    # Rolled back and failed units append records that are cut again.
    db.execute("BEGIN")
    db.execute("UPDATE items SET flag = 2, title = 'gone' WHERE n >= 50")
    load(db, 5000, 9000, rng)
    db.execute("ROLLBACK")
    pics.append(picture(db))
    db.execute("BEGIN")
    db.execute("UPDATE items SET flag = 3 WHERE n >= 10")
    db.execute("INSERT INTO typed (v) VALUES ('bad')")
    with pytest.raises(OSError):
        db.execute("COMMIT")
    pics.append(picture(db))
    # Later writes land where the cut records were.
    load(db, 5000, 7000, rng)
    db.execute("UPDATE items SET title = 'again', flag = 1 WHERE n >= 90")
    pics.append(picture(db))
    return pics


def test_records_read_in_place_answer_as_in_memory(tmp_path):
    expected = writes(DB(), random.Random(7))
    path = str(tmp_path / "db")
    db = DB(path)
    assert writes(db, random.Random(7)) == expected
    db.close()
    db = DB(path)
    assert picture(db) == expected[-1]
    db.execute("UPDATE items SET flag = 0 WHERE n < 5")
    db.compact()
    db.close()
    db = DB(path)
    mem = DB()
    writes(mem, random.Random(7))
    mem.execute("UPDATE items SET flag = 0 WHERE n < 5")
    assert picture(db) == picture(mem)
    db.close()
