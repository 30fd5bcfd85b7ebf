"""Function arguments: a member name the row lacks gives the function's null
result, as a member of the wrong kind does; a quoted literal is its own text.
Checked against a model in Python on rows holding every kind of value, in
select items and in WHERE (SELECT and UPDATE alike, and after reopening a
directory whose log holds the UPDATE)."""

import datetime
import json

import pytest
import velkora

VALUES = {
    "missing": None,  # no member v at all
    "null": None,
    "text": "  Straße abc ",
    "time": "1993-05-17T23:30:00-02:00",
    "int": 5,
    "float": 2.5,
    "true": True,
    "array": [1, 2],
    "object": {"a": 1},
}


def as_time(v):
    if not isinstance(v, str):
        return None
    try:
        return datetime.datetime.fromisoformat(v).astimezone(datetime.timezone.utc)
    except ValueError:
        return None


def calendar(field):
    def f(v):
        if not isinstance(v, str):
            return None
        t = as_time(v)
        return field(t) if t else 0
    return f


def text(f):
    return lambda v: f(v) if isinstance(v, str) else None


# The item, and its value for a member value v (None: null or missing).
MODEL = [
    ("LENGTH(v)", text(len)),
    ("LEN(v)", text(len)),
    ("UPPER(v)", text(str.upper)),
    ("LOWER(v)", text(str.lower)),
    ("TRIM(v)", text(lambda s: s.strip(" "))),
    ("LTRIM(v)", text(lambda s: s.lstrip(" "))),
    ("RTRIM(v)", text(lambda s: s.rstrip(" "))),
    ("CONCAT(v, '!')", lambda v: (v if isinstance(v, str) else "") + "!"),
    ("REPLACE(v, 'a', 'b')", text(lambda s: s.replace("a", "b"))),
    ("SUBSTRING(v, 3, 4)", text(lambda s: s[2:6])),
    ("YEAR(v)", calendar(lambda t: t.year)),
    ("QUARTER(v)", calendar(lambda t: (t.month - 1) // 3 + 1)),
    ("MONTH(v)", calendar(lambda t: t.month)),
    ("DAY(v)", calendar(lambda t: t.day)),
    ("DOW(v)", calendar(lambda t: (t.weekday() + 1) % 7)),
    ("HOUR(v)", calendar(lambda t: t.hour)),
    ("MINUTE(v)", calendar(lambda t: t.minute)),
    ("SECOND(v)", calendar(lambda t: t.second)),
    ("DATE_TRUNC('month', v)",
     lambda v: as_time(v).strftime("%Y-%m-01T00:00:00+00:00") if as_time(v) else None),
    ("JSON_ARRAY_LENGTH(v)", lambda v: len(v) if isinstance(v, list) else None),
]


def make(db):
    for kind, value in VALUES.items():
        row = {"_collection": "r", "kind": kind}
        if kind != "missing":
            row["v"] = value
        db.put(f"r/{kind}", json.dumps(row))


@pytest.fixture(scope="module")
def db():
    d = velkora.DB()
    make(d)
    return d


def column(db, item, where="kind = 'missing'"):
    rows = db.query(f"SELECT {item} FROM r WHERE {where}")
    assert len(rows) == 1
    values = list(json.loads(rows[0].payload).values())
    assert len(values) == 1
    return values[0]


def test_items_on_every_kind_of_member(db):
    for item, model in MODEL:
        for kind, value in VALUES.items():
            assert column(db, item, f"kind = '{kind}'") == model(value), (item, kind)
    # AGE_DAYS reads numbers too: a missing member is as null, whatever it is.
    for item in ("AGE_DAYS(v)", "AGE_HOURS(v)"):
        assert column(db, item) is None
        assert column(db, item) == column(db, item, "kind = 'null'")


def test_a_quoted_literal_is_its_text_in_every_row(db):
    cases = [
        ("UPPER('v')", "V"),
        ("LENGTH('kind')", 4),
        ("CONCAT('v', '!')", "v!"),
        ("SUBSTRING('kind', 2, 2)", "in"),
        ("YEAR('2021-03-04T05:06:07Z')", 2021),
        ("YEAR('v')", 0),
        ("DATE_TRUNC('year', '2021-03-04T05:06:07Z')", "2021-01-01T00:00:00+00:00"),
    ]
    for item, want in cases:
        for kind in VALUES:
            assert column(db, item, f"kind = '{kind}'") == want, (item, kind)
    # A column is named as the member name would name it.
    assert json.loads(db.query("SELECT UPPER('v') FROM r WHERE kind = 'int'")[0].payload) == {"__FUNC__UPPER__v": "V"}


# WHERE tests on computed fields, and the rows the model picks.
WHERES = [
    ("YEAR(v) = 0", lambda v: calendar(lambda t: t.year)(v) == 0),
    ("YEAR(v) IS NULL", lambda v: calendar(lambda t: t.year)(v) is None),
    ("YEAR(v) != 1993", lambda v: calendar(lambda t: t.year)(v) != 1993),
    ("MONTH(v) < 6", lambda v: isinstance(calendar(lambda t: t.month)(v), int) and calendar(lambda t: t.month)(v) < 6),
    ("DATE_TRUNC('day', v) IS NOT NULL", lambda v: as_time(v) is not None),
    ("YEAR('1993-01-01T00:00:00Z') = 1993", lambda v: True),
]


@pytest.mark.parametrize("where, model", WHERES, ids=[w for w, _ in WHERES])
def test_where_selects_update_and_replay_alike(tmp_path, where, model):
    want = sorted(f"r/{kind}" for kind, value in VALUES.items() if model(value))
    path = tmp_path / "db"
    with velkora.DB(path) as db:
        make(db)
        assert sorted(h.slug for h in db.query(f"SELECT _key FROM r WHERE {where}")) == want
        db.execute("SET WAL_MODE = logical")
        assert db.execute(f"UPDATE r SET hit = true WHERE {where}") == len(want)
        assert sorted(h.slug for h in db.query("SELECT _key FROM r WHERE hit = true")) == want
    with velkora.DB(path) as db:
        assert sorted(h.slug for h in db.query("SELECT _key FROM r WHERE hit = true")) == want
