"""ORDER BY a score expression against the same expression as a select item:
the rows must come in the order of the scores the select item gives."""
import json
import math
import random

import pytest

from velkora import DB


def fill(db, rng, n):
    """Points, a few other geometries, rows without a location and a numeric weight."""
    for i in rng.sample(range(n), n):
        doc = {"_collection": "c", "w": rng.randint(0, 5)}
        kind = rng.random()
        if kind < 0.7:
            doc["loc"] = {"type": "Point", "coordinates": [rng.uniform(-30, 30), rng.uniform(-30, 30)]}
        elif kind < 0.85:
            doc["loc"] = {"type": "LineString",
                          "coordinates": [[rng.uniform(-30, 30), rng.uniform(-30, 30)] for _ in range(3)]}
        if rng.random() < 0.3:
            doc["pad"] = "x" * rng.randint(1000, 40000)  # long payloads: the member may sit far from the ends
        db.put(f"c/k{i}", json.dumps(doc))


@pytest.fixture(params=["memory", "compacted"])
def db(request, tmp_path):
    rng = random.Random(36)
    if request.param == "memory":
        d = DB()
        fill(d, rng, 150)
    else:
        d = DB(str(tmp_path / "d"))
        fill(d, rng, 150)
        d.compact()
        d.close()
        d = DB(str(tmp_path / "d"))
    yield d
    d.close()


SCORES = [
    "ST_DISTANCE_KM(loc, POINT(3.5 -2.25))",
    "ST_DISTANCE_KM(loc, POINT(-20 10)) * 2 - w",
    "ST_DISTANCE_KM(loc, POINT(0 0)) + w * 1000",
]


@pytest.mark.parametrize("score", SCORES)
@pytest.mark.parametrize("direction", ["ASC", "DESC"])
@pytest.mark.parametrize("page", ["", " LIMIT 7", " LIMIT 5 OFFSET 3"])
def test_order_by_score_follows_the_select_items_scores(db, score, direction, page):
    items = [(h.slug, json.loads(h.payload)["s"]) for h in db.query(f"SELECT _key, {score} AS s FROM c")]
    assert len(items) == 150 and len({s for _, s in items}) > 100
    # Stable: equal scores keep the unordered query's order. A score that is
    # not finite (a missing location doubled) is shown as null.
    want = sorted(items, key=lambda kv: math.inf if kv[1] is None else kv[1], reverse=direction == "DESC")
    if page:
        words = page.split()
        limit = int(words[1])
        offset = int(words[3]) if len(words) > 2 else 0
        want = want[offset:offset + limit]
    got = [(h.slug, json.loads(h.payload)["s"])
           for h in db.query(f"SELECT _key, {score} AS s FROM c ORDER BY {score} {direction}{page}")]
    assert got == want
