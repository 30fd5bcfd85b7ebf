"""Spatial conditions and projections through DB.query, checked against
shapely where the two agree, and the spatial grid of a directory database
against the full scan of an in-memory one."""
import json
import math
import random

import pytest

from velkora import DB

shapely = pytest.importorskip("shapely")
from shapely.geometry import LineString, MultiLineString, MultiPoint, MultiPolygon, Point, Polygon  # noqa: E402


def rand_convex(rng, cx, cy, r, n):
    """A convex ring (lon, lat) around (cx, cy), closed."""
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    ring = [(cx + r * math.cos(a), cy + r * math.sin(a)) for a in angles]
    return ring + [ring[0]]


def rand_geometry(rng, kind):
    cx, cy = rng.uniform(-20, 20), rng.uniform(-20, 20)
    if kind == "Point":
        return Point(cx, cy)
    if kind == "LineString":
        return LineString([(cx + rng.uniform(-6, 6), cy + rng.uniform(-6, 6)) for _ in range(rng.randint(2, 5))])
    if kind == "MultiPoint":
        return MultiPoint([(cx + rng.uniform(-6, 6), cy + rng.uniform(-6, 6)) for _ in range(rng.randint(2, 5))])
    if kind == "Polygon":
        return Polygon(rand_convex(rng, cx, cy, rng.uniform(1, 8), rng.randint(3, 7)))
    if kind == "MultiLineString":
        return MultiLineString([rand_geometry(rng, "LineString") for _ in range(rng.randint(2, 3))])
    # Parts far apart, so that they do not overlap.
    return MultiPolygon([Polygon(rand_convex(rng, cx + 30 * i, cy, rng.uniform(1, 6), rng.randint(3, 6)))
                         for i in range(2)])


KINDS = ["Point", "LineString", "MultiPoint", "Polygon", "MultiLineString", "MultiPolygon"]


def polygon_sql(ring):
    return "POLYGON((" + ", ".join(f"{x!r} {y!r}" for x, y in ring) + "))"


def keys(rows):
    return sorted(h.slug for h in rows)


@pytest.fixture(scope="module")
def shapes():
    rng = random.Random(2024)
    return {f"g/{kind}{i}": rand_geometry(rng, kind) for kind in KINDS for i in range(25)}


@pytest.fixture(scope="module")
def db(shapes):
    d = DB()
    for key, g in shapes.items():
        d.put(key, json.dumps({"_collection": "g", "geom": g.__geo_interface__}))
    yield d
    d.close()


def test_predicates_agree_with_shapely(db, shapes):
    # Convex query polygons and random coordinates: no touching boundaries,
    # where the even-odd rule and shapely's boundary rules part ways. The
    # geometries have no holes, which the predicates ignore.
    rng = random.Random(7)
    matched = 0
    for _ in range(30):
        q = Polygon(rand_convex(rng, rng.uniform(-20, 20), rng.uniform(-20, 20), rng.uniform(2, 15),
                                rng.randint(3, 8)))
        ring = list(q.exterior.coords)
        cases = [
            ("ST_INTERSECTS", lambda g: g.intersects(q)),
            ("ST_WITHIN", lambda g: g.within(q)),
            ("ST_CONTAINS", lambda g: g.geom_type.endswith("Polygon") and g.contains(q)),
        ]
        for fn, oracle in cases:
            got = keys(db.query(f"SELECT * FROM g WHERE {fn}(geom, {polygon_sql(ring)})"))
            want = sorted(k for k, g in shapes.items() if oracle(g))
            assert got == want, (fn, ring)
            matched += len(want)
    for _ in range(60):
        x, y = rng.uniform(-25, 25), rng.uniform(-25, 25)
        got = keys(db.query(f"SELECT * FROM g WHERE ST_CONTAINS(geom, POINT({x!r} {y!r}))"))
        want = sorted(k for k, g in shapes.items() if g.geom_type.endswith("Polygon") and g.contains(Point(x, y)))
        assert got == want
        matched += len(want)
    assert matched > 300


def test_measures_agree_with_shapely(db, shapes):
    # Distance to a geometry: the nearest vertex, in degrees times 111 km.
    rows = db.query("SELECT _key, ST_DISTANCE_KM(geom, POINT(3.5 -2.25)) AS d FROM g")
    for h in rows:
        g = shapes[h.slug]
        if g.geom_type == "Point":
            continue
        vertices = MultiPoint(_vertices(g))
        assert json.loads(h.payload)["d"] == pytest.approx(vertices.distance(Point(3.5, -2.25)) * 111, rel=1e-12)
    # Area: planar square degrees scaled by 111 km and the mean latitude.
    for key, g in shapes.items():
        if not g.geom_type.endswith("Polygon"):
            continue
        pts = _vertices(g)
        mean_lat = sum(p[1] for p in pts) / len(pts)
        area = g.area * 111 * 111 * math.cos(math.radians(mean_lat))
        name = key.split("/")[1]
        over = keys(db.query(f"SELECT * FROM g WHERE _key = '{name}' AND ST_AREA(geom, {area * 0.999999!r})"))
        under = keys(db.query(f"SELECT * FROM g WHERE _key = '{name}' AND ST_AREA(geom, {area * 1.000001!r})"))
        assert (over, under) == ([key], []), key


def _vertices(g):
    if hasattr(g, "geoms"):
        return [p for part in g.geoms for p in _vertices(part)]
    if g.geom_type == "Polygon":
        return list(g.exterior.coords) + [p for r in g.interiors for p in r.coords]
    return list(g.coords)


def test_centroid_and_geojson_projections(db):
    d = DB()
    d.put("c/a", json.dumps({"_collection": "c", "name": "x",
                             "loc": {"type": "Polygon", "coordinates": [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]]]}}))
    d.put("c/b", json.dumps({"_collection": "c", "name": "no geometry"}))
    rows = d.query("SELECT ST_CENTROID(loc), ST_ASGEOJSON(loc) FROM c ORDER BY name DESC")
    assert [json.loads(h.payload) for h in rows] == [
        {"__ST_Centroid__loc": {"coordinates": [0.8, 0.8], "type": "Point"},
         "loc": '{"coordinates":[[[0,0],[2,0],[2,2],[0,2],[0,0]]],"type":"Polygon"}'},
        {},
    ]


def fill_world(d, rng, n):
    """Points crowding the antimeridian and the poles, and a few areas."""
    for i in range(n):
        lat, lon = rng.uniform(-90, 90), rng.uniform(-180, 180)
        if i % 3 == 0:
            lon = rng.choice([-1, 1]) * rng.uniform(178, 180)
        elif i % 3 == 1:
            lat = rng.choice([-1, 1]) * rng.uniform(87, 90)
        geom = {"type": "Point", "coordinates": [lon, lat]}
        if i % 50 == 0:
            ring = [[lon, lat], [lon + 1, lat], [lon + 1, lat + 1], [lon, lat + 1], [lon, lat]]
            geom = {"type": "Polygon", "coordinates": [[[x, max(-90, min(90, y))] for x, y in ring]]}
        d.put(f"w/{i}", json.dumps({"_collection": "w", "geom": geom}))


def spatial_queries(rng):
    out = []
    for i in range(60):
        lat, lon = rng.uniform(-90, 90), rng.uniform(-180, 180)
        if i % 3 == 0:
            lon = rng.choice([-179.95, 179.95])
        elif i % 3 == 1:
            lat = rng.choice([-89.2, 89.2])
        km = [0.5, 30, 200, 1500][i % 4]
        out.append(f"SELECT * FROM w WHERE ST_DWITHIN(geom, POINT({lon!r} {lat!r}), {km})")
        out.append(f"SELECT * FROM w WHERE ST_CONTAINS(geom, POINT({lon + 0.3!r} {lat + 0.2!r}))")
        ring = [(lon - 3, lat - 2), (lon + 3, lat - 2), (lon + 3, lat + 2), (lon - 3, lat + 2)]
        for fn in ("ST_WITHIN", "ST_INTERSECTS"):
            out.append(f"SELECT * FROM w WHERE {fn}(geom, {polygon_sql(ring)})")
    return out


def test_grid_answers_equal_a_full_scan(tmp_path):
    # A directory database builds its grid when it opens; an in-memory one
    # has none and tests every node.
    rng = random.Random(11)
    path = str(tmp_path / "w")
    with DB(path) as d:
        fill_world(d, random.Random(5), 800)
    scan = DB()
    fill_world(scan, random.Random(5), 800)
    grid = DB(path)
    queries = spatial_queries(rng)
    hits = 0
    for sql in queries:
        want = keys(scan.query(sql))
        hits += len(want)
        assert keys(grid.query(sql)) == want, sql
    assert hits > 100
    # Writes after opening keep the grid current: moves, removals, newcomers.
    for i in range(0, 800, 7):
        grid.remove(f"w/{i}")
        scan.remove(f"w/{i}")
    state = random.Random(13)
    for i in range(1, 800, 5):
        lat, lon = state.uniform(-90, 90), state.choice([-179.99, 179.99, state.uniform(-180, 180)])
        doc = json.dumps({"_collection": "w", "geom": {"type": "Point", "coordinates": [lon, lat]}})
        grid.put(f"w/{i}", doc)
        scan.put(f"w/{i}", doc)
    for sql in queries:
        assert keys(grid.query(sql)) == keys(scan.query(sql)), sql
    grid.close()
    # Reopened, the grid is built again from the replayed writes.
    with DB(path) as again:
        for sql in queries[:40]:
            assert keys(again.query(sql)) == keys(scan.query(sql)), sql
