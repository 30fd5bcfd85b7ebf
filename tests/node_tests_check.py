"""The random checks of tests/test_match_node_tests.py: tests on single nodes of a MATCH pattern (`v.m op
value` on the start or on one hop's node) on every route (COUNT, rows, LIMIT, DISTINCT, ORDER BY, GROUP BY,
aggregates, WITH stages), with and without field indexes, in memory or compacted and reopened, against paths
enumerated here over adjacency lists. scripts/match_node_routes.py runs them over many seeds."""
import json
import math
import os
import random

from test_match_field_index import MISSING, holds  # the comparison of MATCH conditions, as documented
from velkora import DB

VALUES = [MISSING, None, True, False, 0, 1, 2, 2.5, -1, "x", "y", "xa", "X", [1]]


def build(seed, nodes=12, edges=40, ghost=True, directory=None):
    """A random graph; with `directory`, stored there, compacted and reopened."""
    rng = random.Random(seed)
    d = DB(directory) if directory else DB()
    docs = {}
    for i in range(nodes):
        coll = "u" if i < nodes * 2 // 3 else "v"
        drawn = {"w": rng.choice(VALUES), "c": rng.choice(VALUES)}
        docs[f"{coll}/n{i}"] = {"_collection": coll, **{f: v for f, v in drawn.items() if v is not MISSING}}
        d.put(f"{coll}/n{i}", json.dumps(docs[f"{coll}/n{i}"]))
    links = []  # (from, to, type) in link order: parallel edges, self-loops and ends without a node included
    keys = list(docs) + (["v/ghost"] if ghost else [])
    for _ in range(edges):
        src, dst = rng.choice(keys), rng.choice(keys)
        typ = rng.choice(["f", "f", "g"])
        d.link(src, dst, typ)
        links.append((src, dst, typ))
    if directory:
        d.compact()
        d.close()
        d = DB(directory)
    return d, docs, links


# ---- The model: the walk as the documentation describes it ----------------------------------------------

def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def sql_literal(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return f"'{v}'"
    return repr(v)


def enumerate_paths(docs, links, starts, hops, tests):
    """Every path as (start, [node per hop]) in the documented order: one-edge hops start by start along
    each node's edges in link order; a ranged hop level by level across the paths so far. `tests` maps a
    hop index to [(field, op, value)] tested on the node the hop ends on."""
    def out(node, typ, reverse):
        for src, dst, t in links:
            if (typ is None or t == typ) and (dst if reverse else src) == node:
                nxt = src if reverse else dst
                if nxt in docs:
                    yield nxt

    def passes(h, node):
        return all(holds(op, docs[node].get(f, MISSING), v) for f, op, v in tests.get(h, []))

    paths = [(s, []) for s in starts]
    for h, (typ, reverse, lo, hi) in enumerate(hops):
        if hi == 1:
            grown = [(s, ns + [n]) for s, ns in paths for n in out(ns[-1] if ns else s, typ, reverse)]
        else:
            grown = []
            level = [(i, ns[-1] if ns else s) for i, (s, ns) in enumerate(paths)]
            for depth in range(1, hi + 1):
                level = [(i, n) for i, at in level for n in out(at, typ, reverse)]
                if depth >= max(lo, 1):
                    grown += [(paths[i][0], paths[i][1] + [n]) for i, n in level]
        paths = [(s, ns) for s, ns in grown if passes(h, ns[-1])]
    return paths


# (pattern, hops as (type, reverse, min, max), its variables after the start)
PATTERNS = [
    ("(a:u)-[:f]->(b)-[]->(c)", [("f", False, 1, 1), (None, False, 1, 1)], "bc"),
    ("(a:u)<-[:f]-(b)-[:g]->(c)", [("f", True, 1, 1), ("g", False, 1, 1)], "bc"),
    ("(a:u)-[*1..2]->(b)-[:f]->(c)", [(None, False, 1, 2), ("f", False, 1, 1)], "bc"),
    ("(a:u)-[:f*2..2]->(b)", [("f", False, 2, 2)], "b"),
    ("(a:u)-[]->(b)", [(None, False, 1, 1)], "b"),
]
OPS = ["=", "!=", "<", ">", "<=", ">=", "ILIKE"]


def random_tests(rng, variables):
    """Tests on some of the pattern's variables: (variable, field, op, literal)."""
    out = []
    for var in "a" + variables:
        if rng.random() < 0.45:
            op = rng.choice(OPS)
            value = rng.choice(["x%", "%A", "_a", "y"]) if op == "ILIKE" else rng.choice([v for v in VALUES[1:-1]])
            out.append((var, rng.choice(["w", "c"]), op, value))
    return out


def key(node):
    return node.split("/")[1]


def check_routes(d, docs, links, pattern, hops, variables, tests, pin=None):
    """Every route of one pattern and its tests against the enumerated paths; the number of statements."""
    where = " AND ".join(f"{var}.{f} {op} {sql_literal(v)}" for var, f, op, v in tests)
    if pin is not None:
        where = " AND ".join(filter(None, [where, f"a._key = '{pin}'"]))
    where = f" WHERE {where}" if where else ""
    starts = [k for k in docs if k.startswith("u/") and (pin is None or key(k) == pin)]
    start_tests = [(f, op, v) for var, f, op, v in tests if var == "a"]
    starts = [s for s in starts if all(holds(op, docs[s].get(f, MISSING), v) for f, op, v in start_tests)]
    per_hop = {}
    for var, f, op, v in tests:
        if var != "a":
            per_hop.setdefault(variables.index(var), []).append((f, op, v))
    found = enumerate_paths(docs, links, starts, hops, per_hop)
    z = variables[-1]
    ctx = f"{pattern}{where}"
    counter = {"n": 0}

    def rows(d, sql):
        counter["n"] += 1
        return [json.loads(h.payload) for h in d.query(sql)]

    def named(s, ns):
        return dict(zip("a" + variables, [key(s)] + [key(n) for n in ns]))

    assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern}{where}") == [{"n": len(found)}], ctx
    listed = [{"a": key(s), "z": key(ns[-1])} for s, ns in found]
    assert rows(d, f"SELECT a._key AS a, {z}._key AS z FROM MATCH {pattern}{where}") == listed, ctx
    assert rows(d, f"SELECT a._key AS a, {z}._key AS z FROM MATCH {pattern}{where} LIMIT 3") == listed[:3], ctx
    distinct = []
    for r in listed:
        if {"z": r["z"]} not in distinct:
            distinct.append({"z": r["z"]})
    assert rows(d, f"SELECT DISTINCT {z}._key AS z FROM MATCH {pattern}{where}") == distinct, ctx
    ordered = sorted(listed, key=lambda r: r["z"])[:4]
    assert rows(d, f"SELECT a._key AS a, {z}._key AS z FROM MATCH {pattern}{where} ORDER BY {z}._key LIMIT 4") \
        == ordered, ctx
    for var in "a" + variables:
        counts = {}
        for s, ns in found:
            k = named(s, ns)[var]
            counts[k] = counts.get(k, 0) + 1
        got = rows(d, f"SELECT {var}._key AS k, COUNT(*) AS n FROM MATCH {pattern}{where} GROUP BY {var}._key")
        assert sorted((r["k"], r["n"]) for r in got) == sorted(counts.items()), (ctx, var)
    weights = [docs[ns[-1]].get("w", MISSING) for _, ns in found]
    total = sum(float(w) for w in weights if is_num(w))
    got = rows(d, f"SELECT SUM({z}.w) AS s, COUNT(DISTINCT {z}) AS m FROM MATCH {pattern}{where}")
    assert math.isclose(got[0]["s"], total, rel_tol=1e-9, abs_tol=1e-9), ctx
    assert got[0]["m"] == len({ns[-1] for _, ns in found}), ctx
    # A WITH stage continues from the pattern's last node.
    per_z = {}
    for _, ns in found:
        per_z[ns[-1]] = per_z.get(ns[-1], 0) + 1
    want = sorted((key(node), n, key(dst)) for node, n in per_z.items() for src, dst, t in links
                  if src == node and t == "g" and dst in docs)
    got = rows(d, f"SELECT {z}._key AS k, n, y._key AS y FROM MATCH {pattern}{where} "
                  f"WITH {z}, COUNT(*) AS n MATCH ({z})-[:g]->(y)")
    assert sorted((r["k"], r["n"], r["y"]) for r in got) == want, ctx
    return counter["n"]


def run_routes(seed, directory=None):
    """The routes of random patterns and tests on one random graph, before and after field indexes are
    made; the number of statements checked."""
    d, docs, links = build(seed, directory=directory)
    rng = random.Random(1000 + seed)
    cases = []
    for pattern, hops, variables in PATTERNS:
        cases.append((pattern, hops, variables, [], None))
        cases.append((pattern, hops, variables, [], "n3"))
        for _ in range(5):
            cases.append((pattern, hops, variables, random_tests(rng, variables), None))
        cases.append((pattern, hops, variables, random_tests(rng, variables), "n1"))
    statements = 0
    for indexed in (False, True):
        if indexed:
            # Field indexes answer the tests of their collection's nodes; the others read their members.
            d.execute("CREATE INDEX ON u USING btree (w)")
            d.execute("CREATE INDEX ON v USING btree (c)")
        for pattern, hops, variables, tests, pin in cases:
            statements += check_routes(d, docs, links, pattern, hops, variables, tests, pin)
    d.close()
    return statements


# Whole-graph patterns: (pattern, hops); later nodes named, the last one z.
WHOLE_GRAPH = [
    ("()-[:f]->(b)-[:f]->(z)", [("f", False, 1, 1), ("f", False, 1, 1)]),
    ("()-[]->(b)<-[:g]-(z)", [(None, False, 1, 1), ("g", True, 1, 1)]),
    ("()<-[]-(b)-[]->(c)-[:f]->(z)", [(None, True, 1, 1), (None, False, 1, 1), ("f", False, 1, 1)]),
    ("()-[:f*1..3]->(z)", [("f", False, 1, 3)]),
    ("()-[*2..2]->(b)-[:g]->(z)", [(None, False, 2, 2), ("g", False, 1, 1)]),
    ("()-[:g]->(b)-[*0..2]->(z)", [("g", False, 1, 1), (None, False, 0, 2)]),
    ("()-[]->(z)", [(None, False, 1, 1)]),
]


def run_whole_graph(seed, directory=None):
    """Counts from every node (counted back from the pattern's end) and from the nodes a property map on
    the start selects, against the enumerated walks; odd seeds link ends without a node. The number of
    statements checked."""
    d, docs, links = build(seed, nodes=14, edges=60, ghost=seed % 2 == 1, directory=directory)
    every = list(docs)  # stored in this order, none removed
    statements = 0

    def rows(sql):
        nonlocal statements
        statements += 1
        return [json.loads(h.payload) for h in d.query(sql)]

    for pattern, hops in WHOLE_GRAPH:
        n = len(enumerate_paths(docs, links, every, hops, {}))
        assert rows(f"SELECT COUNT(*) AS n FROM MATCH {pattern}") == [{"n": n}], pattern
        # A test on the last node counts as the walk tests it.
        want = enumerate_paths(docs, links, every, hops, {len(hops) - 1: [("w", ">", 0)]})
        assert rows(f"SELECT COUNT(*) AS n FROM MATCH {pattern} WHERE z.w > 0") == [{"n": len(want)}], pattern
        tested = pattern.replace("()", "({c: 'x'})", 1)
        starts = [k for k in every if docs[k].get("c", MISSING) == "x"]
        want = enumerate_paths(docs, links, starts, hops, {})
        assert rows(f"SELECT COUNT(*) AS n FROM MATCH {tested}") == [{"n": len(want)}], tested
        got = [r["z"] for r in rows(f"SELECT z._key AS z FROM MATCH {tested}")]
        listed = [key(ns[-1]) for _, ns in want]
        # Every node starts in the order the node records are loaded: as stored in memory, another order
        # after reopening.
        assert (got if directory is None else sorted(got)) == (listed if directory is None else sorted(listed)), \
            tested
    d.close()
    return statements


def run_seed(seed, directory=None):
    statements = run_routes(seed, directory)
    if directory:
        directory = os.path.join(directory, "whole")
    return statements + run_whole_graph(seed, directory)
