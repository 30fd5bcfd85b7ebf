"""MATCH path counts: velkora against Kuzu on the same power-law graph.

Builds a directed graph of --edges edges whose sources are drawn by preferential
attachment (a few hubs with very many out-edges), loads it into an in-memory velkora
database and into an in-memory Kuzu database, and times on both:

  - a 2-hop path count from 1,000 start nodes,
  - a [*1..3] path count from the same starts,
  - rows and groups: path counts and a node-field sum per start (the start
    variable's grouping), one row per 2-hop path, an edge-attribute sum per
    destination, and a WITH stage that carries per-node counts into a
    second pattern; their results are compared with Kuzu's,
  - the time a dense 5-hop grouping takes to be refused at the work bound,

then a [*1..6] count on a dense cyclic graph (a complete graph of --clique nodes),
which velkora counts per node and depth. Both systems count walks; the counts are
printed next to the times so that they can be compared. Ratios above 1 mean velkora
is faster.

    python bench/bench_match.py [--edges 1000000] [--nodes 100000] [--repeat 3] [--velkora-only]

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


def load_kuzu(tmp, nodes, edges, starts):
    import kuzu

    start_set = set(starts)
    node_csv = os.path.join(tmp, "nodes.csv")
    edge_csv = os.path.join(tmp, "edges.csv")
    with open(node_csv, "w", newline="") as f:
        w = csv.writer(f)
        for i in range(nodes):
            w.writerow([i, 1 if i in start_set else 0, node_weight(i)])
    with open(edge_csv, "w", newline="") as f:
        csv.writer(f).writerows((src, dst, edge_weight(src, dst)) for src, dst in edges)
    conn = kuzu.Connection(kuzu.Database(":memory:"))
    conn.execute("CREATE NODE TABLE N(id INT64, s INT64, w INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE E(FROM N TO N, w INT64)")
    conn.execute(f"COPY N FROM '{node_csv}'")
    conn.execute(f"COPY E FROM '{edge_csv}'")
    return conn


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


if __name__ == "__main__":
    main()
