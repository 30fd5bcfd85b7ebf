"""Integers keep their digits. Every integer a document holds, inside or
beyond the 64-bit ranges (-0 included), comes back with the same digits from
put and from INSERT and UPDATE with parameters, through get and the query
routes, in memory and in a directory, compacted, reopened and opened from an
object store; comparisons, with and without a field index, see such numbers
by value. Checked on random documents (fixed seeds) against the values
written."""
import json
import random
import re
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

from velkora import DB

INDEX = "CREATE INDEX ON n USING btree (v)"


def tagged(text):
    """A JSON text with each number tagged by its kind and kept as written
    (integers) or as the float it reads as."""
    return json.loads(text, parse_int=lambda t: ("int", t), parse_float=lambda t: ("float", repr(float(t))))


def random_number(rng):
    """(JSON literal, tagged form, float value) of a random number."""
    kind = rng.randrange(10)
    if kind == 0:
        return "-0", ("int", "-0"), 0.0
    if kind == 1:
        f = rng.choice([-0.0, 1e16, 2.5e-7, 1e300, rng.uniform(-1e6, 1e6), 10 ** rng.uniform(-9, 30)])
        return repr(f), ("float", repr(f)), f
    centre = rng.choice([0, 2**53, 2**63, -(2**63), 2**64, -(2**64)])
    if kind < 6:
        i = centre + rng.randrange(-20, 21)
    else:
        i = rng.choice([1, -1]) * rng.randrange(10**19, 10 ** rng.choice([20, 30, 40, 100, 300]))
    return str(i), ("int", str(i)), float(i)


def random_int_or_float(rng):
    """A Python int or float parameter, its tagged form and float value."""
    while True:
        lit, tag, value = random_number(rng)
        if lit != "-0":
            return (int(lit) if tag[0] == "int" else float(lit)), tag, value


class Model:
    """What was written: per key the tagged members and the float of v."""

    def __init__(self):
        self.docs = {}

    def write(self, db, rng, count):
        for i in range(count):
            key = f"n/p{i}"
            members = [random_number(rng) for _ in range(4)]
            text = ('{"_collection": "n", "v": %s, "a": [%s, %s], "o": {"w": %s}}'
                    % tuple(m[0] for m in members))
            db.put(key, text)
            self.docs[key] = {"v": members[0][1], "a": [members[1][1], members[2][1]], "o": {"w": members[3][1]},
                              "_f": members[0][2]}
        for i in range(count):
            v, tag, f = random_int_or_float(rng)
            w, wtag, _ = random_int_or_float(rng)
            db.execute("INSERT INTO n (_key, v, w) VALUES ($1, $2, $3)", [f"q{i}", v, w])
            self.docs[f"n/q{i}"] = {"v": tag, "w": wtag, "_f": f}
        for i in range(0, count, 3):
            v, tag, f = random_int_or_float(rng)
            db.execute("UPDATE n SET v = $1 WHERE _key = $2", [v, f"p{i}"])
            self.docs[f"n/p{i}"].update(v=tag, _f=f)

    def written(self, key, payload):
        """The members of a returned payload that were written."""
        got = tagged(payload)
        return {k: got.get(k) for k in self.docs[key] if k != "_f"}

    def expected(self, key):
        return {k: v for k, v in self.docs[key].items() if k != "_f"}

    def keys_where(self, test):
        return sorted(k for k, d in self.docs.items() if test(d["_f"]))


def check(db, model, rng, label, writable=True):
    keys = sorted(model.docs)
    if writable:
        # An UPDATE's WHERE picks what the SELECT's does; rewriting another
        # member leaves the numbers as they were.
        t = rng.choice(sorted(d["_f"] for d in model.docs.values()))
        assert db.execute("UPDATE n SET seen = $1 WHERE v >= $2", [label, t]) == len(model.keys_where(lambda f: f >= t))
        assert sorted(h.slug for h in db.query("SELECT _key FROM n WHERE seen = $1", [label])) == model.keys_where(
            lambda f: f >= t), label
    for key in keys:
        assert model.written(key, db.get(key)) == model.expected(key), (label, "get", key)
    for sql in ["SELECT * FROM n", "SELECT v, w, a, o FROM n"]:
        hits = db.query(sql)
        assert sorted(h.slug for h in hits) == keys, (label, sql)
        for h in hits:
            assert model.written(h.slug, h.payload) == model.expected(h.slug), (label, sql, h.slug)
    rows = [tagged(h.payload) for h in db.query("SELECT m._key AS k, m.v AS v FROM MATCH (m:n)")]
    assert sorted("n/" + r["k"] for r in rows) == keys, (label, "MATCH")
    for r in rows:
        assert r["v"] == model.docs["n/" + r["k"]]["v"], (label, "MATCH", r)
    # By value: a float's comparisons, whatever the integer's size.
    values = sorted({d["_f"] for d in model.docs.values()})
    for t in rng.sample(values, 6):
        for op, test in [(">", lambda f: f > t), ("<=", lambda f: f <= t), ("=", lambda f: f == t)]:
            got = sorted(h.slug for h in db.query(f"SELECT _key FROM n WHERE v {op} $1", [t]))
            assert got == model.keys_where(test), (label, op, t)
    ordered = [tagged(h.payload)["v"] for h in db.query("SELECT v FROM n ORDER BY v")]
    floats = [float(v[1]) for v in ordered]
    assert floats == sorted(d["_f"] for d in model.docs.values()), label
    # An integer parameter finds its node by value.
    key = rng.choice([k for k in keys if model.docs[k]["v"][0] == "int" and model.docs[k]["v"][1] != "-0"])
    exact = int(model.docs[key]["v"][1])
    found = [h.slug for h in db.query("SELECT _key FROM n WHERE v = $1", [exact])]
    assert key in found and found == model.keys_where(lambda f: f == float(exact)), (label, exact)


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A directory database with a field index on v, and an in-memory one
    without, holding the same random documents; the model of both."""
    path = tmp_path_factory.mktemp("digits") / "db"
    model = Model()
    on_disk = DB(str(path))
    on_disk.execute(INDEX)
    model.write(on_disk, random.Random(51), 60)
    in_memory = DB()
    model.write(in_memory, random.Random(51), 60)
    return path, on_disk, in_memory, model


def test_digits_survive_every_state(written):
    path, on_disk, in_memory, model = written
    rng = random.Random(7)
    check(in_memory, model, rng, "memory, no index")
    check(on_disk, model, rng, "directory, live")
    on_disk.compact()
    check(on_disk, model, rng, "compacted")
    on_disk.close()
    reopened = DB(str(path))
    check(reopened, model, rng, "compacted and reopened")
    reopened.close()


def test_digits_survive_an_object_store(written, tmp_path):
    pytest.importorskip("boto3")
    pytest.importorskip("moto.server")
    from moto_server import REGION, database_files, running_server, upload

    import boto3

    path, on_disk, _, model = written
    # The other test of the module may not have run in this process.
    on_disk.close()
    db = DB(str(path))
    db.compact()
    db.close()
    with running_server() as (endpoint, setup, key):
        s3 = boto3.client("s3", **setup)
        s3.create_bucket(Bucket="digits")
        upload(s3, "digits", "db", database_files(path))
        for kw in [{}, {"cache_dir": str(tmp_path / "cache")}]:
            remote = DB.open_s3("s3://digits/db", key["AccessKeyId"], key["SecretAccessKey"], REGION, 1 << 20,
                                endpoint=endpoint, allow_http=True, **kw)
            check(remote, model, random.Random(8), f"object store {kw}", writable=False)
            remote.close()


@pytest.mark.parametrize("text, back", [
    # Compaction writes documents compactly, keys in order; integers keep
    # their digits, floats their value.
    ('{"b": -0, "a": 18446744073709551616 }', '{"a":18446744073709551616,"b":-0}'),
    ('{"a": [-9223372036854775809, 1.0, 1e2, 0.5]}', '{"a":[-9223372036854775809,1.0,100.0,0.5]}'),
    ('{"a": 123456789012345678901234567890, "s": "x"}', '{"a":123456789012345678901234567890,"s":"x"}'),
])
def test_compaction_rewrites_the_text_compactly(tmp_path, text, back):
    db = DB(str(tmp_path / "db"))
    db.put("k/1", text)
    assert db.get("k/1").startswith(text[:-1])  # as given until compaction
    for state in ["compacted", "reopened"]:
        if state == "compacted":
            db.compact()
        else:
            db.close()
            db = DB(str(tmp_path / "db"))
        system = r'"_created_unix":\d+,"_id":"k/1","_key":"1","_updated_unix":\d+,'
        assert re.sub(system, "", db.get("k/1")) == back, state
    db.close()


def test_only_json_types_bind_as_parameters():
    db = DB()
    db.put("k/1", '{"_collection": "k"}')

    class Index:
        def __index__(self):
            return 7

    class Floaty:
        def __float__(self):
            return 0.25

    for bad in [Decimal("1.5"), Decimal("10000000000000000000000000001"), Fraction(1, 3), Index(), Floaty()]:
        with pytest.raises(TypeError, match=r"^parameter must be str, int, float, bool, None, or list\[float\]$"):
            db.execute("UPDATE k SET v = $1", [bad])
    assert db.get("k/1").find('"v"') == -1
    # Beyond the float range an int cannot be a JSON number the reader takes.
    with pytest.raises(TypeError, match="^parameter could not be converted: OverflowError"):
        db.execute("UPDATE k SET v = $1", [10**400])


def test_the_digits_end_where_the_float_range_does(tmp_path):
    """An integer is kept with all its digits as long as a 64-bit float can
    hold its value (up to about 1.797e308, 309 digits); beyond that put
    refuses it, as docs/sql.md says."""
    largest = int(sys.float_info.max)
    rounds_to_largest = largest + 2**969 - 1
    kept = [10**308, -(10**308), largest, rounds_to_largest]
    db = DB(str(tmp_path / "db"))
    for i, n in enumerate(kept):
        db.put(f"n/{i}", '{"_collection": "n", "v": %d}' % n)
    for n in [largest + 2**970, 10**309, -(10**309), 10**400]:
        with pytest.raises(OSError, match=r"^number out of range at line 1 column \d+$"):
            db.put("n/x", '{"v": %d}' % n)
    assert not db.contains("n/x")
    for state in ["live", "compacted", "reopened"]:
        if state == "compacted":
            db.compact()
        elif state == "reopened":
            db.close()
            db = DB(str(tmp_path / "db"))
        for i, n in enumerate(kept):
            assert tagged(db.get(f"n/{i}"))["v"] == ("int", str(n)), (state, i)
        got = sorted(int(tagged(h.payload)["v"][1]) for h in db.query("SELECT v FROM n WHERE v >= $1", [1e308]))
        assert got == sorted(n for n in kept if n > 0), state
    db.close()
