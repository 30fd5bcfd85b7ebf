"""Statements whose log group and records pass a megabyte reach the files in
several write calls. They answer as the same writes in memory, live,
reopened and compacted, and a log cut anywhere inside such a statement, at
the edges of the calls too, reopens to the state before it."""
import os
import shutil

from velkora import DB

PAD = "y" * 500
MIB = 1 << 20


def load(db):
    values = ", ".join(f"('k{i}', {i % 100}, 'title {i} {PAD}')" for i in range(6000))
    db.execute(f"INSERT INTO items (_key, n, title) VALUES {values}")


def big_update(db):
    db.execute(f"UPDATE items SET title = 'new {PAD}{PAD}', flag = 1 WHERE n < 70")


def picture(db):
    return [r.payload for r in db.query("SELECT _key, n, title, flag FROM items ORDER BY _key")]


def in_memory():
    """The pictures before and after the large UPDATE, in memory."""
    mem = DB()
    load(mem)
    before = picture(mem)
    big_update(mem)
    return before, picture(mem)


def test_large_statements_answer_as_in_memory(tmp_path):
    before, after = in_memory()
    assert before != after
    path = str(tmp_path / "db")
    db = DB(path)
    load(db)
    assert picture(db) == before
    big_update(db)
    assert picture(db) == after
    db.close()
    db = DB(path)
    assert picture(db) == after
    db.compact()
    assert picture(db) == after
    db.close()
    assert picture(DB(path)) == after


def test_log_cut_inside_a_large_statement_reopens_before_it(tmp_path):
    before, after = in_memory()
    path = tmp_path / "db"
    db = DB(str(path))
    load(db)
    db.close()
    db = DB(str(path))
    start = os.path.getsize(path / "wal.log")
    big_update(db)
    db.close()
    end = os.path.getsize(path / "wal.log")
    assert end - start > 3 * MIB
    cuts = sorted({start + k * MIB + d for k in range(1, 4) for d in (-1, 0, 1)} | {start + 1, end - 1})
    for cut in cuts:
        copy = tmp_path / f"cut{cut}"
        shutil.copytree(path, copy)
        with open(copy / "wal.log", "r+b") as f:
            f.truncate(cut)
        assert picture(DB(str(copy))) == before, cut
        shutil.rmtree(copy)
    assert picture(DB(str(path))) == after
