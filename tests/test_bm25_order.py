"""A BM25 order cut by LIMIT answers what the whole order, cut afterwards,
answers: with and without the WHERE form, with OFFSET, over a collection
that shares the indexed member with another, while documents are added,
rewritten and removed, live, compacted and reopened."""
import random

import pytest

from velkora import DB

VOCAB = [f"w{chr(97 + i % 26)}{i}" for i in range(40)]


def text(rng):
    if rng.random() < 0.1:
        return rng.choice(["wa0 wb1", "wa0 wa0 wc2", "wd3"])  # repeated texts: tied scores
    return " ".join(VOCAB[min(int(rng.random() ** 3 * len(VOCAB)), len(VOCAB) - 1)]
                    for _ in range(rng.randint(0, 25)))


def load(db, rng, n):
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    for start in range(0, n, 500):
        rows = [f"('d{i}', '{text(rng)}')" for i in range(start, min(start + 500, n))]
        db.execute("INSERT INTO docs (_key, body) VALUES " + ", ".join(rows))
        db.execute("INSERT INTO other (_key, body) VALUES " + ", ".join(rows[:50]))
    # Rewritten, removed and new documents; some rows without the member.
    for _ in range(300):
        k = rng.randrange(n + 200)
        if rng.random() < 0.3:
            db.execute(f"DELETE FROM docs WHERE _key = 'd{k}'")
        elif rng.random() < 0.2:
            db.execute(f"INSERT INTO docs (_key, n) VALUES ('d{k}', {k})")
        else:
            db.execute(f"INSERT INTO docs (_key, body) VALUES ('d{k}', '{text(rng)}')")


def queries(rng, count):
    return [" ".join(rng.choice(VOCAB) for _ in range(rng.randint(1, 3))) for _ in range(count)]


def check(db, rng):
    for q in queries(rng, 25):
        for where in ["", f"WHERE BM25(body, '{q}') > 0 ", f"WHERE BM25(body, '{q}') > 2.5 "]:
            sql = f"SELECT _key FROM docs {where}ORDER BY BM25(body, '{q}') DESC"
            whole = [h.slug for h in db.query(sql)]
            for limit, offset in [(1, 0), (10, 0), (7, 3), (60, 0), (5000, 0)]:
                page = [h.slug for h in db.query(f"{sql} LIMIT {limit} OFFSET {offset}")]
                assert page == whole[offset:offset + limit], (sql, limit, offset)


@pytest.mark.parametrize("seed", [5, 6])
def test_cut_order_is_the_head_of_the_whole_order(tmp_path, seed):
    rng = random.Random(seed)
    db = DB(str(tmp_path / "db"))
    load(db, rng, 2500)
    check(db, rng)
    # Documents added after the index was read, then the index rebuilt.
    db.execute("INSERT INTO docs (_key, body) VALUES " +
               ", ".join(f"('e{i}', '{text(rng)}')" for i in range(400)))
    check(db, rng)
    db.compact()
    check(db, rng)
    db.close()
    db = DB(str(tmp_path / "db"))
    check(db, rng)


def test_members_without_a_query_word_follow_in_member_order():
    db = DB()
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.execute("INSERT INTO docs (_key, body) VALUES ('a', 'pear'), ('b', 'apple'), ('c', 'plum'), "
               "('d', 'apple apple'), ('e', 'fig')")
    db.execute("INSERT INTO docs (_key, n) VALUES ('f', 1)")
    db.execute("INSERT INTO other (_key, body) VALUES ('x', 'apple apple apple')")
    db.execute("DELETE FROM docs WHERE _key = 'c'")
    rows = lambda sql: [h.slug for h in db.query(sql)]
    assert rows("SELECT _key FROM docs ORDER BY BM25(body, 'apple') DESC LIMIT 4") == [
        "docs/d", "docs/b", "docs/a", "docs/e"]
    assert rows("SELECT _key FROM docs ORDER BY BM25(body, 'apple') DESC LIMIT 2 OFFSET 3") == [
        "docs/e", "docs/f"]
    assert rows("SELECT _key FROM docs WHERE BM25(body, 'apple') > 0 "
                "ORDER BY BM25(body, 'apple') DESC LIMIT 4") == ["docs/d", "docs/b"]
