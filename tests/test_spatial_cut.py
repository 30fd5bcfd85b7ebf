"""ST_DWITHIN answered from the grid alone: keys, counts and a LIMIT give what
the whole answer and an independent haversine scan give, with the grid built
before or after the data, live, compacted and reopened."""
import json
import math
import random

import pytest

from velkora import DB


def haversine_km(lat1, lon1, lat2, lon2):
    p1, p2 = lat1 * 0.017453292519943295, lat2 * 0.017453292519943295
    dp = p2 - p1
    dl = (lon2 - lon1) * 0.017453292519943295
    a = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * 6371.0 * math.asin(math.sqrt(a))


def point(lon, lat):
    return json.dumps({"type": "Point", "coordinates": [lon, lat]})


def fill(db, rng, n):
    """Points in `pts` (written by INSERT and by put), a few in `other`, and
    rows of `odd` whose `_key` is not their key's. Returns the model:
    collection -> {key: (lat, lon, _key)}."""
    model = {"pts": {}, "other": {}, "odd": {}}
    for start in range(0, n, 700):
        rows = []
        for i in range(start, min(start + 700, n)):
            lon, lat = rng.uniform(0, 4), rng.uniform(45, 49)
            rows.append(f"('p{i}', ST_GeomFromGeoJSON('{point(lon, lat)}'))")
            model["pts"][f"pts/p{i}"] = (lat, lon, f"p{i}")
        db.execute("INSERT INTO pts (_key, loc) VALUES " + ", ".join(rows))
    for i in range(150):
        lon, lat = rng.uniform(0, 4), rng.uniform(45, 49)
        db.put(f"pts/q{i}", json.dumps({"_collection": "pts", "loc": json.loads(point(lon, lat))}))
        model["pts"][f"pts/q{i}"] = (lat, lon, f"q{i}")
        db.put(f"other/o{i}", json.dumps({"_collection": "other", "loc": json.loads(point(lon, lat))}))
        model["other"][f"other/o{i}"] = (lat, lon, f"o{i}")
        db.put(f"odd/d{i}", json.dumps({"_collection": "odd", "_key": f"x{i}", "loc": json.loads(point(lon, lat))}))
        model["odd"][f"odd/d{i}"] = (lat, lon, f"x{i}")
    # Some rows leave, some move.
    for i in range(0, 300, 7):
        db.execute(f"DELETE FROM pts WHERE _key = 'p{i}'")
        del model["pts"][f"pts/p{i}"]
    return model


def check(db, model, rng):
    for _ in range(12):
        lon, lat = rng.uniform(0, 4), rng.uniform(45, 49)
        for km in (2.0, 15.0, 60.0):
            cond = f"ST_DWITHIN(loc, POINT({lon!r} {lat!r}), {km})"
            for coll, rows in model.items():
                want = {k for k, (a, b, _) in rows.items() if haversine_km(lat, lon, a, b) <= km}
                hits = db.query(f"SELECT _key FROM {coll} WHERE {cond}")
                keys = [h.slug for h in hits]
                assert set(keys) == want and len(keys) == len(want), (coll, km)
                assert [json.loads(h.payload)["_key"] for h in hits] == [rows[k][2] for k in keys]
                count = db.query(f"SELECT COUNT(*) AS c FROM {coll} WHERE {cond}")
                assert json.loads(count[0].payload)["c"] == len(want)
                # A page comes in no defined order (the walk ends once it
                # has enough rows), the same for each OFFSET of one state.
                for limit, offset in ((1, 0), (5, 0), (4, 3), (100000, 0)):
                    page = [h.slug for h in db.query(f"SELECT _key FROM {coll} WHERE {cond} LIMIT {limit} OFFSET {offset}")]
                    head = [h.slug for h in db.query(f"SELECT _key FROM {coll} WHERE {cond} LIMIT {limit + offset}")]
                    assert page == head[offset:] and set(page) <= want, (coll, km, limit)
                    assert len(set(page)) == len(page) == min(limit, max(0, len(want) - offset)), (coll, km, limit)


@pytest.mark.parametrize("grid_first", [True, False])
def test_grid_answers_match_a_haversine_scan(tmp_path, grid_first):
    rng = random.Random(11 if grid_first else 12)
    db = DB(str(tmp_path / "db"))
    if grid_first:
        db.execute("CREATE INDEX ON pts USING spatial (loc)")
    model = fill(db, rng, 3000)
    if not grid_first:
        db.execute("CREATE INDEX ON pts USING spatial (loc)")
    check(db, model, rng)
    db.compact()
    check(db, model, rng)
    db.close()
    db = DB(str(tmp_path / "db"))
    check(db, model, rng)


def test_renamed_collection_keeps_its_rows_in_the_grid():
    db = DB()
    db.execute("CREATE INDEX ON pts USING spatial (loc)")
    rows = ", ".join(f"('p{i}', ST_GeomFromGeoJSON('{point(1 + i / 1000, 46)}'))" for i in range(1500))
    db.execute("INSERT INTO pts (_key, loc) VALUES " + rows)
    db.execute("CREATE TABLE pts (loc GEO)")
    db.execute("ALTER TABLE pts RENAME TO places")
    cond = "ST_DWITHIN(loc, POINT(1.5 46), 10)"
    assert db.query(f"SELECT COUNT(*) AS c FROM pts WHERE {cond}")[0].payload == '{"c":0}'
    want = {f"pts/p{i}" for i in range(1500) if haversine_km(46, 1.5, 46, 1 + i / 1000) <= 10}
    got = db.query(f"SELECT _key FROM places WHERE {cond}")
    assert {h.slug for h in got} == want and len(got) == len(want)
    page = [h.slug for h in db.query(f"SELECT _key FROM places WHERE {cond} LIMIT 3")]
    assert len(set(page)) == len(page) == 3 and set(page) <= want
