"""search.bin is read in place and trusted only where it holds the state of
the log the opening replays. On random documents and histories of writes,
every route that could hand an opening a stale file answers as an index
built afresh from the stored documents (and, for words with no typo
allowance, as a scan of them): the log cut short or damaged behind the
position the file was saved at, a file of an earlier position or
generation put back, a file from a copy of the directory written on apart,
and a damaged file. Each opening is checked again after writes on top and
after reopening."""
import ctypes
import json
import random
import re
import shutil

import pytest

import velkora
from velkora import DB

from test_wal_damage import frame_offsets

LETTERS = "abcdefghijklmnopqrstuvwxyz"
KEYS = [f"docs/d{i}" for i in range(160)]
INDEX = "CREATE INDEX ON docs USING search (title, body)"

UPKEEP_HOOK = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
UPKEEP_HOOK.argtypes = [ctypes.c_uint64]


def vocabulary(rng):
    words = set()
    while len(words) < 70:
        words.add("".join(rng.choice(LETTERS[:12]) for _ in range(rng.randint(3, 11))))
    return sorted(words)


def typo(rng, word):
    i = rng.randrange(len(word))
    edit = rng.choice(["change", "drop", "add"])
    if edit == "change":
        return word[:i] + rng.choice(LETTERS[:12]) + word[i + 1:]
    if edit == "drop" and len(word) > 3:
        return word[:i] + word[i + 1:]
    return word[:i] + rng.choice(LETTERS[:12]) + word[i:]


def phrase(rng, words, lo, hi):
    return " ".join(rng.choice(words) if rng.random() < 0.85 else typo(rng, rng.choice(words))
                    for _ in range(rng.randint(lo, hi)))


def document(rng, words):
    d = {"_collection": "docs", "title": phrase(rng, words, 1, 4)}
    if rng.random() < 0.8:
        d["body"] = phrase(rng, words, 0, 12)
    elif rng.random() < 0.5:
        d["body"] = rng.choice([7, None, ["not", "text"]])
    return json.dumps(d)


def write(db, rng, words, states=None):
    """One write of a random kind: puts of new and replaced documents,
    removals, statements that change the indexed members or choose rows by
    SEARCH (logged as statements in the logical log, they replay against
    the index of their point of the log), a rolled-back unit. `states`
    takes the state it leaves."""
    if states is not None:
        try:
            write(db, rng, words)
        finally:
            states.add(state(db))
        return
    kind = rng.random()
    if kind < 0.5:
        db.put(rng.choice(KEYS), document(rng, words))
    elif kind < 0.6:
        db.execute(f"UPDATE docs SET tag = {rng.randrange(100)} WHERE SEARCH('{rng.choice(words)}')")
    elif kind < 0.7:
        db.remove(rng.choice(KEYS))
    elif kind < 0.8:
        keys = ", ".join(f"'{k.split('/')[1]}'" for k in rng.sample(KEYS, 5))
        db.execute(f"UPDATE docs SET title = '{phrase(rng, words, 1, 3)}' WHERE _key IN ({keys})")
    elif kind < 0.85:
        db.execute(f"DELETE FROM docs WHERE SEARCH('{rng.choice(words)} {rng.choice(words)}')")
    elif kind < 0.95:
        rows = ", ".join(f"('{k.split('/')[1]}', '{phrase(rng, words, 1, 3)}', '{phrase(rng, words, 0, 6)}')"
                         for k in rng.sample(KEYS, 4))
        db.execute(f"INSERT INTO docs (_key, title, body) VALUES {rows}")
    else:
        db.execute("BEGIN")
        db.execute(f"UPDATE docs SET body = '{phrase(rng, words, 2, 4)}' WHERE SEARCH('{rng.choice(words)}')")
        db.execute("ROLLBACK")


def texts(db):
    got = {}
    for k in KEYS:
        t = db.get(k)
        if t is not None:
            got[k] = t
    return got


def state(db):
    return tuple(sorted(texts(db).items()))


def questions(rng, words):
    qs = [rng.choice(words) for _ in range(12)] + [typo(rng, rng.choice(words)) for _ in range(12)]
    qs += [f"{rng.choice(words)} {rng.choice(words)}" for _ in range(6)]
    return sorted(set(qs))


def search_answers(db, qs):
    """Keys and scores of each question, and the best five: their scores
    in order, and their keys where no tie crosses the cut (ties come in any
    order)."""
    out = {}
    for q in qs:
        rows = db.query(f"SELECT _key, SEARCH_SCORE('{q}') AS s FROM docs WHERE SEARCH('{q}')")
        out[q] = sorted((json.loads(h.payload)["_key"], json.loads(h.payload)["s"]) for h in rows)
        scores = sorted((s for _, s in out[q]), reverse=True)
        best = f"SELECT _key, SEARCH_SCORE('{q}') AS s FROM docs WHERE SEARCH('{q}') ORDER BY SEARCH_SCORE('{q}') DESC"
        ranked = [json.loads(h.payload) for h in db.query(best + " LIMIT 5")]
        out[q, "top"] = [r["s"] for r in ranked]
        if len(scores) <= 5 or scores[4] != scores[5]:
            out[q, "top keys"] = sorted(r["_key"] for r in ranked)
    return out


def tokens(value):
    return set(re.findall(r"[a-z0-9]+", value.lower())) if isinstance(value, str) else set()


def short_word_scan(db, words):
    """Rows holding each word of under five letters (no typo allowance)."""
    docs = [json.loads(t) for t in texts(db).values()]
    out = {}
    for w in (w for w in words if len(w) < 5):
        out[w] = sorted(d["_key"] for d in docs if w in tokens(d.get("title")) | tokens(d.get("body")))
    return out


def check(db, rng, words, where):
    fresh = DB()
    try:
        for k, t in texts(db).items():
            fresh.put(k, t)
        fresh.execute(INDEX)
        qs = questions(rng, words)
        got = search_answers(db, qs)
        want = search_answers(fresh, qs)
        assert sum(bool(want[q]) for q in qs) > len(qs) // 3
        assert got == want, where
        scan = short_word_scan(db, words)
        found = {w: sorted(json.loads(h.payload)["_key"] for h in db.query(f"SELECT _key FROM docs WHERE SEARCH('{w}')"))
                 for w in scan}
        assert found == scan, where
    finally:
        fresh.close()


def opened_and_written(path, rng, words, where, states, writes=25):
    """Opens the directory, checks that it holds a state it passed through
    and answers as a fresh build, writes on top, checks, and checks once
    more after reopening."""
    db = DB(str(path))
    try:
        assert state(db) in states, where
        check(db, rng, words, (where, "opened"))
        for _ in range(writes):
            write(db, rng, words)
        check(db, rng, words, (where, "written on"))
    finally:
        db.close()
    with DB(str(path)) as db:
        check(db, rng, words, (where, "reopened"))


def history(path, rng, words, saved, states, json_log=False):
    """Writes in rounds, each opening saving search.bin where its replay
    ended, every other round with the logical log (its entries JSON texts
    where asked); keeps a copy of every search.bin it sees and the states
    it passes through."""
    with DB(str(path)) as db:
        if json_log:
            db.execute("SET WAL_FORMAT = json")
        db.execute(INDEX)
    for round_no in range(6):
        with DB(str(path)) as db:
            if round_no % 2:
                db.execute("SET WAL_MODE = logical")
            for _ in range(rng.randint(20, 60)):
                write(db, rng, words, states)
            if round_no in (1, 4):
                db.compact()
                states.add(state(db))  # the texts in a form of its own
                for _ in range(10):
                    write(db, rng, words, states)
        if (path / "search.bin").exists():
            saved.append((path / "search.bin").read_bytes())


def saved_at(data):
    """The log position a search.bin holds the state of (the trailer ends
    with it, a digest of the log before it and the CRC)."""
    return int.from_bytes(data[-16:-8], "little")


def saved_at_the_end(path):
    """Without a file to load, an opening builds the index and saves it
    where its replay ended: the file's bytes."""
    (path / "search.bin").unlink(missing_ok=True)
    with DB(str(path)):
        pass
    data = (path / "search.bin").read_bytes()
    assert saved_at(data) == (path / "wal.log").stat().st_size
    return data


@pytest.fixture(scope="module", params=["no checkpoints", "checkpoints", "JSON log entries"])
def family(tmp_path_factory, request):
    """A directory written through rounds (with checkpoints: its log set
    aside past 8 KiB, and search.bin written by the child, with the
    documents added since the last fold merged in, or built again after
    removals; or with a log of JSON entries); the search.bin files it held on the way (of earlier
    generations, and one of its present generation saved midway through
    its log); its own saved at the end of its log; a copy of it written on
    apart."""
    root = tmp_path_factory.mktemp("search_family")
    rng = random.Random(request.param)
    words = vocabulary(rng)
    saved, states = [], set()
    UPKEEP_HOOK(8192 if request.param == "checkpoints" else 0)
    try:
        history(root / "own", rng, words, saved, states, json_log=request.param == "JSON log entries")
    finally:
        UPKEEP_HOOK(0)
    if request.param == "checkpoints":
        generation = json.loads((root / "own" / "manifest.json").read_bytes())["generation"]
        assert generation > 4, generation
    midway = saved_at_the_end(root / "own")
    shutil.copytree(root / "own", root / "twin")
    for tag in ("own", "twin"):
        with DB(str(root / tag)) as db:
            db.execute("SET WAL_MODE = logical")
            for _ in range(40):
                write(db, rng, words, states if tag == "own" else None)
            if tag == "twin":
                db.compact()
        with DB(str(root / tag)):
            pass
    own = root / "own"
    saved_at_the_end(own)
    assert 100 < saved_at(midway) < (own / "wal.log").stat().st_size - 1000
    saved.append(midway)
    with DB(str(own)) as db:
        final = state(db)
    assert final in states
    return root, words, saved, states, final


def copy_of(root, label):
    d = root / "copies" / label
    shutil.rmtree(d, ignore_errors=True)
    shutil.copytree(root / "own", d)
    return d


@pytest.mark.parametrize("how", ["cut", "torn", "flip"])
@pytest.mark.parametrize("file", ["saved at the log's end", "saved midway"])
def test_a_log_cut_behind_the_saved_index_answers_as_a_fresh_build(family, capfd, how, file):
    """The log loses its tail: behind the position search.bin was saved at
    (the file is not used), or past it (it is loaded where the replay
    reaches it)."""
    root, words, saved, states, _ = family
    rng = random.Random(how + file)
    log = (root / "own" / "wal.log").read_bytes()
    data = (root / "own" / "search.bin").read_bytes() if file == "saved at the log's end" else saved[-1]
    # The frames of entries (a JSON log's stamp frame is no entry).
    offsets = [at for at in frame_offsets(log) if not log[at + 8:at + 21] == b'{"op":"stamp"']
    assert len(offsets) > 30
    before = [at for at in offsets if at < saved_at(data)]
    after = [at for at in offsets if at > saved_at(data)]
    for trial in range(8):
        d = copy_of(root, f"{how}-{trial}")
        (d / "search.bin").write_bytes(data)
        # The last frames, then anywhere behind the file, then past it.
        at = offsets[-1 - trial] if trial < 2 else rng.choice(before if trial < 5 or not after else after)
        if how == "cut":
            hurt = log[:at]
        elif how == "torn":
            hurt = log[:at + rng.randrange(1, 40)]
        else:
            hurt = bytearray(log)
            hurt[at + 8 + rng.randrange(int.from_bytes(log[at + 4:at + 8], "little"))] ^= 0x01
        (d / "wal.log").write_bytes(bytes(hurt))
        opened_and_written(d, rng, words, (how, trial, at), states)
    capfd.readouterr()


@pytest.mark.parametrize("source", ["earlier", "twin"])
def test_a_search_file_of_another_point_or_copy_answers_as_a_fresh_build(family, source):
    root, words, saved, _, final = family
    rng = random.Random(source)
    files = saved if source == "earlier" else [(root / "twin" / "search.bin").read_bytes()]
    own = (root / "own" / "search.bin").read_bytes()
    files = [f for f in files if f != own]
    assert files
    for i, data in enumerate(files):
        d = copy_of(root, f"{source}-{i}")
        (d / "search.bin").write_bytes(data)
        opened_and_written(d, rng, words, (source, i), {final})


def test_a_damaged_search_file_answers_as_a_fresh_build(family):
    root, words, _, _, final = family
    rng = random.Random(3)
    own = (root / "own" / "search.bin").read_bytes()
    damages = [("flip", 0), ("flip", len(own) // 2), ("flip", len(own) - 1), ("flip", len(own) - 20),
               ("cut", len(own) - 1), ("cut", len(own) // 3), ("cut", 8), ("longer", 0)]
    damages += [("flip", rng.randrange(len(own))) for _ in range(6)]
    for i, (kind, at) in enumerate(damages):
        data = bytearray(own)
        if kind == "flip":
            data[at] ^= 1 << rng.randrange(8)
        elif kind == "cut":
            data = data[:at]
        else:
            data += own[-64:]
        d = copy_of(root, f"damaged-{i}")
        (d / "search.bin").write_bytes(bytes(data))
        opened_and_written(d, rng, words, (kind, at), {final}, writes=10)


def test_a_search_file_of_a_copy_at_the_same_log_position_answers_as_a_fresh_build(family, tmp_path):
    """Two copies of the directory written apart with texts of the same
    lengths: their logs end at the same position, of other frames. Each
    copy's search.bin put into the other names that position and is not
    used there."""
    root, words, _, _, _ = family
    rng = random.Random(11)
    same_length = {}
    for w in words:
        same_length.setdefault(len(w), []).append(w)
    copies = {}
    for tag in ("x", "y"):
        d = tmp_path / tag
        shutil.copytree(root / "own", d)
        copies[tag] = d
    for _ in range(30):
        key = rng.choice(KEYS)
        picked = [rng.choice(words) for _ in range(rng.randint(1, 5))]
        for tag, d in copies.items():
            # y takes other words of the same lengths
            title = " ".join(w if tag == "x" else rng.choice(same_length[len(w)]) for w in picked)
            with DB(str(d)) as db:
                db.put(key, json.dumps({"_collection": "docs", "title": title}))
    files = {tag: saved_at_the_end(d) for tag, d in copies.items()}
    assert saved_at(files["x"]) == saved_at(files["y"]) and files["x"] != files["y"]
    for tag, other in (("x", "y"), ("y", "x")):
        with DB(str(copies[tag])) as db:
            want = state(db)
        (copies[tag] / "search.bin").write_bytes(files[other])
        opened_and_written(copies[tag], rng, words, (tag, "given", other), {want})
