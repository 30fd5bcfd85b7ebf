"""Shortest-path selects through the Python API against networkx on the same graph.

Builds the power-law graph of the C++ graph benchmark (bench/graph_bench.cc: one
million edges over 200,000 nodes, half of all endpoints drawn uniformly and half
copied from earlier edges, the same splitmix64 sequence, so the same edges and the
same search pairs), loads it into an in-memory velkora database with DB.put and
DB.link and into a networkx DiGraph, then times, per search pair:

  - velkora: db.query of SELECT p.nodes ... FROM MATCH shortest (a)-[p*]->(b)
    (parsing, search and the row as a Hit included),
  - networkx: nx.bidirectional_shortest_path,

checks that both find paths of the same lengths, and prints the times and the
ratio (above 1: velkora is faster).

The database searches its edge lists until the searches on an unchanged graph
have done as much work as building a flat copy of them costs, then builds the
copy and searches that. The first pass (the check, right after loading) runs
over the lists; its paths are compared with those found after the warm-up; --warmup more searches follow before the timing, so that the
times are those of the copy. The first pass's time is printed too.
--velkora-only leaves networkx out (and with it the check of path lengths).

    python bench/bench_shortest.py [--queries 200] [--repeat 3] [--warmup 2000] [--velkora-only]
"""
import argparse
import json
import time

import peers
from velkora import DB

PEERS = {"networkx": "requirements-graph.txt"}

NODES = 200_000
EDGES = 1_000_000
MASK = (1 << 64) - 1


def splitmix64(seed):
    s = seed
    while True:
        s = (s + 0x9E3779B97F4A7C15) & MASK
        z = s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        yield z ^ (z >> 31)


def generate(queries):
    rng = splitmix64(42)
    endpoints = []
    edges = []

    def pick():
        r = next(rng)
        if not endpoints or r & 1:
            return (r >> 1) % NODES
        return endpoints[(r >> 1) % len(endpoints)]

    for _ in range(EDGES):
        f = pick()
        t = pick()
        endpoints.append(f)
        endpoints.append(t)
        edges.append((f, t))
    pairs = [(next(rng) % NODES, next(rng) % NODES) for _ in range(queries)]
    return edges, pairs


def networkx_search(edges):
    """A networkx DiGraph of the edges, and its bidirectional search of one
    pair (the path, or None)."""
    import networkx as nx

    t = time.perf_counter()
    g = nx.DiGraph()
    g.add_nodes_from(f"n{i}" for i in range(NODES))
    g.add_edges_from((f"n{f}", f"n{to}") for f, to in edges)
    print(f"networkx load {time.perf_counter() - t:6.1f} s")

    def search(f, to):
        try:
            return nx.bidirectional_shortest_path(g, f"n{f}", f"n{to}")
        except nx.NetworkXNoPath:
            return None

    return search


def best_per_call(repeat, pairs, fn):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for f, to in pairs:
            fn(f, to)
        best = min(best, (time.perf_counter() - t) / len(pairs))
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=200, help="search pairs (the first 64 are graph_bench's)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--warmup", type=int, default=2000, help="searches between the first pass and the timing")
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_networkx = peers.wanted(PEERS, args.velkora_only)

    t = time.perf_counter()
    edges, pairs = generate(args.queries)
    print(f"graph: {NODES:,} nodes, {len(edges):,} edges, {len(pairs)} search pairs "
          f"(generated in {time.perf_counter() - t:.1f} s)")

    t = time.perf_counter()
    db = DB()
    for i in range(NODES):
        db.put(f"n{i}", "{}")
    for f, to in edges:
        db.link(f"n{f}", f"n{to}", "e")
    print(f"velkora load  {time.perf_counter() - t:6.1f} s")
    theirs = networkx_search(edges) if with_networkx else None

    sql = "SELECT p.nodes AS nodes FROM MATCH shortest (a)-[p*]->(b) WHERE a._key = 'n{}' AND b._key = 'n{}'"

    def ours(f, to):
        return db.query(sql.format(f, to))

    t = time.perf_counter()
    first = [ours(f, to) for f, to in pairs]
    first_ms = (time.perf_counter() - t) / len(pairs) * 1e3
    found = sum(1 for hits in first if hits)
    if theirs is not None:
        for (f, to), hits in zip(pairs, first):
            path = theirs(f, to)
            mine = json.loads(hits[0].payload)["nodes"] if hits else None
            assert (mine is None) == (path is None), (f, to)
            if path is not None:
                assert len(mine) == len(path) and mine[0] == path[0] and mine[-1] == path[-1], (f, to, mine, path)
        print(f"{found} of {len(pairs)} pairs joined by a path; path lengths agree")
    else:
        print(f"{found} of {len(pairs)} pairs joined by a path")
    print(f"{'first pass (ms/query)':<26} velkora {first_ms:8.3f}")
    for i in range(args.warmup):
        ours(*pairs[i % len(pairs)])
    # The same paths as the first pass's, node for node.
    for (f, to), hits in zip(pairs, first):
        assert [h.payload for h in ours(f, to)] == [h.payload for h in hits], (f, to)

    ours_ms = best_per_call(args.repeat, pairs, ours) * 1e3
    if theirs is None:
        print(f"{'shortest path (ms/query)':<26} velkora {ours_ms:8.3f}")
        return
    nx_ms = best_per_call(args.repeat, pairs, theirs) * 1e3
    print(f"{'shortest path (ms/query)':<26} velkora {ours_ms:8.3f}  networkx {nx_ms:8.3f}  "
          f"ratio {nx_ms / ours_ms:6.2f}x")


if __name__ == "__main__":
    main()
