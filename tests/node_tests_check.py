"""The random checks of tests/test_match_node_tests.py: tests on single nodes of a MATCH pattern (`v.m op
value` on the start or on one hop's node) on every route (COUNT, rows, LIMIT, DISTINCT, ORDER BY, GROUP BY,
aggregates, WITH stages), with and without field indexes, in memory or compacted and reopened, against the
paths of graph_model.py's enumerator. scripts/match_node_routes.py runs them over many seeds."""
import json
import math
import os
import random

from graph_model import MISSING, Graph, Hop, Pattern, Start, apply, is_number
from velkora import DB

VALUES = [MISSING, None, True, False, 0, 1, 2, 2.5, -1, "x", "y", "xa", "X", [1]]


def build(seed, nodes=12, edges=40, ghost=True, directory=None):
    """A random graph and its model; with `directory`, stored there, compacted and reopened."""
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
    # The model reads the stored documents (with their `_key`) and follows the edges in link order.
    graph = Graph.from_db(d, list(docs), [(src, typ, dst) for src, dst, typ in links])
    return d, graph


def sql_literal(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return f"'{v}'"
    return repr(v)


# (pattern, its hops after the start `a:u`); the last hop's node is the pattern's end.
PATTERNS = [
    ("(a:u)-[:f]->(b)-[]->(c)", [Hop("b", "f"), Hop("c")]),
    ("(a:u)<-[:f]-(b)-[:g]->(c)", [Hop("b", "f", reverse=True), Hop("c", "g")]),
    ("(a:u)-[*1..2]->(b)-[:f]->(c)", [Hop("b", lo=1, hi=2), Hop("c", "f")]),
    ("(a:u)-[:f*2..2]->(b)", [Hop("b", "f", lo=2, hi=2)]),
    ("(a:u)-[]->(b)", [Hop("b")]),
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


def member_tests(tests):
    """The model's form of `tests`: one callable per test on the binding it reads."""
    return [lambda b, var=var, f=f, op=op, v=v: apply(op, b.member(var, f), v) for var, f, op, v in tests]


def check_routes(d, graph, pattern, hops, tests, pin=None):
    """Every route of one pattern and its tests against the enumerated paths; the number of statements."""
    where = " AND ".join(f"{var}.{f} {op} {sql_literal(v)}" for var, f, op, v in tests)
    if pin is not None:
        where = " AND ".join(filter(None, [where, f"a._key = '{pin}'"]))
    where = f" WHERE {where}" if where else ""
    variables = "a" + "".join(h.var for h in hops)
    found = graph.bindings(Pattern(Start.label_of("a", "u"), hops, pin=pin), where=member_tests(tests))
    z = variables[-1]
    ctx = f"{pattern}{where}"
    counter = {"n": 0}

    def rows(d, sql):
        counter["n"] += 1
        return [json.loads(h.payload) for h in d.query(sql)]

    assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern}{where}") == [{"n": len(found)}], ctx
    listed = [{"a": key(b.key("a")), "z": key(b.key(z))} for b in found]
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
    for var in variables:
        counts = {}
        for b in found:
            k = key(b.key(var))
            counts[k] = counts.get(k, 0) + 1
        got = rows(d, f"SELECT {var}._key AS k, COUNT(*) AS n FROM MATCH {pattern}{where} GROUP BY {var}._key")
        assert sorted((r["k"], r["n"]) for r in got) == sorted(counts.items()), (ctx, var)
    weights = [b.member(z, "w") for b in found]
    total = sum(float(w) for w in weights if is_number(w))
    got = rows(d, f"SELECT SUM({z}.w) AS s, COUNT(DISTINCT {z}) AS m FROM MATCH {pattern}{where}")
    assert math.isclose(got[0]["s"], total, rel_tol=1e-9, abs_tol=1e-9), ctx
    assert got[0]["m"] == len({b.key(z) for b in found}), ctx
    # A WITH stage continues from the pattern's last node.
    per_z = {}
    for b in found:
        per_z[b.key(z)] = per_z.get(b.key(z), 0) + 1
    want = sorted((key(node), n, key(p.nodes[0])) for node, n in per_z.items()
                  for p in graph.paths(Pattern(Start.node(node), [Hop("y", "g")])))
    got = rows(d, f"SELECT {z}._key AS k, n, y._key AS y FROM MATCH {pattern}{where} "
                  f"WITH {z}, COUNT(*) AS n MATCH ({z})-[:g]->(y)")
    assert sorted((r["k"], r["n"], r["y"]) for r in got) == want, ctx
    return counter["n"]


def run_routes(seed, directory=None):
    """The routes of random patterns and tests on one random graph, before and after field indexes are
    made; the number of statements checked."""
    d, graph = build(seed, directory=directory)
    rng = random.Random(1000 + seed)
    cases = []
    for pattern, hops in PATTERNS:
        variables = "".join(h.var for h in hops)
        cases.append((pattern, hops, [], None))
        cases.append((pattern, hops, [], "n3"))
        for _ in range(5):
            cases.append((pattern, hops, random_tests(rng, variables), None))
        cases.append((pattern, hops, random_tests(rng, variables), "n1"))
    statements = 0
    for indexed in (False, True):
        if indexed:
            # Field indexes answer the tests of their collection's nodes; the others read their members.
            d.execute("CREATE INDEX ON u USING btree (w)")
            d.execute("CREATE INDEX ON v USING btree (c)")
        for pattern, hops, tests, pin in cases:
            statements += check_routes(d, graph, pattern, hops, tests, pin)
    d.close()
    return statements


# Whole-graph patterns: (pattern, hops); later nodes named, the last one z.
WHOLE_GRAPH = [
    ("()-[:f]->(b)-[:f]->(z)", [Hop("b", "f"), Hop("z", "f")]),
    ("()-[]->(b)<-[:g]-(z)", [Hop("b"), Hop("z", "g", reverse=True)]),
    ("()<-[]-(b)-[]->(c)-[:f]->(z)", [Hop("b", reverse=True), Hop("c"), Hop("z", "f")]),
    ("()-[:f*1..3]->(z)", [Hop("z", "f", lo=1, hi=3)]),
    ("()-[*2..2]->(b)-[:g]->(z)", [Hop("b", lo=2, hi=2), Hop("z", "g")]),
    ("()-[:g]->(b)-[*0..2]->(z)", [Hop("b", "g"), Hop("z", lo=0, hi=2)]),
    ("()-[]->(z)", [Hop("z")]),
]


def run_whole_graph(seed, directory=None):
    """Counts from every node (counted back from the pattern's end) and from the nodes a property map on
    the start selects, against the enumerated walks; odd seeds link ends without a node. The number of
    statements checked."""
    d, graph = build(seed, nodes=14, edges=60, ghost=seed % 2 == 1, directory=directory)
    statements = 0

    def rows(sql):
        nonlocal statements
        statements += 1
        return [json.loads(h.payload) for h in d.query(sql)]

    for pattern, hops in WHOLE_GRAPH:
        every = Pattern(Start.every(), hops)  # every node starts, in the order stored
        n = len(graph.paths(every))
        assert rows(f"SELECT COUNT(*) AS n FROM MATCH {pattern}") == [{"n": n}], pattern
        # A test on the last node counts as the walk tests it.
        want = graph.bindings(every, where=member_tests([("z", "w", ">", 0)]))
        assert rows(f"SELECT COUNT(*) AS n FROM MATCH {pattern} WHERE z.w > 0") == [{"n": len(want)}], pattern
        tested = pattern.replace("()", "({c: 'x'})", 1)
        want = graph.bindings(Pattern(Start("s"), hops), where=member_tests([("s", "c", "=", "x")]))
        assert rows(f"SELECT COUNT(*) AS n FROM MATCH {tested}") == [{"n": len(want)}], tested
        got = [r["z"] for r in rows(f"SELECT z._key AS z FROM MATCH {tested}")]
        listed = [key(b.key("z")) for b in want]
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
