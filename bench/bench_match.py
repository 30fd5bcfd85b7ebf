"""MATCH path counts: velkora against Kuzu on the same power-law graph.

Builds a directed graph of --edges edges whose sources are drawn by preferential
attachment (a few hubs with very many out-edges), loads it into an in-memory velkora
database and into an in-memory Kuzu database, and times on both:

  - a 2-hop path count from 1,000 start nodes,
  - a [*1..3] path count from the same starts,
  - rows and groups: path counts and a node-field sum per start (the start
    variable's grouping), path counts per destination and per middle node,
    one row per 2-hop path, an edge-attribute sum per
    destination, and a WITH stage that carries per-node counts into a
    second pattern; their results are compared with Kuzu's,
  - the time a dense 5-hop grouping takes to be refused at the work bound,

then a [*1..6] count on a dense cyclic graph (a complete graph of --clique nodes),
which velkora counts per node and depth. Then, on graphs of one collection at each
of --sizes nodes (ten edges a node, the same power law):

  - the whole-graph 2-hop path count (no start given),
  - a start test that selects one node (`a.i = X`), counted and as rows, beside
    the same pattern pinned by `a._key` (the ratio of the two is velkora's own),
  - 2-hop rows from the starts a test on a text member selects (`a.name < 'n11'`),
  - the same start test against a field index on the member.

Both systems count walks; the counts are printed next to the times so that they can
be compared. Ratios above 1 mean velkora is faster.

    python bench/bench_match.py [--edges 1000000] [--nodes 100000] [--sizes 30000 100000] [--repeat 3]
                                [--velkora-only]

--velkora-only leaves Kuzu out: velkora's times and counts alone.
"""
import argparse
import csv
import json
import os
import random
import tempfile
import time

import peers
from velkora import DB

PEERS = {"kuzu": "requirements-match.txt"}


def power_law_edges(nodes, edges, rng):
    # Each source is drawn from the sources so far (preferential) or uniformly.
    sources = [0]
    out = []
    for _ in range(edges):
        src = rng.choice(sources) if rng.random() < 0.8 else rng.randrange(nodes)
        dst = rng.randrange(nodes)
        sources.append(src)
        out.append((src, dst))
    return out


def best_of(repeat, fn):
    best, value = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        value = fn()
        elapsed = time.perf_counter() - t
        best = elapsed if best is None else min(best, elapsed)
    return best, value


def node_weight(i):
    return i % 97


def edge_weight(src, dst):
    return (src * 31 + dst) % 13


def load_velkora(nodes, edges, starts):
    db = DB()
    start_set = set(starts)
    for i in range(nodes):
        coll = "s" if i in start_set else "n"
        db.put(f"{coll}/{i}", json.dumps({"_collection": coll, "w": node_weight(i)}))
    key = lambda i: f"{'s' if i in start_set else 'n'}/{i}"  # noqa: E731
    for src, dst in edges:
        db.link_meta(key(src), key(dst), "e", f'{{"w":{edge_weight(src, dst)}}}')
    return db


def kuzu_graph(tmp, name, node_columns, node_rows, edge_columns, edge_rows):
    """An in-memory Kuzu database of node table N (`node_columns`, keyed by id) and rel table E
    (`edge_columns` after its ends), copied from CSV files of the rows."""
    import kuzu

    node_csv = os.path.join(tmp, f"{name}_nodes.csv")
    edge_csv = os.path.join(tmp, f"{name}_edges.csv")
    with open(node_csv, "w", newline="") as f:
        csv.writer(f).writerows(node_rows)
    with open(edge_csv, "w", newline="") as f:
        csv.writer(f).writerows(edge_rows)
    conn = kuzu.Connection(kuzu.Database(":memory:"))
    conn.execute(f"CREATE NODE TABLE N({node_columns}, PRIMARY KEY (id))")
    conn.execute(f"CREATE REL TABLE E(FROM N TO N{edge_columns})")
    conn.execute(f"COPY N FROM '{node_csv}'")
    conn.execute(f"COPY E FROM '{edge_csv}'")
    return conn


def load_kuzu(tmp, nodes, edges, starts):
    start_set = set(starts)
    return kuzu_graph(tmp, "starts", "id INT64, s INT64, w INT64",
                      ((i, 1 if i in start_set else 0, node_weight(i)) for i in range(nodes)),
                      ", w INT64", ((src, dst, edge_weight(src, dst)) for src, dst in edges))


def velkora_count(db, sql):
    return json.loads(db.query(sql)[0].payload)["count"]


def kuzu_count(conn, cypher):
    return conn.execute(cypher).get_next()[0]


def velkora_rows(db, sql, columns):
    out = []
    for hit in db.query(sql):
        row = json.loads(hit.payload)
        out.append(tuple(normal(row.get(c)) for c in columns))
    return sorted(out)


def kuzu_rows(conn, cypher):
    result = conn.execute(cypher)
    out = []
    while result.has_next():
        out.append(tuple(normal(v) for v in result.get_next()))
    return sorted(out)


def normal(v):
    # Keys are text in velkora and integers in Kuzu; sums are floats in one
    # and integers in the other.
    if isinstance(v, float) and v.is_integer():
        return int(v)
    if isinstance(v, str) and v.isdigit():
        return int(v)
    return v


# (name, velkora SQL, output columns, Cypher giving the same columns)
ROW_CASES = [
    ("count+sum per start (rows)",
     "SELECT a._key AS k, COUNT(*) AS n, SUM(c.w) AS s FROM MATCH (a:s)-[:e]->(b)-[:e]->(c) GROUP BY a._key",
     ["k", "n", "s"],
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WHERE a.s = 1 RETURN a.id, count(*), sum(c.w)"),
    ("count per start (grouped)",
     "SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:s)-[:e]->(b)-[:e]->(c) GROUP BY a._key",
     ["k", "n"],
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WHERE a.s = 1 RETURN a.id, count(*)"),
    ("count per destination",
     "SELECT c._key AS k, COUNT(*) AS n FROM MATCH (a:s)-[:e]->(b)-[:e]->(c) GROUP BY c._key",
     ["k", "n"],
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WHERE a.s = 1 RETURN c.id, count(*)"),
    ("count per middle node",
     "SELECT b._key AS k, COUNT(*) AS n FROM MATCH (a:s)-[:e]->(b)-[:e]->(c) GROUP BY b._key",
     ["k", "n"],
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WHERE a.s = 1 RETURN b.id, count(*)"),
    ("2-hop rows of fields",
     "SELECT a._key AS a, c.w AS w FROM MATCH (a:s)-[:e]->(b)-[:e]->(c)",
     ["a", "w"],
     "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WHERE a.s = 1 RETURN a.id, c.w"),
    ("edge sum per destination",
     "SELECT c._key AS k, SUM(r.w) AS s FROM MATCH (a:s)-[:e]->(b)-[r:e]->(c) GROUP BY c._key",
     ["k", "s"],
     "MATCH (a:N)-[:E]->(b:N)-[r:E]->(c:N) WHERE a.s = 1 RETURN c.id, sum(r.w)"),
    ("WITH counts, second hop",
     "SELECT b._key AS k, n, c.w AS w FROM MATCH (a:s)-[:e]->(b) "
     "WITH b, COUNT(*) AS n MATCH (b)-[:e]->(c)",
     ["k", "n", "w"],
     "MATCH (a:N)-[:E]->(b:N) WHERE a.s = 1 WITH b, count(*) AS n MATCH (b)-[:E]->(c:N) RETURN b.id, n, c.w"),
]

FIVE_HOPS = "(a:s)-[:e]->(b)-[:e]->(c)-[:e]->(d)-[:e]->(f)-[:e]->(g)"
# Dense groupings that expand past the work bound: the time to the refusal.
REFUSED_CASES = [
    ("5 hops grouped by start", f"SELECT a._key AS k, COUNT(*) AS n FROM MATCH {FIVE_HOPS} GROUP BY a._key"),
    ("5 hops grouped by hop", f"SELECT b._key AS k, COUNT(*) AS n FROM MATCH {FIVE_HOPS} GROUP BY b._key"),
    ("5 hops, sum per start", f"SELECT a._key AS k, SUM(g.w) AS s FROM MATCH {FIVE_HOPS} GROUP BY a._key"),
]


def load_one_collection(nodes, edges):
    """Every node in collection n: {w, i, name}; edges typed e."""
    db = DB()
    for lo in range(0, nodes, 5000):
        values = ", ".join(f"('{i}', {node_weight(i)}, {i}, 'n{i}')" for i in range(lo, min(nodes, lo + 5000)))
        db.execute(f"INSERT INTO n (_key, w, i, name) VALUES {values}")
    for src, dst in edges:
        db.link(f"n/{src}", f"n/{dst}", "e")
    return db


def load_kuzu_one_collection(tmp, nodes, edges):
    return kuzu_graph(tmp, "one", "id INT64, w INT64, name STRING",
                      ((i, node_weight(i), f"n{i}") for i in range(nodes)), "", edges)


def velkora_len(db, sql):
    return len(db.query(sql))


def kuzu_len(conn, cypher):
    result = conn.execute(cypher)
    n = 0
    while result.has_next():
        result.get_next()
        n += 1
    return n


TWO_HOPS = "(a:n)-[:e]->(b)-[:e]->(c)"
KUZU_TWO_HOPS = "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N)"


def one_collection_cases(pick):
    """(name, velkora SQL, how velkora's answer is read, Cypher or None, how Kuzu's is read)."""
    return [
        ("whole-graph 2-hop count", f"SELECT COUNT(*) FROM MATCH {TWO_HOPS}", velkora_count,
         f"{KUZU_TWO_HOPS} RETURN count(*)", kuzu_count),
        ("whole-graph 2-hop, no label", "SELECT COUNT(*) FROM MATCH ()-[:e]->()-[:e]->()", velkora_count,
         f"{KUZU_TWO_HOPS} RETURN count(*)", kuzu_count),
        ("start test, 2-hop count", f"SELECT COUNT(*) FROM MATCH {TWO_HOPS} WHERE a.i = {pick}", velkora_count,
         f"{KUZU_TWO_HOPS} WHERE a.id = {pick} RETURN count(*)", kuzu_count),
        ("_key pin, 2-hop count", f"SELECT COUNT(*) FROM MATCH {TWO_HOPS} WHERE a._key = '{pick}'", velkora_count,
         f"{KUZU_TWO_HOPS} WHERE a.id = {pick} RETURN count(*)", kuzu_count),
        ("start test, 2-hop rows", f"SELECT c.w FROM MATCH {TWO_HOPS} WHERE a.i = {pick}", velkora_len,
         f"{KUZU_TWO_HOPS} WHERE a.id = {pick} RETURN c.w", kuzu_len),
        ("_key pin, 2-hop rows", f"SELECT c.w FROM MATCH {TWO_HOPS} WHERE a._key = '{pick}'", velkora_len,
         f"{KUZU_TWO_HOPS} WHERE a.id = {pick} RETURN c.w", kuzu_len),
        ("name < 'n11', 2-hop rows", f"SELECT a._key, c.w FROM MATCH {TWO_HOPS} WHERE a.name < 'n11'", velkora_len,
         f"{KUZU_TWO_HOPS} WHERE a.name < 'n11' RETURN a.id, c.w", kuzu_len),
    ]


def bench_one_collection(sizes, repeat, with_kuzu):
    """The cases of one_collection_cases at each size, then the start tests again over a field index."""
    for nodes in sizes:
        rng = random.Random(7)
        edges = power_law_edges(nodes, nodes * 10, rng)
        # A node with out-edges whose targets have some too.
        pick = edges[len(edges) // 2][0]
        t = time.perf_counter()
        db = load_one_collection(nodes, edges)
        print(f"-- one collection, {nodes} nodes, {len(edges)} edges (velkora load {time.perf_counter() - t:.1f} s)")
        with tempfile.TemporaryDirectory(prefix="velkora_match_") as tmp:
            conn = load_kuzu_one_collection(tmp, nodes, edges) if with_kuzu else None
            times = {}
            for indexed in (False, True):
                if indexed:
                    db.execute("CREATE INDEX ON n USING btree (i)")
                    db.execute("CREATE INDEX ON n USING btree (name)")
                for name, sql, ours_fn, cypher, theirs_fn in one_collection_cases(pick):
                    if indexed and "test" not in name and "name" not in name:
                        continue
                    label = f"{name}{' (index)' if indexed else ''}"
                    ours, answer = best_of(repeat, lambda: ours_fn(db, sql))
                    times[label] = ours
                    line = f"{label:34s} velkora {ours * 1e3:9.2f} ms ({answer})"
                    if conn is not None and cypher is not None:
                        theirs, their_answer = best_of(repeat, lambda: theirs_fn(conn, cypher))
                        same = "equal" if answer == their_answer else f"DIFFERENT ({their_answer})"
                        line += f"   kuzu {theirs * 1e3:9.2f} ms   ratio {theirs / ours:6.2f}   {same}"
                    print(line)
            for kind in ("count", "rows"):
                pinned = times[f"_key pin, 2-hop {kind}"]
                for label in (f"start test, 2-hop {kind}", f"start test, 2-hop {kind} (index)"):
                    print(f"{label:34s} costs {times[label] / pinned:5.2f}x the _key pin")
        db.close()


def velkora_refusal(db, sql):
    try:
        db.query(sql)
    except Exception as e:  # noqa: BLE001 - the refusal is the expected outcome
        return type(e).__name__
    return "no refusal"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--starts", type=int, default=1_000)
    ap.add_argument("--clique", type=int, default=60)
    ap.add_argument("--sizes", type=int, nargs="+", default=[30_000, 100_000],
                    help="node counts of the one-collection graphs (ten edges a node)")
    ap.add_argument("--repeat", type=int, default=3)
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_kuzu = peers.wanted(PEERS, args.velkora_only)
    rng = random.Random(42)
    edges = power_law_edges(args.nodes, args.edges, rng)
    starts = rng.sample(range(args.nodes), args.starts)

    t = time.perf_counter()
    db = load_velkora(args.nodes, edges, starts)
    print(f"velkora load: {time.perf_counter() - t:.1f} s")
    with tempfile.TemporaryDirectory(prefix="velkora_match_") as tmp:
        conn = None
        if with_kuzu:
            t = time.perf_counter()
            conn = load_kuzu(tmp, args.nodes, edges, starts)
            print(f"kuzu load:    {time.perf_counter() - t:.1f} s")

        cases = [
            ("2-hop count from starts", "SELECT COUNT(*) FROM MATCH (a:s)-[:e*2..2]->(b)",
             "MATCH (a:N)-[:E*2..2]->(b:N) WHERE a.s = 1 RETURN count(*)"),
            ("[*1..3] count from starts", "SELECT COUNT(*) FROM MATCH (a:s)-[:e*1..3]->(b)",
             "MATCH (a:N)-[:E*1..3]->(b:N) WHERE a.s = 1 RETURN count(*)"),
        ]
        for name, sql, cypher in cases:
            ours, our_count = best_of(args.repeat, lambda: velkora_count(db, sql))
            line = f"{name:28s} velkora {ours * 1e3:9.2f} ms ({our_count} paths)"
            if conn is None:
                print(line)
                continue
            theirs, their_count = best_of(args.repeat, lambda: kuzu_count(conn, cypher))
            print(f"{line}   kuzu {theirs * 1e3:9.2f} ms ({their_count} paths)   ratio {theirs / ours:6.2f}")
        for name, sql, columns, cypher in ROW_CASES:
            ours, our_rows = best_of(args.repeat, lambda: velkora_rows(db, sql, columns))
            if conn is None:
                print(f"{name:28s} velkora {ours * 1e3:9.2f} ms ({len(our_rows)} rows)")
                continue
            theirs, their_rows = best_of(args.repeat, lambda: kuzu_rows(conn, cypher))
            same = "equal" if our_rows == their_rows else "DIFFERENT"
            print(f"{name:28s} velkora {ours * 1e3:9.2f} ms ({len(our_rows)} rows)   "
                  f"kuzu {theirs * 1e3:9.2f} ms ({len(their_rows)} rows)   ratio {theirs / ours:6.2f}   {same}")
        for name, sql in REFUSED_CASES:
            ours, outcome = best_of(args.repeat, lambda: velkora_refusal(db, sql))
            print(f"{name:28s} velkora {ours * 1e3:9.2f} ms ({outcome})")
    db.close()

    # A complete directed graph: walks of length up to 6 grow as n^6, counts stay polynomial.
    clique = DB()
    for i in range(args.clique):
        clique.put(f"k/{i}", json.dumps({"_collection": "k"}))
    for i in range(args.clique):
        for j in range(args.clique):
            if i != j:
                clique.link(f"k/{i}", f"k/{j}", "e")
    ours, count = best_of(args.repeat, lambda: velkora_count(clique, "SELECT COUNT(*) FROM MATCH (a:k)-[*1..6]->(b)"))
    print(f"{'[*1..6] count, K' + str(args.clique):28s} velkora {ours * 1e3:9.2f} ms ({count} walks)")
    clique.close()

    bench_one_collection(args.sizes, args.repeat, with_kuzu)


if __name__ == "__main__":
    main()
