"""ST_DWITHIN answered with keys, a count or a LIMIT, against shapely's
STRtree, side by side, at two sizes.

Points lie uniformly in a 10 x 10 degree square (about 0.9 points per km2
at 1,000,000), so a query within 5 / 20 / 50 km finds tens to thousands of
rows. velkora holds them in an in-memory collection with a spatial index and
answers through DB.query:
  keys    SELECT _key FROM pts WHERE ST_DWITHIN(loc, POINT(lon lat), km)
  count   SELECT COUNT(*) AS c FROM pts WHERE ST_DWITHIN(...)
  limit   SELECT _key FROM pts WHERE ST_DWITHIN(...) LIMIT 1
shapely answers each with the same result from an STRtree of the points:
the tree's candidates in the box holding the circle, then the haversine
distance in numpy (its rows, their number, the first of them). Per shape,
both run query by query in turn, best of --repeat; ratio = shapely time /
velkora time (> 1: velkora faster).

    pip install -r bench/requirements-geo.txt
    python bench/bench_geo_keys.py [--sizes 200000 1000000] [--queries 300] [--km 5 20 50] [--repeat 3]
                                   [--velkora-only]

--velkora-only leaves shapely out: velkora's times alone.
"""
import argparse
import random
import time

import numpy as np

import peers
import velkora
from bench_geo import haversine_filter, search_box

PEERS = {"shapely": "requirements-geo.txt"}


def load_velkora(lons, lats):
    db = velkora.DB()
    db.execute("CREATE INDEX ON pts USING spatial (loc)")
    n = len(lons)
    for start in range(0, n, 5000):
        rows = ", ".join(
            f"('{i}', ST_GeomFromGeoJSON('{{\"type\": \"Point\", \"coordinates\": [{float(lons[i])!r}, {float(lats[i])!r}]}}'))"
            for i in range(start, min(start + 5000, n)))
        db.execute("INSERT INTO pts (_key, loc) VALUES " + rows)
    return db


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[200_000, 1_000_000])
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--km", type=float, nargs="+", default=[5.0, 20.0, 50.0])
    ap.add_argument("--repeat", type=int, default=3)
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_shapely = peers.wanted(PEERS, args.velkora_only)
    if with_shapely:
        import shapely

    for size in args.sizes:
        rng = np.random.default_rng(42)
        lons = rng.uniform(0, 10, size)
        lats = rng.uniform(45, 55, size)
        db = load_velkora(lons, lats)
        tree = shapely.STRtree(shapely.points(lons, lats)) if with_shapely else None
        qrng = random.Random(7)
        centres = [(qrng.uniform(0.5, 9.5), qrng.uniform(45.5, 54.5)) for _ in range(args.queries)]
        print(f"-- {size:,} points, {len(centres)} queries, best of {args.repeat}")
        for km in args.km:
            boxes = [shapely.box(*search_box(x, y, km)) for x, y in centres] if with_shapely else []
            where = [f"ST_DWITHIN(loc, POINT({x!r} {y!r}), {km})" for x, y in centres]
            shapes = {
                "keys": ([f"SELECT _key FROM pts WHERE {w}" for w in where],
                         lambda b, c: haversine_filter(tree.query(b), lons, lats, c[0], c[1], km)),
                "count": ([f"SELECT COUNT(*) AS c FROM pts WHERE {w}" for w in where],
                          lambda b, c: len(haversine_filter(tree.query(b), lons, lats, c[0], c[1], km))),
                "limit": ([f"SELECT _key FROM pts WHERE {w} LIMIT 1" for w in where],
                          lambda b, c: haversine_filter(tree.query(b), lons, lats, c[0], c[1], km)[:1]),
            }
            hits = sum(len(db.query(s)) for s in shapes["keys"][0]) / len(centres)
            for name, (sqls, peer) in shapes.items():
                v_best = s_best = float("inf")
                for _ in range(args.repeat):
                    t = time.perf_counter()
                    for s in sqls:
                        db.query(s)
                    v_best = min(v_best, time.perf_counter() - t)
                    if with_shapely:
                        t = time.perf_counter()
                        for b, c in zip(boxes, centres):
                            peer(b, c)
                        s_best = min(s_best, time.perf_counter() - t)
                n = len(centres)
                theirs = (f"  shapely {s_best / n * 1e6:8.1f} us  ratio {s_best / v_best:5.2f} (goal >= 1)"
                          if with_shapely else "")
                print(f"  {km:>4g} km {name:<6} ({hits:7.1f} rows)  velkora {v_best / n * 1e6:8.1f} us{theirs}")
        db.close()


if __name__ == "__main__":
    main()
