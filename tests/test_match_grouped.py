"""Grouped MATCH statements and one-row aggregates against paths enumerated here, on random graphs."""
import json
import random

import pytest

from velkora import DB

MISSING = object()
CITIES = [MISSING, None, "x", "y", 1, 1.0, True]
AGES = [MISSING, 20, 35, 50, "40"]
WEIGHTS = [MISSING, 1, 2.5, -3, 0.5, "heavy"]


def build(seed):
    rng = random.Random(seed)
    d = DB()
    docs = {}
    for i in range(14):
        coll = "u" if i < 10 else "v"
        doc = {"_collection": coll}
        for field, values in (("c", CITIES), ("age", AGES)):
            v = rng.choice(values)
            if v is not MISSING:
                doc[field] = v
        key = f"{coll}/n{i}"
        docs[key] = doc
        d.put(key, json.dumps(doc))
    keys = list(docs)
    edges = []  # (from, to, type, weight or MISSING), parallel edges and loops included
    for _ in range(40):
        src, dst, typ = rng.choice(keys), rng.choice(keys), rng.choice(["f", "f", "g"])
        w = rng.choice(WEIGHTS)
        if w is MISSING:
            d.link(src, dst, typ)
        else:
            d.link_meta(src, dst, typ, json.dumps({"w": w}))
        edges.append((src, dst, typ, w))
    return d, docs, edges


def walks(docs, edges, start, hop):
    """Per hop (type, reverse, lo, hi), the nodes that walks of lo..hi edges reach, with repeats."""
    typ, reverse, lo, hi = hop
    out = []
    level = [start]
    for depth in range(1, hi + 1):
        nxt = []
        for node in level:
            for src, dst, t, _ in edges:
                if typ is not None and t != typ:
                    continue
                if (dst if reverse else src) == node:
                    nxt.append(src if reverse else dst)
        if depth >= max(lo, 1):
            out.extend(nxt)
        level = nxt
    return out


def paths(docs, edges, hops):
    """Every (start, hop destinations) of a pattern starting at the members of u."""
    found = []
    for start in (k for k in docs if k.startswith("u/")):
        partial = [[]]
        for hop in hops:
            partial = [p + [n] for p in partial for n in walks(docs, edges, p[-1] if p else start, hop)]
        found.extend((start, p) for p in partial)
    return found


def holds(op, left, right):
    if left is MISSING:
        return False
    if op == ">":
        return all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in (left, right)) and left > right
    return isinstance(left, str) and left == right


def member(docs, node, field):
    return docs[node].get(field, MISSING)


def canonical(rows):
    return sorted(json.dumps(r, sort_keys=True) for r in rows)


def rows_of(d, sql, ordered=False):
    hits = d.query(sql)
    assert all(h.slug == "" for h in hits)
    rows = [json.dumps(json.loads(h.payload), sort_keys=True) for h in hits]
    return rows if ordered else sorted(rows)


PATTERNS = {
    "(a:u)-[:f]->(b)": ["b"],
    "(a:u)<-[:f]-(b:v)": ["b"],
    "(a:u)-[:f*1..2]->(b)": ["b"],
    "(a:u)-[]->(b)-[:g]->(c)": ["b", "c"],
}
HOPS = {
    "(a:u)-[:f]->(b)": [("f", False, 1, 1)],
    "(a:u)<-[:f]-(b:v)": [("f", True, 1, 1)],
    "(a:u)-[:f*1..2]->(b)": [("f", False, 1, 2)],
    "(a:u)-[]->(b)-[:g]->(c)": [(None, False, 1, 1), ("g", False, 1, 1)],
}
CONDITIONS = ["", "a.age > 30", "b.age > 30", "b.c = 'x'", "a.c = 'y' AND b.age > 10"]


def oracle(docs, edges, pattern, condition, group_vars):
    """Rows {k<i>: value, n: count} grouped by var.c of each of group_vars."""
    hop_vars = PATTERNS[pattern]
    groups = {}
    for start, nodes in paths(docs, edges, HOPS[pattern]):
        bound = {"a": start, **dict(zip(hop_vars, nodes))}
        ok = True
        for cond in filter(None, condition.split(" AND ")):
            var_field, op, lit = cond.split(" ")
            var, field = var_field.split(".")
            ok = ok and holds(op, member(docs, bound[var], field), json.loads(lit.replace("'", '"')))
        if not ok:
            continue
        values = [member(docs, bound[v], "c") for v in group_vars]
        key = tuple("null" if v is MISSING else json.dumps(v) for v in values)
        if key not in groups:
            groups[key] = [values, 0]
        groups[key][1] += 1
    out = []
    for values, n in groups.values():
        row = {f"k{i}": None if v is MISSING else v for i, v in enumerate(values)}
        row["n"] = n
        out.append(row)
    return canonical(out)


def grouped_sql(pattern, condition, group_vars, limit=None):
    items = ", ".join(f"{v}.c AS k{i}" for i, v in enumerate(group_vars))
    where = f" WHERE {condition}" if condition else ""
    by = ", ".join(f"{v}.c" for v in group_vars)
    tail = f" LIMIT {limit}" if limit is not None else ""
    return f"SELECT {items}, COUNT(*) AS n FROM MATCH {pattern}{where} GROUP BY {by}{tail}"


def grouped_cases():
    for pattern, hop_vars in PATTERNS.items():
        groupings = [["a"], [hop_vars[-1]]] + ([hop_vars] if len(hop_vars) > 1 else []) + \
            ([[hop_vars[0]]] if len(hop_vars) > 1 else [])
        for group_vars in groupings:
            for condition in CONDITIONS:
                yield pattern, condition, group_vars


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_grouped_counts_match_enumerated_paths(seed):
    d, docs, edges = build(seed)
    cases = list(grouped_cases())
    expected = [oracle(docs, edges, *c) for c in cases]
    for case, want in zip(cases, expected):
        assert rows_of(d, grouped_sql(*case)) == want, grouped_sql(*case)
    # A limit keeps that many of the groups.
    for case, want in zip(cases, expected):
        got = rows_of(d, grouped_sql(*case, limit=2))
        assert len(got) == min(2, len(want)) and set(got) <= set(want), grouped_sql(*case, limit=2)
    # Field indexes on every grouping and condition field change nothing.
    for coll in ("u", "v"):
        for field in ("c", "age"):
            d.execute(f"CREATE INDEX ON {coll} USING btree ({field})")
    for case, want in zip(cases, expected):
        assert rows_of(d, grouped_sql(*case)) == want, grouped_sql(*case)
    # Members read before are not kept past a write.
    rng = random.Random(seed)
    for key in rng.sample(sorted(docs), 5):
        docs[key]["c"] = rng.choice(["x", "z", 7])
        d.put(key, json.dumps(docs[key]))
    for case in cases:
        assert rows_of(d, grouped_sql(*case)) == oracle(docs, edges, *case), grouped_sql(*case)
    d.close()


EDGE_PATTERNS = {
    "(a:u)-[e:f]->(b)": ("f", False),
    "(a:u)<-[e:f]-(b:v)": ("f", True),
    "(a:u)-[e]->(b)": (None, False),
}


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("pattern", list(EDGE_PATTERNS))
def test_edge_aggregates_match_enumerated_edges(seed, pattern):
    d, docs, edges = build(seed)
    typ, reverse = EDGE_PATTERNS[pattern]
    starts = {k for k in docs if k.startswith("u/")}
    ws = [w if isinstance(w, (int, float)) else 0.0
          for src, dst, t, w in edges
          if (typ is None or t == typ) and (dst if reverse else src) in starts]
    sql = (f"SELECT COUNT(*) AS n, SUM(e.w) AS s, AVG(e.w) AS avg, MIN(e.w * 2) AS lo, MAX(e.w - 1) AS hi, "
           f"SUM(e.w) AS s FROM MATCH {pattern} LIMIT 1")
    hits = d.query(sql)
    assert len(hits) == 1
    row = json.loads(hits[0].payload)
    assert row["n"] == len(ws)
    assert row["s"] == pytest.approx(sum(ws)) and isinstance(row["s"], float)
    if ws:
        assert row["avg"] == pytest.approx(sum(ws) / len(ws))
        assert row["lo"] == min(w * 2 for w in ws) and row["hi"] == max(w - 1 for w in ws)
    else:
        assert row["avg"] is None and row["lo"] is None and row["hi"] is None
    d.close()


@pytest.mark.parametrize("sql, row", [
    # The empty collection counts 0 with a hop.
    ("SELECT count(*) AS n FROM MATCH (a:users)-[:follows]->(b)", {"n": 0}),
    ("SELECT SUM(e.w) AS s, COUNT(*) AS n, MAX(e.w) AS m FROM MATCH (a:users)-[e:follows]->(b)",
     {"s": 0.0, "n": 0, "m": None}),
])
def test_empty_collection(sql, row):
    d = DB()
    d.put("u/a", json.dumps({"_collection": "u"}))
    d.link("u/a", "u/a", "follows")
    assert [json.loads(h.payload) for h in d.query(sql)] == [row]
    d.close()


def test_limit_cuts_the_aggregate_row_not_the_paths():
    d, docs, edges = build(4)
    starts = {k for k in docs if k.startswith("u/")}
    n = sum(1 for src, _, t, _ in edges if t == "f" and src in starts)
    assert n > 1
    for sql in ["SELECT COUNT(*) AS n FROM MATCH (a:u)-[:f]->(b) LIMIT 1",
                "SELECT COUNT(*) AS n, SUM(e.w) AS s FROM MATCH (a:u)-[e:f]->(b) LIMIT 1"]:
        rows = [json.loads(h.payload) for h in d.query(sql)]
        assert len(rows) == 1 and rows[0]["n"] == n, sql
    d.close()


def general_rows(d, sql, extra):
    """The rows of `sql` with the item `extra` AS zz added, which only the general path answers; zz dropped;
    in their order."""
    items_end = sql.index(" FROM MATCH ")
    hits = d.query(f"{sql[:items_end]}, {extra} AS zz{sql[items_end:]}")
    rows = [json.loads(h.payload) for h in hits]
    for r in rows:
        del r["zz"]
    return [json.dumps(r, sort_keys=True) for r in rows]


@pytest.mark.parametrize("seed", [5, 6])
def test_strategies_agree_with_the_general_path(seed):
    d, docs, edges = build(seed)
    for case in grouped_cases():
        sql = grouped_sql(*case)
        # A strict aggregate keeps every grouped strategy out. Groups come in
        # the order of their first path either way.
        assert rows_of(d, sql, ordered=True) == general_rows(d, sql, "SUM(0)"), sql
    # Members read from the key or from the value columns group as those
    # read from the records; a condition on the destination drops its paths.
    for pattern, hop_vars in PATTERNS.items():
        last = hop_vars[-1]
        for field in ("_key", "_collection", "age"):
            for where in ("", f" WHERE {last}.age > 30"):
                sql = (f"SELECT {last}.{field} AS k, {last}.c AS c, COUNT(*) AS n FROM MATCH {pattern}{where} "
                       f"GROUP BY {last}.{field}, {last}.c")
                assert rows_of(d, sql, ordered=True) == general_rows(d, sql, "SUM(0)"), sql
    for pattern in EDGE_PATTERNS:
        sql = f"SELECT COUNT(*) AS n, SUM(e.w) AS s, MIN(e.w) AS lo, MAX(e.w) AS hi FROM MATCH {pattern}"
        # An item on the destination keeps the edge-column aggregate out.
        assert rows_of(d, sql, ordered=True) == general_rows(d, sql, "SUM(b.age)"), sql
    for pattern in PATTERNS:
        sql = f"SELECT COUNT(*) AS n FROM MATCH {pattern}"
        assert rows_of(d, sql, ordered=True) == general_rows(d, sql, "SUM(0)"), sql
    d.close()


@pytest.mark.parametrize("where", ["memory", "dir"])
def test_destination_groups_of_few_among_many_nodes(where, tmp_path):
    """Destinations that are few among many nodes group as the general path groups them: before and after
    writes, inside a transaction and after its ROLLBACK, with an index, and reopened and compacted."""
    rng = random.Random(11)
    path = str(tmp_path / "db") if where == "dir" else None
    d = DB(path) if path else DB()
    values = [None, "x", "y", 1, 1.0, 2.5, True, [1], {"k": 1}]
    docs = {}
    for i in range(3000):
        doc = {"_collection": "m", "i": i}
        if rng.random() < 0.9:
            doc["c"] = rng.choice(values)
        docs[f"m/{i}"] = doc
    for key, doc in docs.items():
        d.put(key, json.dumps(doc))
    for s in range(4):
        d.put(f"u/{s}", json.dumps({"_collection": "u"}))
        for _ in range(25):
            d.link(f"u/{s}", f"m/{rng.randrange(3000)}", "f")
    for _ in range(400):
        d.link(f"m/{rng.randrange(3000)}", f"m/{rng.randrange(3000)}", "f")
    queries = [f"SELECT {v}.{f} AS k, COUNT(*) AS n FROM MATCH {p} GROUP BY {v}.{f}"
               for p, v in (("(a:u)-[:f]->(b)", "b"), ("(a:u)-[:f]->(b)-[:f]->(c)", "c"))
               for f in ("c", "_key", "i")]
    queries.append("SELECT b.c AS k, COUNT(*) AS n FROM MATCH (a:u)-[:f]->(b) WHERE b.i > 1500 GROUP BY b.c")

    def check():
        out = []
        for sql in queries:
            got = rows_of(d, sql, ordered=True)
            assert got == general_rows(d, sql, "SUM(0)"), sql
            out.append(got)
        return out

    check()
    check()  # members now read from the value columns
    for key in rng.sample(sorted(docs), 300):
        d.put(key, json.dumps({"_collection": "m", "i": docs[key]["i"], "c": rng.choice(values)}))
    committed = check()
    d.execute("BEGIN")
    d.execute("UPDATE m SET c = 'z' WHERE i < 1500")
    check()
    d.execute("ROLLBACK")
    assert check() == committed
    d.execute("CREATE INDEX ON m USING btree (c)")
    assert check() == committed
    if path:
        d.close()
        d = DB(path)
        assert check() == committed
        d.compact()
        assert check() == committed
        d.close()
        d = DB(path)
        assert check() == committed
    d.close()
