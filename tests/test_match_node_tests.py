"""Tests on single nodes of a MATCH pattern (`v.m op value` on the start or on one hop's node) are made as the
walk reaches the node. Every route (COUNT, rows, LIMIT, DISTINCT, ORDER BY, GROUP BY, aggregates, WITH
stages), with and without field indexes, against paths enumerated here over adjacency lists; then the
regressions: a start test on a complete graph that used to build every path, the walk bound's count and
its message."""
import json
import random

import pytest

from velkora import DB

MISSING = object()
VALUES = [MISSING, None, True, False, 0, 1, 2, 2.5, -1, "x", "y", "xa", "X", [1]]


def build(seed, nodes=12, edges=40, ghost=True):
    rng = random.Random(seed)
    d = DB()
    docs = {}
    for i in range(nodes):
        coll = "u" if i < nodes * 2 // 3 else "v"
        doc = {"_collection": coll}
        for field in ("w", "c"):
            value = rng.choice(VALUES)
            if value is not MISSING:
                doc[field] = value
        key = f"{coll}/n{i}"
        docs[key] = doc
        d.put(key, json.dumps(doc))
    links = []  # (from, to, type) in link order: parallel edges, self-loops and ends without a node included
    keys = list(docs) + (["v/ghost"] if ghost else [])
    for _ in range(edges):
        src, dst = rng.choice(keys), rng.choice(keys)
        typ = rng.choice(["f", "f", "g"])
        d.link(src, dst, typ)
        links.append((src, dst, typ))
    return d, docs, links


# ---- The model: CmpOp::apply, and the walk as the documentation describes it --------------------------

def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def ilike(text, pattern):
    """As the documentation has it: the pieces between `%` found in order anywhere in the text (not
    anchored, `_` an ordinary character), case folded, white space around the pattern ignored."""
    text, at = text.lower(), 0
    for piece in pattern.strip().lower().split("%"):
        found = text.find(piece, at)
        if found < 0:
            return False
        at = found + len(piece)
    return True


def holds(op, left, right):
    """A test of a member against a literal: a missing member fails whatever the operator."""
    if left is MISSING:
        return False
    if left is None or right is None:
        both = left is None and right is None
        return both if op == "=" else (not both) if op == "!=" else False
    if isinstance(left, bool) and isinstance(right, bool):
        return left == right if op == "=" else left != right if op == "!=" else False
    if is_num(left) and is_num(right) or isinstance(left, str) and isinstance(right, str):
        if op == "ILIKE":
            return isinstance(left, str) and ilike(left, right)
        return {"=": left == right, "!=": left != right, "<": left < right, ">": left > right,
                "<=": left <= right, ">=": left >= right}[op]
    return False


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


def rows(d, sql):
    return [json.loads(h.payload) for h in d.query(sql)]


def key(node):
    return node.split("/")[1]


def check_routes(d, docs, links, pattern, hops, variables, tests, pin=None):
    """Every route of one pattern and its tests against the enumerated paths."""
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
    assert got[0]["s"] == pytest.approx(total) and got[0]["m"] == len({ns[-1] for _, ns in found}), ctx
    # A WITH stage continues from the pattern's last node.
    per_z = {}
    for _, ns in found:
        per_z[ns[-1]] = per_z.get(ns[-1], 0) + 1
    want = sorted((key(node), n, key(dst)) for node, n in per_z.items() for src, dst, t in links
                  if src == node and t == "g" and dst in docs)
    got = rows(d, f"SELECT {z}._key AS k, n, y._key AS y FROM MATCH {pattern}{where} "
                  f"WITH {z}, COUNT(*) AS n MATCH ({z})-[:g]->(y)")
    assert sorted((r["k"], r["n"], r["y"]) for r in got) == want, ctx


@pytest.mark.parametrize("seed", range(6))
def test_node_tests_answer_like_the_enumerated_walk(seed):
    d, docs, links = build(seed)
    rng = random.Random(1000 + seed)
    cases = []
    for pattern, hops, variables in PATTERNS:
        cases.append((pattern, hops, variables, [], None))
        cases.append((pattern, hops, variables, [], "n3"))
        for _ in range(5):
            cases.append((pattern, hops, variables, random_tests(rng, variables), None))
        cases.append((pattern, hops, variables, random_tests(rng, variables), "n1"))
    for indexed in (False, True):
        if indexed:
            # Field indexes answer the tests of their collection's nodes; the others read their members.
            d.execute("CREATE INDEX ON u USING btree (w)")
            d.execute("CREATE INDEX ON v USING btree (c)")
        for pattern, hops, variables, tests, pin in cases:
            check_routes(d, docs, links, pattern, hops, variables, tests, pin)
    d.close()


@pytest.mark.parametrize("seed", range(4))
def test_whole_graph_counts_and_property_starts(seed):
    """A start without a label is every node (a property map tests it); whole-graph counts are counted back
    from the pattern's end, and must count what the walk does: types, directions, ranges, parallel edges,
    self-loops and ends without a node (odd seeds link some)."""
    d, docs, links = build(seed, nodes=14, edges=60, ghost=seed % 2 == 1)
    every = list(docs)  # stored in this order, none removed
    cases = [
        ("()-[:f]->(b)-[:f]->(z)", [("f", False, 1, 1), ("f", False, 1, 1)]),
        ("()-[]->(b)<-[:g]-(z)", [(None, False, 1, 1), ("g", True, 1, 1)]),
        ("()<-[]-(b)-[]->(c)-[:f]->(z)", [(None, True, 1, 1), (None, False, 1, 1), ("f", False, 1, 1)]),
        ("()-[:f*1..3]->(z)", [("f", False, 1, 3)]),
        ("()-[*2..2]->(b)-[:g]->(z)", [(None, False, 2, 2), ("g", False, 1, 1)]),
        ("()-[:g]->(b)-[*0..2]->(z)", [("g", False, 1, 1), (None, False, 0, 2)]),
        ("()-[]->(z)", [(None, False, 1, 1)]),
    ]
    for pattern, hops in cases:
        n = len(enumerate_paths(docs, links, every, hops, {}))
        assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern}") == [{"n": n}], pattern
        # A test on the last node counts as the walk tests it.
        want = enumerate_paths(docs, links, every, hops, {len(hops) - 1: [("w", ">", 0)]})
        assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern} WHERE z.w > 0") == [{"n": len(want)}], pattern
        # The same from the nodes a property map on the start selects, counted and listed.
        tested = pattern.replace("()", "({c: 'x'})", 1)
        starts = [k for k in every if docs[k].get("c", MISSING) == "x"]
        want = enumerate_paths(docs, links, starts, hops, {})
        assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {tested}") == [{"n": len(want)}], tested
        assert rows(d, f"SELECT z._key AS z FROM MATCH {tested}") == [{"z": key(ns[-1])} for _, ns in want], tested
    d.close()


def complete(n, label="k"):
    d = DB()
    d.execute(f"INSERT INTO {label} (_key, i) VALUES " + ", ".join(f"('{i}', {i})" for i in range(n)))
    for i in range(n):
        for j in range(n):
            if i != j:
                d.link(f"{label}/{i}", f"{label}/{j}", "e")
    return d


@pytest.fixture(scope="module")
def complete220():
    d = complete(220)
    yield d
    d.close()


@pytest.mark.parametrize("indexed", [False, True])
def test_a_start_test_on_a_complete_graph_walks_from_that_start_only(complete220, indexed):
    """N(N-1)^2 = 10,551,420 paths in all: past the walk bound, which only the 219^2 from the one start that
    passes count against."""
    d = complete220
    if indexed:
        d.execute("CREATE INDEX ON k USING btree (i)")
    pattern = "(a:k)-[:e]->(b)-[:e]->(c)"
    n = 219 * 219
    assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern} WHERE a.i = 7") == [{"n": n}]
    assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern} WHERE a._key = '7'") == [{"n": n}]
    assert len(d.query(f"SELECT c.i FROM MATCH {pattern} WHERE a.i = 7")) == n
    assert rows(d, f"SELECT c.i AS i FROM MATCH {pattern} WHERE a.i = 7 LIMIT 3") == [{"i": 1}, {"i": 2}, {"i": 3}]
    assert len(d.query(f"SELECT DISTINCT c.i FROM MATCH {pattern} WHERE a.i = 7")) == 220
    assert rows(d, f"SELECT a.i AS i, COUNT(*) AS n FROM MATCH {pattern} WHERE a.i = 7 GROUP BY a.i") \
        == [{"i": 7, "n": n}]
    # From a: every b but a, then every c but b.
    s = sum(218 * sum(range(220)) + a for a in (218, 219))
    assert rows(d, f"SELECT COUNT(DISTINCT c) AS n, SUM(c.i) AS s FROM MATCH {pattern} WHERE a.i >= 218") \
        == [{"n": 220, "s": s}]
    got = rows(d, f"SELECT n FROM MATCH {pattern} WHERE a.i = 7 WITH COUNT(*) AS n MATCH (x:k) WHERE x.i = 0")
    assert got == [{"n": n}]
    # A test on the middle node stops the walks through the others before they go on.
    assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern} WHERE b.i < 2") == [{"n": 2 * 219 * 219}]
    assert rows(d, f"SELECT COUNT(c) AS n FROM MATCH {pattern} WHERE b.i < 2 AND c.i > 9") \
        == [{"n": 2 * 219 * 210}]
    # Without a test every path counts against the bound; COUNT(*) alone is counted, not walked.
    assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern}") == [{"n": 220 * 219 * 219}]
    with pytest.raises(OSError, match="exceeds 10000000 walks; narrow the start set, or add LIMIT$"):
        d.query(f"SELECT c.i FROM MATCH {pattern}")


def test_the_walk_bound_counts_walks_once():
    """`*2..2` on a complete graph of 200 nodes keeps 200 * 199 walks of one edge and 7,920,200 of two: within
    the bound of 10,000,000, where counting the two-edge walks again as paths used to refuse it. On 225 nodes
    it is past the bound, refused with the remedies that apply."""
    d = complete(200)
    assert rows(d, "SELECT COUNT(DISTINCT b) AS n FROM MATCH (a:k)-[:e*2..2]->(b)") == [{"n": 200}]
    d.close()
    d = complete(225)
    assert rows(d, "SELECT COUNT(*) AS n FROM MATCH (a:k)-[:e*2..2]->(b)") == [{"n": 225 * 224 * 224}]
    # LIMIT is named where the statement has none and one would have ended the walk: the walks past the bound
    # end the pattern, past the first depth that does.
    for sql, remedies in [
        ("SELECT COUNT(DISTINCT b) AS n FROM MATCH (a:k)-[:e*2..2]->(b)", "narrow the hop ranges or the start set"),
        ("SELECT b.i FROM MATCH (a:k)-[:e*2..2]->(b)", "narrow the hop ranges or the start set"),
        ("SELECT b.i FROM MATCH (a:k)-[:e*1..2]->(b)", "narrow the hop ranges or the start set, or add LIMIT"),
        ("SELECT b.i FROM MATCH (a:k)-[:e*1..2]->(b) ORDER BY b.i LIMIT 2", "narrow the hop ranges or the start set"),
        ("SELECT b.i FROM MATCH (a:k)-[:e]->(c)-[:e]->(b)", "narrow the start set, or add LIMIT"),
        ("SELECT DISTINCT b.i FROM MATCH (a:k)-[:e]->(c)-[:e]->(b)", "narrow the start set"),
        ("SELECT b.i FROM MATCH (k/1)-[:e]->()-[:e]->()-[:e]->(b)", "add LIMIT or conditions on the pattern's nodes"),
        ("SELECT b.i FROM MATCH (k/1)-[:e]->()-[:e]->()-[:e]->(b)-[:e]->(c)", "add conditions on the pattern's nodes"),
        ("SELECT b.i FROM MATCH (k/1)-[:e*4..4]->(b)-[:e]->(c)", "narrow the hop ranges"),
    ]:
        with pytest.raises(OSError) as e:
            d.query(sql)
        assert str(e.value) == f"invalid value: graph pattern expansion exceeds 10000000 walks; {remedies}", sql
    # A test on the start that most nodes fail brings it within the bound.
    assert rows(d, "SELECT COUNT(DISTINCT b) AS n FROM MATCH (a:k)-[:e*2..2]->(b) WHERE a.i < 100") == [{"n": 225}]
    d.close()
