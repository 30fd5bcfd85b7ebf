"""ST_DWITHIN through the spatial grid answers as the scan of every node:
rows in the same order with the same payloads, counts, pages and orders,
in memory and in a directory (live, compacted, reopened), after writes that
move rows, take many out (so the member lists are squeezed) and put them
back."""
import json
import math
import random

import pytest

from velkora import DB


def geo(lon, lat):
    return json.dumps({"type": "Point", "coordinates": [lon, lat]})


def random_place(rng):
    """Mostly in a small square (cells of the grid fill up), some on cell
    edges, some at the poles and the antimeridian."""
    r = rng.random()
    if r < 0.1:
        return round(rng.uniform(0, 4), 1), round(rng.uniform(45, 49), 2)
    if r < 0.15:
        return rng.choice([-1, 1]) * rng.uniform(179.5, 180), rng.uniform(-60, 60)
    if r < 0.2:
        return rng.uniform(-180, 180), rng.choice([-1, 1]) * rng.uniform(88, 90)
    return rng.uniform(0, 4), rng.uniform(45, 49)


class Routes:
    """The same writes to every database."""

    def __init__(self, dbs):
        self.dbs = dbs

    def execute(self, sql):
        for db in self.dbs:
            db.execute(sql)

    def put(self, key, doc):
        for db in self.dbs:
            db.put(key, doc)


def write(routes, rng, n):
    keys = []
    for start in range(0, n, 500):
        rows = []
        for i in range(start, min(start + 500, n)):
            lon, lat = random_place(rng)
            rows.append(f"('p{i}', ST_GeomFromGeoJSON('{geo(lon, lat)}'), {i % 7})")
            keys.append(f"p{i}")
        routes.execute("INSERT INTO pts (_key, loc, grp) VALUES " + ", ".join(rows))
    for i in range(200):
        lon, lat = random_place(rng)
        place = json.loads(geo(lon, lat))
        routes.put(f"pts/q{i}", json.dumps({"_collection": "pts", "loc": place, "grp": i % 7}))
        routes.put(f"other/o{i}", json.dumps({"_collection": "other", "loc": place}))
        routes.put(f"odd/d{i}", json.dumps({"_collection": "odd", "_key": f"x{i}", "loc": place}))
        if i % 25 == 0:
            # A row of pts whose `_key` is not its key's: read from the payload.
            routes.put(f"pts/z{i}", json.dumps({"_collection": "pts", "_key": f"z{i}!", "loc": place}))
    # Most rows leave (the member list is squeezed), some move, some return.
    gone = rng.sample(keys, len(keys) * 2 // 3)
    for k in gone:
        routes.execute(f"DELETE FROM pts WHERE _key = '{k}'")
    for k in rng.sample(keys, 300):
        lon, lat = random_place(rng)
        routes.put(f"pts/{k}", json.dumps({"_collection": "pts", "loc": json.loads(geo(lon, lat)), "grp": 1}))


def queries(rng):
    out = []
    for i in range(24):
        lon, lat = random_place(rng) if i % 2 else (rng.uniform(0, 4), rng.uniform(45, 49))
        km = [0.3, 8, 40, 120, 900, 3000][i % 6]
        cond = f"ST_DWITHIN(loc, POINT({lon!r} {lat!r}), {km})"
        coll = ["pts", "pts", "other", "odd"][i % 4]
        out += [
            f"SELECT _key FROM {coll} WHERE {cond}",
            f"SELECT * FROM {coll} WHERE {cond}",
            f"SELECT COUNT(*) AS c FROM {coll} WHERE {cond}",
            f"SELECT COUNT(*) AS c, COUNT(*) AS d FROM {coll} WHERE {cond} AND grp = 1",
            f"SELECT _key FROM {coll} WHERE {cond} LIMIT 1",
            f"SELECT _key FROM {coll} WHERE {cond} LIMIT 7 OFFSET 3",
            f"SELECT _key FROM {coll} WHERE {cond} ORDER BY _key DESC LIMIT 5",
            f"SELECT _key, grp FROM {coll} WHERE {cond} AND grp > 2 LIMIT 4",
            f"SELECT grp, COUNT(*) AS c FROM {coll} WHERE {cond} GROUP BY grp",
        ]
    return out


def answer(db, sql):
    """The rows, without the write times (each database has its own)."""
    rows = []
    for h in db.query(sql):
        payload = json.loads(h.payload)
        if isinstance(payload, dict):
            payload.pop("_created_unix", None)
            payload.pop("_updated_unix", None)
        rows.append((h.slug, payload))
    return rows


def unordered_page(sql):
    """A LIMIT over rows in no defined order: any rows of the whole answer,
    as many as the page holds."""
    return " LIMIT " in sql and "ORDER BY" not in sql


def expected(scan, sql):
    rows = answer(scan, sql)
    if unordered_page(sql):
        return ("page", answer(scan, sql.split(" LIMIT ")[0]), len(rows))
    return rows


def check(db, stage, sqls, want):
    for sql, rows in zip(sqls, want):
        got = answer(db, sql)
        if isinstance(rows, tuple):
            _, whole, size = rows
            assert len(got) == size and all(r in whole for r in got), (stage, sql)
            assert len({json.dumps(r, sort_keys=True) for r in got}) == size, (stage, sql)
        else:
            assert got == rows, (stage, sql)


def check_stages(mem, disk, path, sqls, want):
    """The answers in memory and in the directory live, compacted and
    reopened; returns the reopened database."""
    check(mem, "memory", sqls, want)
    check(disk, "directory", sqls, want)
    disk.compact()
    check(disk, "compacted", sqls, want)
    disk.close()
    disk = DB(path)
    check(disk, "reopened", sqls, want)
    return disk


@pytest.mark.parametrize("seed", [3, 4])
def test_grid_answers_as_the_scan(tmp_path, seed):
    rng = random.Random(seed)
    scan = DB()
    mem = DB()
    mem.execute("CREATE INDEX ON pts USING spatial (loc)")
    path = str(tmp_path / "db")
    disk = DB(path)
    if seed % 2:
        disk.execute("CREATE INDEX ON pts USING spatial (loc)")
    write(Routes([scan, mem, disk]), rng, 2000)
    if not seed % 2:
        disk.execute("CREATE INDEX ON pts USING spatial (loc)")
    sqls = queries(rng)
    want = [expected(scan, sql) for sql in sqls]
    assert sum(len(w) for w in want if isinstance(w, list)) > 1000

    disk = check_stages(mem, disk, path, sqls, want)
    # Writes after opening: rows move and leave again.
    more = Routes([scan, mem, disk])
    for i in range(0, 200, 3):
        more.execute(f"DELETE FROM pts WHERE _key = 'q{i}'")
    for i in range(1, 2000, 11):
        lon, lat = random_place(rng)
        more.put(f"pts/p{i}", json.dumps({"_collection": "pts", "loc": json.loads(geo(lon, lat)), "grp": 2}))
    want = [expected(scan, sql) for sql in sqls]
    check(mem, "memory, later", sqls, want)
    check(disk, "reopened, later", sqls, want)
    disk.close()


def haversine_km(lon1, lat1, lon2, lat2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    h = (math.sin((p2 - p1) / 2) ** 2
         + math.cos(p1) * math.cos(p2) * math.sin((math.radians(lon2) - math.radians(lon1)) / 2) ** 2)
    return 2 * math.asin(math.sqrt(min(max(h, 0.0), 1.0))) * 6371.0


def random_shape(rng):
    """A point, a line, a small or a huge polygon about a random place;
    positions kept on the globe."""
    lon, lat = random_place(rng)

    def at(dlon, dlat):
        return [max(-180.0, min(180.0, lon + dlon)), max(-90.0, min(90.0, lat + dlat))]

    r = rng.random()
    if r < 0.5:
        return {"type": "Point", "coordinates": [lon, lat]}
    if r < 0.7:
        return {"type": "LineString",
                "coordinates": [at(rng.uniform(-0.4, 0.4), rng.uniform(-0.4, 0.4)) for _ in range(rng.randint(2, 4))]}
    side = rng.uniform(0.005, 0.8) if r < 0.95 else rng.uniform(20, 60)
    ring = [at(0, 0), at(side, 0), at(side, side), at(0, side), at(0, 0)]
    return {"type": "Polygon", "coordinates": [ring]}


@pytest.mark.parametrize("seed", [5, 6])
def test_mixed_shapes_answer_as_the_scan(tmp_path, seed):
    """Points, lines and polygons (some over so many cells that the grid
    keeps them apart) near the poles and the antimeridian; shapes replaced
    by shapes of another kind, rows removed; distances a hair either side of
    a stored point's."""
    rng = random.Random(seed)
    scan, mem = DB(), DB()
    mem.execute("CREATE INDEX ON shp USING spatial (loc)")
    path = str(tmp_path / "db")
    disk = DB(path)
    disk.execute("CREATE INDEX ON shp USING spatial (loc)")
    routes = Routes([scan, mem, disk])
    shapes = {}
    for start in range(0, 1500, 500):
        rows = []
        for i in range(start, start + 500):
            shapes[i] = random_shape(rng)
            rows.append(f"('s{i}', ST_GeomFromGeoJSON('{json.dumps(shapes[i])}'), {i % 5})")
        routes.execute("INSERT INTO shp (_key, loc, grp) VALUES " + ", ".join(rows))
    for i in rng.sample(range(1500), 500):
        routes.execute(f"DELETE FROM shp WHERE _key = 's{i}'")
        shapes.pop(i)
    for i in rng.sample(sorted(shapes), 300):
        shapes[i] = random_shape(rng)
        routes.put(f"shp/s{i}", json.dumps({"_collection": "shp", "loc": shapes[i], "grp": i % 5}))

    points = [s["coordinates"] for s in shapes.values() if s["type"] == "Point"]
    sqls = []
    for i in range(30):
        if i % 3 == 0:
            lon, lat = random_place(rng)
            km = rng.choice([0.5, 15, 60, 250, 301, 5000])
        else:
            # A stored point's distance from a centre close by, scaled a
            # hair either way: decided near the boundary of reach.
            plon, plat = rng.choice(points)
            lon = max(-180.0, min(180.0, plon + rng.uniform(-0.5, 0.5)))
            lat = max(-90.0, min(90.0, plat + rng.uniform(-0.5, 0.5)))
            km = haversine_km(lon, lat, plon, plat) * rng.choice([1, 1 - 1e-12, 1 + 1e-12, 1 - 3e-9, 1 + 3e-9,
                                                                 1 - 1e-6, 1 + 1e-6])
        cond = f"ST_DWITHIN(loc, POINT({lon!r} {lat!r}), {km!r})"
        sqls += [f"SELECT _key FROM shp WHERE {cond}",
                 f"SELECT COUNT(*) AS c FROM shp WHERE {cond}",
                 f"SELECT _key FROM shp WHERE {cond} LIMIT 3",
                 f"SELECT _key, grp FROM shp WHERE {cond} AND grp = 2"]
    want = [expected(scan, sql) for sql in sqls]
    assert sum(len(w) for w in want if isinstance(w, list)) > 300

    disk = check_stages(mem, disk, path, sqls, want)
    disk.close()
