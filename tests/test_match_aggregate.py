"""Grouping and aggregation of SELECT ... FROM MATCH rows, checked against a model of the paths."""
import json
import math
import random

import pytest

from velkora import DB


def rows(d, sql):
    out = []
    for h in d.query(sql):
        assert h.slug == ""
        out.append(json.loads(h.payload))
    return out


@pytest.fixture
def people():
    """p/a..p/g; knows edges a->b 1, a->c 2, a->e 5, b->c 3, b->f 6, c->d 4, c->g 7 (weight w)."""
    d = DB()
    docs = {
        "a": {"name": "a", "age": 30, "city": "x", "tags": [1, 2, "z", 3]},
        "b": {"name": "b", "age": 25, "city": "y"},
        "c": {"name": "c", "age": "40", "city": "x"},
        "d": {"name": "d", "city": None, "geom": {"type": "Point", "coordinates": [10.0, 50.0]}},
        "e": {"name": "e"},
        "f": {"name": "f", "age": 1, "city": "1"},
        "g": {"name": "g", "age": 2, "city": 1, "geom": {"type": "Point", "coordinates": [100.0, -20.0]}},
    }
    for k, doc in docs.items():
        d.put(f"p/{k}", json.dumps({"_collection": "p", **doc}))
    for src, dst, w in [("a", "b", 1), ("a", "c", 2), ("a", "e", 5), ("b", "c", 3), ("b", "f", 6), ("c", "d", 4),
                        ("c", "g", 7)]:
        d.link_meta(f"p/{src}", f"p/{dst}", "knows", json.dumps({"w": w}))
    yield d
    d.close()


@pytest.mark.parametrize("sql, want", [
    # Missing and null share a group; the text "1" and the number 1 do not.
    ("SELECT b.city AS city, COUNT(*) AS n, SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b) GROUP BY b.city",
     [{"city": "y", "n": 1, "s": 25.0}, {"city": "x", "n": 2, "s": 0.0}, {"city": None, "n": 2, "s": 0.0},
      {"city": "1", "n": 1, "s": 1.0}, {"city": 1, "n": 1, "s": 2.0}]),
    ("SELECT b.name AS b, c.city AS c, COUNT(*) AS n, AVG(b.age + c.age) AS avg "
     "FROM MATCH (a:p)-[:knows]->(b)-[:knows]->(c) GROUP BY b.name, c.city",
     [{"b": "b", "c": "x", "n": 1, "avg": 25.0}, {"b": "b", "c": "1", "n": 1, "avg": 26.0},
      {"b": "c", "c": None, "n": 2, "avg": 0.0}, {"b": "c", "c": 1, "n": 2, "avg": 2.0}]),
    # Edge attributes, grouped by the start node.
    ("SELECT a.name AS a, SUM(r.w) AS s, MIN(r.w) AS lo, MAX(r.w) AS hi, COUNT(DISTINCT r.w) AS ws "
     "FROM MATCH (a:p)-[r:knows]->(b) GROUP BY a.name",
     [{"a": "a", "s": 8.0, "lo": 1.0, "hi": 5.0, "ws": 3}, {"a": "b", "s": 9.0, "lo": 3.0, "hi": 6.0, "ws": 2},
      {"a": "c", "s": 11.0, "lo": 4.0, "hi": 7.0, "ws": 2}]),
    # Without GROUP BY one row; with nothing matched, the initial aggregates.
    ("SELECT COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS avg, MIN(b.age) AS lo, MAX(b.age) AS hi, "
     "COUNT(DISTINCT b.city) AS cities FROM MATCH (a:p)-[:knows]->(b)",
     [{"n": 7, "s": 28.0, "avg": 4.0, "lo": 0.0, "hi": 25.0, "cities": 5}]),
    ("SELECT COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS avg, MIN(b.age) AS lo, MAX(b.age) AS hi, "
     "COUNT(DISTINCT b.city) AS cities FROM MATCH (a:p)-[:likes]->(b)",
     [{"n": 0, "s": 0.0, "avg": None, "lo": None, "hi": None, "cities": 0}]),
    ("SELECT b.city, SUM(b.age) FROM MATCH (a:p)-[:likes]->(b) GROUP BY b.city", []),
    # Trails of a variable-length hop.
    ("SELECT b.name AS b, r._path_keys AS keys FROM MATCH (p/a)-[r:knows*2..2]->(b)",
     [{"b": "c", "keys": ["p/a", "p/b", "p/c"]}, {"b": "f", "keys": ["p/a", "p/b", "p/f"]},
      {"b": "d", "keys": ["p/a", "p/c", "p/d"]}, {"b": "g", "keys": ["p/a", "p/c", "p/g"]}]),
    ("SELECT PATH_SUM(a.tags) AS s, PATH_MAX(a.tags) AS m, PATH_FIRST(r._path_keys) AS first "
     "FROM MATCH (a:p {name: 'a'})-[r:knows*2..2]->(b) LIMIT 1",
     [{"s": 6.0, "m": 3.0, "first": "p/a"}]),
])
def test_groups_and_aggregates(people, sql, want):
    assert rows(people, sql) == want


@pytest.mark.parametrize("sql, want", [
    # An aggregate's LIMIT cuts its output row(s), never the paths it aggregates.
    ("SELECT COUNT(*) AS n, SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b) LIMIT 1", [{"n": 7, "s": 28.0}]),
    ("SELECT SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b) LIMIT 0", []),
    ("SELECT COUNT(*) AS n FROM MATCH (a:p {city: 'x'})-[:knows]->(b) LIMIT 2", [{"n": 5}]),
    ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) WHERE b.age >= 1 LIMIT 1", [{"n": 3}]),
    ("SELECT b.name AS b FROM MATCH (a:p)-[:knows]->(b) LIMIT 2", [{"b": "b"}, {"b": "c"}]),
    # Conditions on the start variable and on edges are evaluated on rows.
    ("SELECT b.name AS b FROM MATCH (a:p)-[:knows]->(b) WHERE a.age >= 30", [{"b": "b"}, {"b": "c"}, {"b": "e"}]),
    ("SELECT COUNT(*) AS n, SUM(b.age) AS s FROM MATCH (a:p {name: 'b'})-[:knows]->(b)", [{"n": 2, "s": 1.0}]),
    ("SELECT b.name AS b FROM MATCH (a:p)-[r:knows]->(b) WHERE r.w > 4", [{"b": "e"}, {"b": "f"}, {"b": "g"}]),
    # COUNT(DISTINCT v) counts distinct bindings of v.
    ("SELECT COUNT(DISTINCT c) AS nodes, COUNT(*) AS paths FROM MATCH (a:p)-[:knows]->(b)-[:knows]->(c)",
     [{"nodes": 4, "paths": 6}]),
    ("SELECT a.name AS a, COUNT(DISTINCT b) AS n FROM MATCH (a:p)-[:knows]->(b) GROUP BY a.name",
     [{"a": "a", "n": 3}, {"a": "b", "n": 2}, {"a": "c", "n": 2}]),
    # Function filters select paths before they are aggregated, labelled last hop or not.
    ("SELECT COUNT(*) AS n, MAX(b.age) AS m FROM MATCH (a:p)-[:knows]->(b) "
     "WHERE ST_DWITHIN(b.geom, POINT(10 50), 1)", [{"n": 1, "m": 0.0}]),
    ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) WHERE ST_DWITHIN(b.geom, POINT(10 50), 1)", [{"n": 1}]),
    ("SELECT COUNT(*) AS n, MAX(b.age) AS m FROM MATCH (a:p)-[:knows]->(b:p) "
     "WHERE ST_DWITHIN(b.geom, POINT(100 -20), 1)", [{"n": 1, "m": 2.0}]),
    ("SELECT b.city AS c, SUM(b.age) AS s FROM MATCH (a:p)-[:knows]->(b) "
     "WHERE ST_DWITHIN(b.geom, POINT(100 -20), 1) GROUP BY b.city", [{"c": 1, "s": 2.0}]),
])
def test_limits_conditions_distinct_and_filters(people, sql, want):
    assert rows(people, sql) == want


def model_graph(seed):
    rng = random.Random(seed)
    d = DB()
    docs = {}
    for i in range(30):
        doc = {"_collection": "m"}
        for field, choices in (("g", ["u", "v", 1, None, "1"]), ("x", [0, 1, 2.5, -3, "7", None])):
            if rng.random() < 0.85:
                doc[field] = rng.choice(choices)
        docs[f"m/{i}"] = doc
        d.put(f"m/{i}", json.dumps(doc))
    adj = {k: [] for k in docs}
    for _ in range(90):
        src, dst = rng.choice(list(docs)), rng.choice(list(docs))
        w = rng.randint(0, 9)
        d.link_meta(src, dst, "t", json.dumps({"w": w}))
        adj[src].append((dst, w))
    return d, docs, adj


def num(v):
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else 0.0


def group_key(v):
    return json.dumps(v, separators=(",", ":"))


# With edge attributes the rows are built; without, aggregates come from the paths.
@pytest.mark.parametrize("edges", [True, False])
@pytest.mark.parametrize("seed", range(4))
def test_aggregates_match_a_model_of_the_paths(seed, edges):
    d, docs, adj = model_graph(seed)
    paths = [(s, b, c, w1, w2) for s in docs for b, w1 in adj[s] for c, w2 in adj[b]]
    edge_items = "MAX(r.w * 2) AS hi, AVG(q.w) AS avg, " if edges else ""
    sql = (f"SELECT c.g AS g, COUNT(*) AS n, SUM(b.x + c.x) AS s, MIN(c.x) AS lo, {edge_items}"
           "COUNT(DISTINCT b.x) AS dx, COUNT(DISTINCT b) AS db "
           "FROM MATCH (a:m)-[q:t]->(b)-[r:t]->(c) GROUP BY c.g")
    groups = {}
    for s, b, c, w1, w2 in paths:
        key = group_key(docs[c].get("g"))
        g = groups.setdefault(key, {"g": docs[c].get("g"), "n": 0, "s": 0.0, "lo": math.inf, "hi": -math.inf,
                                    "w1": [], "dx": set(), "db": set()})
        g["n"] += 1
        g["s"] += num(docs[b].get("x")) + num(docs[c].get("x"))
        g["lo"] = min(g["lo"], num(docs[c].get("x")))
        g["hi"] = max(g["hi"], w2 * 2.0)
        g["w1"].append(w1)
        if "x" in docs[b]:
            g["dx"].add(group_key(docs[b]["x"]))
        g["db"].add(b)
    want = {k: {"g": g["g"], "n": g["n"], "s": g["s"], "lo": g["lo"], "hi": g["hi"],
                "avg": sum(g["w1"]) / len(g["w1"]), "dx": len(g["dx"]), "db": len(g["db"])}
            for k, g in groups.items()}
    got = rows(d, sql)
    assert len(got) == len(want)
    for row in got:
        exp = want[group_key(row["g"])]
        if not edges:
            del exp["hi"], exp["avg"]
        assert row == pytest.approx(exp), row["g"]
    d.close()


# Groups by `_key` over nodes whose texts after the key's prefix are all
# distinct, repeat under other prefixes (or keys without "/"), or are
# distinct beside `_key` members of their own that repeat; edges also go to
# keys that are no stored node. Some texts need escaping in JSON. Against a
# model of the paths, with `_key` read for a condition too.
@pytest.mark.parametrize("seed", range(12))
def test_groups_by_key_whatever_the_keys_prefixes(seed):
    rng = random.Random(seed)
    texts = ["distinct", "repeated", "own keys"][seed % 3]
    prefixes = rng.choice([["n/"], ["n/", "s/"], ["n/", "m/", ""], ["x/y/", "x/"], ["n/"] * 3 + ["m/"]])
    d = DB()
    own_key = {}
    odd = ['"q', "b\\s", "\u00e9 \u00fc", "t\tab", "\u2028", "\U0001f600"]
    numbers = rng.sample(list(range(100)) + odd, 30) if texts != "repeated" else [rng.randrange(12) for _ in range(30)]
    keys = [f"s/{n}" for n in numbers[:4]] + [f"{rng.choice(prefixes)}{n}" for n in numbers[4:]]
    keys = list(dict.fromkeys(keys))
    for k in keys:
        doc = {"_collection": "s"} if k.startswith("s/") else {}
        if texts == "own keys" and rng.random() < 0.3:
            doc["_key"] = own_key[k] = rng.choice(["1", "2", "y/1"])
        d.put(k, json.dumps(doc))
    ends = keys + ["gone/1", "1"]
    adj = {k: [] for k in keys}
    for _ in range(80):
        src, dst, w = rng.choice(keys), rng.choice(ends), rng.randint(0, 9)
        d.link_meta(src, dst, "e", json.dumps({"w": w}))
        adj[src].append((dst, w))

    def key_of(k):
        return own_key.get(k, k.split("/", 1)[1] if "/" in k else k)

    want = {}
    for a in keys:
        if not a.startswith("s/"):
            continue
        for b, _ in adj[a]:
            for c, w in adj.get(b, []):
                if c not in adj:
                    continue  # no stored node: no path
                g = want.setdefault(key_of(c), {"k": key_of(c), "n": 0, "s": 0.0})
                g["n"] += 1
                g["s"] += w
    got = rows(d, "SELECT c._key AS k, COUNT(*) AS n, SUM(r.w) AS s FROM MATCH (a:s)-[:e]->(b)-[r:e]->(c) "
                  "GROUP BY c._key")
    assert sorted(got, key=json.dumps) == sorted(want.values(), key=json.dumps)
    # The same, the texts also read for a condition that holds for all.
    got = rows(d, "SELECT c._key AS k, COUNT(*) AS n, SUM(r.w) AS s FROM MATCH (a:s)-[:e]->(b)-[r:e]->(c) "
                  "WHERE c._key <> 'none' GROUP BY c._key")
    assert sorted(got, key=json.dumps) == sorted(want.values(), key=json.dumps)
    # Counts alone are counted per destination, not per path.
    counts = sorted(({"k": g["k"], "n": g["n"]} for g in want.values()), key=json.dumps)
    for where in ("", "WHERE c._key <> 'none' "):
        got = rows(d, f"SELECT c._key AS k, COUNT(*) AS n FROM MATCH (a:s)-[:e]->(b)-[:e]->(c) {where}GROUP BY c._key")
        assert sorted(got, key=json.dumps) == counts, where
    d.close()


# Edge sums over edges whose `w` is an integer, a float, a boolean, a text,
# missing, or without any metadata, of one type or two, so that the typed
# values are read for some paths and the metadata for others; grouped by
# the destination and by the start. Against a model of the paths.
@pytest.mark.parametrize("seed", range(16))
def test_edge_sums_over_mixed_edge_values(seed):
    rng = random.Random(seed)
    d = DB()
    keys = [f"{'s' if i < 5 else 'n'}/{i}" for i in range(25)]
    for k in keys:
        d.put(k, json.dumps({"_collection": k[0]}))
    types = ["e", "e", "f"] if seed % 2 else ["e"]
    # Up to: integers, floats, booleans, no `w`, texts, no metadata.
    kinds = [0.55, 0.7, 0.8, 0.9, 0.95, 1.0][: 2 + seed // 2 % 4]
    adj = {k: [] for k in keys}
    for _ in range(rng.choice([0, 40, 150, 150])):
        src, dst, t = rng.choice(keys), rng.choice(keys + ["gone/1"]), rng.choice(types)
        meta = {}
        r = rng.random() * kinds[-1]
        if r < 0.55:
            meta["w"] = rng.randint(-5, 9)
        elif r < 0.7:
            meta["w"] = rng.choice([0.5, -2.25, 1e300])
        elif r < 0.8:
            meta["w"] = rng.choice([True, False])
        elif r < 0.9:
            pass
        elif r < 0.95:
            meta["w"] = rng.choice(["3", "x"])
        else:
            meta = None
        if meta is None:
            d.link(src, dst, t)
        else:
            d.link_meta(src, dst, t, json.dumps(meta))
        adj[src].append((dst, t, (meta or {}).get("w")))

    for hop in ("r:e", "r"):
        by_dest, by_start = {}, {}
        for a in keys[:5]:
            for b, t1, _ in adj[a]:
                if t1 != "e" or b not in adj:
                    continue
                for c, t2, w in adj[b]:
                    if (hop == "r:e" and t2 != "e") or c not in adj:
                        continue
                    for groups, k in ((by_dest, c), (by_start, a)):
                        g = groups.setdefault(k.split("/")[1], [0, 0.0])
                        g[0] += 1
                        g[1] += num(w)
        for var, model in (("c", by_dest), ("a", by_start)):
            got = rows(d, f"SELECT {var}._key AS k, COUNT(*) AS n, SUM(r.w) AS s "
                          f"FROM MATCH (a:s)-[:e]->(b)-[{hop}]->(c) GROUP BY {var}._key")
            assert len(got) == len(model)
            assert {g["k"]: g["n"] for g in got} == {k: n for k, (n, _) in model.items()}, (hop, var)
            assert {g["k"]: g["s"] for g in got} == pytest.approx({k: s for k, (_, s) in model.items()}), (hop, var)
    d.close()
