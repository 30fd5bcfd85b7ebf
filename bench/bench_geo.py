"""ST_DWITHIN over 1,000,000 points against shapely's STRtree, side by side.

velkora answers through the spatial grid of a directory database (built when
it opens) and the exact haversine distance of each candidate's centroid, and
returns the rows. shapely is timed two ways on an STRtree of the same points:
  dwithin     predicate "dwithin" at km / 111 degrees (planar, so it finds
              fewer points away from the equator; indexes only)
  haversine   the same answer as velkora: the tree's candidates in the box
              that holds the circle, then the haversine distance in numpy

--velkora-only leaves shapely out.

    python bench/bench_geo.py [--n 1000000] [--queries 2000] [--km 1 10 100] [--velkora-only]
"""
import argparse
import json
import math
import os
import random
import shutil
import tempfile
import time

import numpy as np

import peers
import velkora

PEERS = {"shapely": "requirements-geo.txt"}


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def search_box(lon, lat, km):
    """(min lon, min lat, max lon, max lat) holding every point within km
    (no wrapping: the centres stay away from the antimeridian and poles)."""
    r = km / 111.0
    dlon = math.degrees(math.asin(min(1.0, math.sin(math.radians(r)) / math.cos(math.radians(lat)))))
    return lon - dlon, lat - r, lon + dlon, lat + r


def haversine_filter(idx, lons, lats, lon, lat, km):
    p1, p2 = math.radians(lat), np.radians(lats[idx])
    h = (np.sin((p2 - p1) / 2) ** 2
         + math.cos(p1) * np.cos(p2) * np.sin((np.radians(lons[idx]) - math.radians(lon)) / 2) ** 2)
    return idx[2 * np.arcsin(np.sqrt(np.clip(h, 0, 1))) * 6371.0 <= km]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--km", type=float, nargs="+", default=[5.0, 10.0, 100.0])
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_shapely = peers.wanted(PEERS, args.velkora_only)

    rng = np.random.default_rng(42)
    lons = rng.uniform(-180, 180, args.n)
    lats = rng.uniform(-90, 90, args.n)
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    path = tempfile.mkdtemp(prefix="velkora-geo-", dir=base)
    try:
        db = velkora.DB(path)
        t_put, _ = timed(lambda: [db.put(f"pts/{i}", json.dumps(
            {"_collection": "pts", "loc": {"type": "Point", "coordinates": [float(x), float(y)]}}))
            for i, (x, y) in enumerate(zip(lons, lats))])
        db.close()
        t_open, db = timed(lambda: velkora.DB(path))
        line = f"-- {args.n:,} points: velkora put {t_put:.1f} s, reopen with grid build {t_open:.2f} s"
        if with_shapely:
            import shapely

            geoms = shapely.points(lons, lats)
            t_tree, tree = timed(lambda: shapely.STRtree(geoms))
            line += f"; shapely STRtree build {t_tree:.2f} s"
        print(line)

        qrng = random.Random(7)
        centres = [(qrng.uniform(-170, 170), qrng.uniform(-80, 80)) for _ in range(args.queries)]
        for km in args.km:
            sqls = [f"SELECT * FROM pts WHERE ST_DWITHIN(loc, POINT({x!r} {y!r}), {km})" for x, y in centres]
            t_v, n_v = timed(lambda: sum(len(db.query(s)) for s in sqls))
            if not with_shapely:
                print(f"ST_DWITHIN {km:>5g} km  velkora {t_v / len(centres) * 1e6:7.1f} us/query ({n_v} rows)")
                continue
            pts = [shapely.Point(x, y) for x, y in centres]
            deg = km / 111.0
            boxes = [shapely.box(*search_box(x, y, km)) for x, y in centres]
            t_d, n_d = timed(lambda: sum(len(tree.query(p, predicate="dwithin", distance=deg)) for p in pts))
            t_h, n_h = timed(lambda: sum(len(haversine_filter(tree.query(b), lons, lats, x, y, km))
                                         for b, (x, y) in zip(boxes, centres)))
            per = [t / len(centres) * 1e6 for t in (t_v, t_d, t_h)]
            print(f"ST_DWITHIN {km:>5g} km  velkora {per[0]:7.1f} us/query ({n_v} rows)  |  shapely dwithin "
                  f"{per[1]:7.1f} us ({n_d}), ratio {per[1] / per[0]:5.2f}  |  shapely haversine {per[2]:7.1f} us "
                  f"({n_h}), ratio {per[2] / per[0]:5.2f}   (ratio > 1: velkora faster; goal >= 1)")
        db.close()
    finally:
        shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()
