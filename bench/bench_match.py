"""MATCH path counts: velkora against Kuzu on the same power-law graph.

Builds a directed graph of --edges edges whose sources are drawn by preferential
attachment (a few hubs with very many out-edges), loads it into an in-memory velkora
database and into an in-memory Kuzu database, and times on both:

  - a 2-hop path count from 1,000 start nodes,
  - a [*1..3] path count from the same starts,

then a [*1..6] count on a dense cyclic graph (a complete graph of --clique nodes),
which velkora counts per node and depth. Both systems count walks; the counts are
printed next to the times so that they can be compared. Ratios above 1 mean velkora
is faster.

    python bench/bench_match.py [--edges 1000000] [--nodes 100000] [--repeat 3]
"""
import argparse
import csv
import json
import os
import random
import tempfile
import time

import kuzu

from velkora import DB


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


def load_velkora(nodes, edges, starts):
    db = DB()
    start_set = set(starts)
    for i in range(nodes):
        coll = "s" if i in start_set else "n"
        db.put(f"{coll}/{i}", json.dumps({"_collection": coll}))
    key = lambda i: f"{'s' if i in start_set else 'n'}/{i}"  # noqa: E731
    for src, dst in edges:
        db.link(key(src), key(dst), "e")
    return db


def load_kuzu(tmp, nodes, edges, starts):
    start_set = set(starts)
    node_csv = os.path.join(tmp, "nodes.csv")
    edge_csv = os.path.join(tmp, "edges.csv")
    with open(node_csv, "w", newline="") as f:
        w = csv.writer(f)
        for i in range(nodes):
            w.writerow([i, 1 if i in start_set else 0])
    with open(edge_csv, "w", newline="") as f:
        csv.writer(f).writerows(edges)
    conn = kuzu.Connection(kuzu.Database(":memory:"))
    conn.execute("CREATE NODE TABLE N(id INT64, s INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE E(FROM N TO N)")
    conn.execute(f"COPY N FROM '{node_csv}'")
    conn.execute(f"COPY E FROM '{edge_csv}'")
    return conn


def velkora_count(db, sql):
    return json.loads(db.query(sql)[0].payload)["count"]


def kuzu_count(conn, cypher):
    return conn.execute(cypher).get_next()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--starts", type=int, default=1_000)
    ap.add_argument("--clique", type=int, default=60)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rng = random.Random(42)
    edges = power_law_edges(args.nodes, args.edges, rng)
    starts = rng.sample(range(args.nodes), args.starts)

    t = time.perf_counter()
    db = load_velkora(args.nodes, edges, starts)
    print(f"velkora load: {time.perf_counter() - t:.1f} s")
    with tempfile.TemporaryDirectory(prefix="velkora_match_") as tmp:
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
            theirs, their_count = best_of(args.repeat, lambda: kuzu_count(conn, cypher))
            print(f"{name:28s} velkora {ours * 1e3:9.2f} ms ({our_count} paths)   "
                  f"kuzu {theirs * 1e3:9.2f} ms ({their_count} paths)   ratio {theirs / ours:6.2f}")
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
