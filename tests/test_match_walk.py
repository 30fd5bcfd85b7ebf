"""MATCH patterns of one-edge hops, whose paths are walked rather than built: the walked answers against the
built paths (a condition on a hop variable, or a limit, makes the statement build them) and against paths
enumerated here, on random graphs."""
import json
import random

import pytest

from velkora import DB

MISSING = object()
WEIGHTS = [MISSING, 1, 2.5, -3, 0.1, 0.7, "heavy", None]
# Every node passes a BM25 test `>= 0` (without an index every score is 0), and a BM25 test makes paths built.
EVERY = "BM25({var}._key, 'q') >= 0"


def build(seed):
    rng = random.Random(seed)
    d = DB()
    docs = {}
    for i in range(12):
        coll = "u" if i < 8 else "v"
        doc = {"_collection": coll}
        w = rng.choice(WEIGHTS)
        if w is not MISSING:
            doc["w"] = w
        if rng.random() < 0.5:
            doc["c"] = rng.choice(["x", "y", 1])
        key = f"{coll}/n{i}"
        docs[key] = doc
        d.put(key, json.dumps(doc))
    edges = []  # (from, to, type, weight or MISSING) in link order: parallel edges and loops included
    keys = list(docs)
    for _ in range(45):
        src, dst, typ = rng.choice(keys), rng.choice(keys), rng.choice(["f", "f", "g"])
        w = rng.choice(WEIGHTS)
        if w is MISSING:
            d.link(src, dst, typ)
        else:
            d.link_meta(src, dst, typ, json.dumps({"w": w}))
        edges.append((src, dst, typ, w))
    return d, docs, edges


def paths(docs, edges, hops):
    """Every (start, nodes, edges) of a pattern from the members of u; hops are (type or None, reverse)."""
    found = []
    for start in (k for k in docs if k.startswith("u/")):
        partial = [([], [])]
        for typ, reverse in hops:
            grown = []
            for nodes, used in partial:
                at = nodes[-1] if nodes else start
                for e in edges:
                    src, dst, t, _ = e
                    if (typ is None or t == typ) and (dst if reverse else src) == at:
                        grown.append((nodes + [src if reverse else dst], used + [e]))
            partial = grown
        found.extend((start, nodes, used) for nodes, used in partial)
    return found


def norm(v):
    """Numbers as floats: typed edge attributes come back as floats."""
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else v


def num(v):
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) and v is not MISSING else 0.0


def rows(d, sql):
    return [json.loads(h.payload) for h in d.query(sql)]


def texts(d, sql):
    return [h.payload for h in d.query(sql)]


def built(sql, var):
    """The same statement with a test on the hop variable `var` that every node passes."""
    every = EVERY.format(var=var)
    if " WHERE " in sql:
        return sql.replace(" WHERE ", f" WHERE {every} AND ", 1)
    for tail in (" GROUP BY ", " WITH "):
        if tail in sql:
            return sql.replace(tail, f" WHERE {every}{tail}", 1)
    return f"{sql} WHERE {every}"


PATTERNS = {
    "(a:u)-[:f]->(b)-[]->(c)": [("f", False), (None, False)],
    "(a:u)<-[:f]-(b)-[:g]->(c)": [("f", True), ("g", False)],
    "(a:u)-[]->(b)<-[]-(c)": [(None, False), (None, True)],
}


def keyed(start, nodes):
    return dict(zip("abc", [start.split("/")[1]] + [n.split("/")[1] for n in nodes]))


@pytest.mark.parametrize("seed", [11, 12, 13])
@pytest.mark.parametrize("pattern", list(PATTERNS))
def test_walked_aggregates_match_built_and_enumerated(seed, pattern):
    d, docs, edges = build(seed)
    found = paths(docs, edges, PATTERNS[pattern])
    assert found
    cases = [
        # Per start: COUNT with a SUM (path aggregation) and COUNT alone (the start-group count).
        (f"SELECT a._key AS k, COUNT(*) AS n, SUM(c.w) AS s FROM MATCH {pattern} GROUP BY a._key", "b"),
        (f"SELECT a._key AS k, COUNT(*) AS n FROM MATCH {pattern} GROUP BY a._key", "c"),
        (f"SELECT a._key AS k, COUNT(*) AS n FROM MATCH {pattern} WHERE a.c = 'x' GROUP BY a._key", "c"),
        (f"SELECT c._key AS k, SUM(b.w * 2 + c.w) AS s, MIN(c.w) AS lo FROM MATCH {pattern} GROUP BY c._key", "b"),
        (f"SELECT COUNT(*) AS n, COUNT(DISTINCT c) AS dc, MAX(b.w) AS m FROM MATCH {pattern}", "c"),
    ]
    for sql, var in cases:
        assert texts(d, sql) == texts(d, built(sql, var)), sql
    # Against the enumerated paths: per start, the count and the sum in path order.
    per_start = {}
    for start, nodes, _ in found:
        n, s = per_start.get(start, (0, 0.0))
        per_start[start] = (n + 1, s + num(docs[nodes[1]].get("w", MISSING)))
    got = {r["k"]: (r["n"], r["s"]) for r in rows(d, cases[0][0])}
    assert got.keys() == {k.split("/")[1] for k in per_start}
    for start, (n, s) in per_start.items():
        assert got[start.split("/")[1]][0] == n
        assert got[start.split("/")[1]][1] == pytest.approx(s)
    d.close()


@pytest.mark.parametrize("seed", [11, 12, 13])
@pytest.mark.parametrize("pattern", list(PATTERNS))
def test_walked_rows_match_built_and_enumerated(seed, pattern):
    d, docs, edges = build(seed)
    found = paths(docs, edges, PATTERNS[pattern])
    with_edge = pattern.replace("[]->(c)", "[r]->(c)").replace("[:g]->(c)", "[r:g]->(c)") \
        .replace("<-[]-(c)", "<-[r]-(c)")
    cases = [
        f"SELECT a._key AS a, c.w AS w FROM MATCH {pattern}",
        f"SELECT a AS a, b.c AS bc, c AS c FROM MATCH {pattern}",
        f"SELECT a._key AS a, c.w AS w FROM MATCH {pattern} WHERE a.c = 'x'",
        f"SELECT a._key AS a, r.w AS w, r._depth AS d, r._path_keys AS p, r AS r FROM MATCH {with_edge}",
    ]
    for sql in cases:
        # A limit past the row count makes the paths built.
        assert texts(d, sql) == texts(d, f"{sql} LIMIT 100000"), sql
        # A whole binding among the items makes the rows binding rows.
        whole = sql.replace(" FROM MATCH", ", a AS zz FROM MATCH", 1)
        assert rows(d, sql) == [{k: v for k, v in r.items() if k != "zz"} for r in rows(d, whole)], sql
    # Against the enumerated paths, as multisets of rows.
    want = sorted(json.dumps([k["a"], docs[nodes[1]].get("w")]) for k, nodes in
                  ((keyed(s, n), n) for s, n, _ in found))
    got = sorted(json.dumps([r["a"], r.get("w")]) for r in rows(d, cases[0]))
    assert got == want
    want = sorted(json.dumps([s.split("/")[1], None if e[1][3] is MISSING else norm(e[1][3]), 2])
                  for s, _, e in found)
    got = sorted(json.dumps([r["a"], norm(r.get("w")), r["d"]]) for r in rows(d, cases[3]))
    assert got == want
    d.close()


@pytest.mark.parametrize("seed", [11, 12])
def test_with_stage_rows_read_members_like_whole_bindings(seed):
    d, docs, edges = build(seed)
    first = "MATCH (a:u)-[:f]->(b) WITH b, COUNT(*) AS n MATCH (b)-[]->(c)"
    fields = rows(d, f"SELECT b._key AS k, n, c.w AS w, c.c AS cc FROM {first}")
    whole = rows(d, f"SELECT b AS b, n, c AS c FROM {first}")
    assert fields and len(fields) == len(whole)
    for got, row in zip(fields, whole):
        assert got == {"k": row["b"]["_key"], "n": row["n"], "w": row["c"].get("w"), "cc": row["c"].get("c")}
    # A CASE item makes the stage rows binding rows that the RETURN items read afterwards.
    for sql, var in ((f"SELECT b._key AS k, n, c.w AS w, c.c AS cc FROM {first}", "c"),
                     (f"SELECT b._key AS k, c AS c, a.w AS aw FROM {first} WHERE c.c = 'x'", "c"),
                     ("SELECT a._key AS k, x._key AS x FROM MATCH (a:u) WITH a MATCH (x:v)", "x")):
        cased = sql.replace(" FROM MATCH", f", CASE WHEN {var}.w > 0 THEN 1 END AS zz FROM MATCH", 1)
        assert rows(d, sql) == [{k: v for k, v in r.items() if k != "zz"} for r in rows(d, cased)], sql
    # Against the enumerated paths: per b, its count of first-hop paths, then one row per second hop.
    counts = {}
    for _, nodes, _ in paths(docs, edges, [("f", False)]):
        counts[nodes[0]] = counts.get(nodes[0], 0) + 1
    want = sorted(json.dumps([b.split("/")[1], n, docs[dst].get("w")])
                  for b, n in counts.items() for src, dst, _, _ in edges if src == b)
    assert sorted(json.dumps([r["k"], r["n"], r["w"]]) for r in fields) == want
    # A stage condition and an aggregate over the stage rows.
    sql = f"SELECT b._key AS k, SUM(c.w) AS s, COUNT(*) AS m FROM {first} WHERE c.w > 0 GROUP BY b._key"
    whole = f"SELECT b._key AS k, SUM(c.w) AS s, COUNT(*) AS m, COUNT(DISTINCT c) AS z FROM {first} " \
            f"WHERE c.w > 0 GROUP BY b._key"
    assert rows(d, sql) == [{k: v for k, v in r.items() if k != "z"} for r in rows(d, whole)]
    d.close()


@pytest.fixture
def dense():
    d = DB()
    for i in range(40):
        d.put(f"k/{i}", json.dumps({"_collection": "k", "w": i}))
    for i in range(40):
        for j in range(40):
            if i != j:
                d.link(f"k/{i}", f"k/{j}", "e")
    yield d
    d.close()


FOUR_HOPS = "(a:k)-[:e]->(b)-[:e]->(c)-[:e]->(x)-[:e]->(f)"


@pytest.mark.parametrize("sql", [
    f"SELECT a._key AS k, COUNT(*) AS n FROM MATCH {FOUR_HOPS} GROUP BY a._key",
    f"SELECT a._key AS k, COUNT(*) AS n, SUM(f.w) AS s FROM MATCH {FOUR_HOPS} GROUP BY a._key",
    f"SELECT a._key AS k, f.w AS w FROM MATCH {FOUR_HOPS}",
    "SELECT a._key AS k, f.w AS w FROM MATCH (a:k) WITH a MATCH (a)-[:e]->(b)-[:e]->(c)-[:e]->(x)-[:e]->(f)",
])
def test_walks_past_the_work_bound_are_refused(dense, sql):
    with pytest.raises(Exception, match="graph pattern expansion exceeds 10000000 walks"):
        dense.query(sql)


def test_union_arms_share_one_work_bound(dense):
    """The arms of a UNION charge their walks to one bound: each arm alone is far within it, together they
    are refused with the message of a single pattern past it."""
    count = "SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:k)-[:e]->(b)-[:e]->(c)-[:e]->(x) GROUP BY a._key"
    built = "SELECT b._key AS k, b.w AS n FROM MATCH (a:k)-[:e*1..3]->(b) WHERE a._key = '0'"
    assert {json.loads(h.payload)["n"] for h in dense.query(count)} == {39 ** 3}
    assert len(dense.query(built)) == 39 + 39 ** 2 + 39 ** 3
    # Each counting arm checks 40 * (39 + 39**2 + 39**3) walks, each building arm walks 60879: every walk is
    # counted once, whatever its length.
    for arms, refused in [([count] * 4, False), ([count] * 5, True),
                          ([count] * 4 + [built] * 4, False), ([count] * 4 + [built] * 5, True)]:
        sql = " UNION ".join(arms)
        if refused:
            with pytest.raises(OSError, match="graph pattern expansion exceeds 10000000 walks"):
                dense.query(sql)
        else:
            assert len(dense.query(sql)) == (80 if built in arms else 40)


def test_a_walk_too_long_to_keep_for_its_second_pass_walks_again():
    """Grouped sums read node members in a second pass over the walked paths: a walk of a million paths is
    walked again rather than kept, and answers as a small walk kept for its second pass does."""
    d = DB()
    width = 100
    d.put("s/0", json.dumps({"_collection": "s"}))
    for layer in "mno":
        for i in range(width):
            d.put(f"{layer}/{i}", json.dumps({"_collection": layer, "w": i % 7}))
    for i in range(width):
        d.link_meta("s/0", f"m/{i}", "e", json.dumps({"w": 1}))
        for j in range(width):
            d.link_meta(f"m/{i}", f"n/{j}", "e", json.dumps({"w": 1}))
            d.link_meta(f"n/{i}", f"o/{j}", "e", json.dumps({"w": (i + j) % 5}))
    weights = sum(i % 7 for i in range(width))
    for hops, paths in (("(a:s)-[:e]->(b)-[:e]->(c)-[:e]->(f)", width ** 3), ("(a:m)-[:e]->(c)-[:e]->(f)", width ** 3)):
        rows = [json.loads(h.payload) for h in d.query(
            f"SELECT a._key AS k, COUNT(*) AS n, SUM(f.w) AS s FROM MATCH {hops} GROUP BY a._key")]
        starts = 1 if hops.startswith("(a:s)") else width
        assert sorted((r["n"], r["s"]) for r in rows) == [(paths // starts, weights * paths // starts // width)] * starts
    # Per destination: every n/i reaches o/j once from each of the width ** 2 ways to n/i.
    rows = {json.loads(h.payload)["k"]: json.loads(h.payload)["s"] for h in d.query(
        "SELECT f._key AS k, SUM(r.w) AS s FROM MATCH (a:s)-[:e]->(b)-[:e]->(c)-[r:e]->(f) GROUP BY f._key")}
    assert rows == {str(j): float(width * sum((i + j) % 5 for i in range(width))) for j in range(width)}


def shared_keys_graph(seed):
    """Nodes of u and v that share keys and member values (missing, null, 1, 1.0, text, a boolean), linked by
    edges whose attribute w is missing, integral, fractional, a boolean or text."""
    rng = random.Random(seed)
    d = DB()
    keys = []
    for coll in ("u", "v"):
        for i in range(10):
            doc = {"_collection": coll}
            for member in ("w", "c"):
                value = rng.choice([MISSING, None, 1, 1.0, 2.5, "x", True])
                if value is not MISSING:
                    doc[member] = value
            key = f"{coll}/n{rng.randrange(8)}" if coll == "v" else f"{coll}/n{i}"
            if key not in keys:
                keys.append(key)
                d.put(key, json.dumps(doc))
    for _ in range(60):
        src, dst, typ = rng.choice(keys), rng.choice(keys), rng.choice(["f", "g"])
        w = rng.choice([MISSING, 1, 2, -3, 0.25, 0.1, True, "heavy"])
        if w is MISSING:
            d.link(src, dst, typ)
        else:
            d.link_meta(src, dst, typ, json.dumps({"w": w}))
    return d


@pytest.mark.parametrize("seed", [21, 22, 23, 24])
def test_one_grouping_member_groups_as_two_pairs_do(seed):
    """A single grouping pair on a node variable is classed per node read; a second pair that is never
    present (zz) keeps the same groups on the general route: the rows must be the same texts in the same
    order."""
    d = shared_keys_graph(seed)
    items = ["COUNT(*) AS n, SUM(r.w) AS s, AVG(r.w) AS av, MIN(r.w) AS lo, MAX(r.w) AS hi",
             "SUM(b.w) AS s, COUNT(DISTINCT a.c) AS dc",
             "SUM(r.w + b.w) AS s, COUNT(DISTINCT c) AS dc"]
    seen = 0
    for pattern in ("(a:u)-[:f]->(b)-[r]->(c)", "(a)<-[r:g]-(b)-[:f]->(c)", "(a:v)-[r]->(b)<-[]-(c)"):
        for group in ("a._key", "b._key", "c._key", "a.c", "b.w", "c.c", "c.w"):
            for item in items:
                one = f"SELECT {group} AS k, {item} FROM MATCH {pattern} GROUP BY {group}"
                two = f"{one}, {group.split('.')[0]}.zz"
                got = texts(d, one)
                assert got == texts(d, two), one
                seen += len(got)
    assert seen > 100
    d.close()
