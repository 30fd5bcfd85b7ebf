"""Linking and shortest paths: velkora against networkx on the same graph.

Runs the C++ graph benchmark (built with -DVELKORA_BUILD_BENCH=ON; scripts/test.sh
builds it in build/plain), which writes its generated power-law graph of one
million edges and its search pairs to files, then times networkx on the same
edges and the same searches, and prints the ratios; --velkora-only leaves
networkx out.

    python bench/bench_graph.py [--binary build/dev/graph_bench] [--velkora-only]
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

import peers

PEERS = {"networkx": "requirements-graph.txt"}


def networkx_side(edges, queries):
    """networkx's link rate (edges/s) and ms per shortest-path search."""
    import networkx as nx

    t = time.perf_counter()
    g = nx.MultiDiGraph()
    for f, to in edges:
        g.add_edge(f"n{f}", f"n{to}", key="e")
    link_rate = len(edges) / (time.perf_counter() - t)
    sample = queries[:200]
    t = time.perf_counter()
    for f, to in sample:
        try:
            nx.shortest_path(g, f"n{f}", f"n{to}")
        except (nx.NetworkXNoPath, nx.NodeNotFound):
            pass
    return link_rate, (time.perf_counter() - t) / len(sample) * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", help="graph_bench to run (default: build/plain, else build/dev)")
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_networkx = peers.wanted(PEERS, args.velkora_only)
    if args.binary is None:
        found = [p for p in (os.path.join("build", d, "graph_bench") for d in ("plain", "dev")) if os.path.exists(p)]
        if not found:
            ap.error("no graph_bench in build/plain or build/dev: build with -DVELKORA_BUILD_BENCH=ON")
        args.binary = found[0]
    with tempfile.TemporaryDirectory(prefix="velkora_graph_") as tmp:
        prefix = os.path.join(tmp, "g")
        out = subprocess.run([args.binary, "--benchmark_format=json"], check=True, capture_output=True,
                             text=True, env={**os.environ, "VELKORA_GRAPH_BENCH_OUT": prefix}).stdout
        ours = {b["name"]: b for b in json.loads(out)["benchmarks"]}
        edges = [tuple(map(int, line.split())) for line in open(prefix + ".edges")]
        queries = [tuple(map(int, line.split())) for line in open(prefix + ".queries")]

    link_rate = ours["BM_Link/iterations:3"]["items_per_second"]
    sp = next(b for name, b in ours.items() if name.startswith("BM_ShortestPath"))
    ours_ms = sp["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[sp["time_unit"]]
    if not with_networkx:
        print(f"{'link (edges/s)':<28} velkora {link_rate:>12,.0f}")
        print(f"{'shortest path (ms/search)':<28} velkora {ours_ms:>12.3f}")
        return
    nx_link_rate, nx_ms = networkx_side(edges, queries)

    print(f"{'link (edges/s)':<28} velkora {link_rate:>12,.0f}  networkx {nx_link_rate:>12,.0f}  "
          f"ratio {link_rate / nx_link_rate:6.2f}x")
    print(f"{'shortest path (ms/search)':<28} velkora {ours_ms:>12.3f}  networkx {nx_ms:>12.3f}  "
          f"ratio {nx_ms / ours_ms:6.2f}x")
    print("networkx searches bidirectionally; velkora expands levels from both ends, then reruns its")
    print("forward search over the nodes of shortest paths (timed through the C++ call; through")
    print("DB.query: bench/bench_shortest.py).")


if __name__ == "__main__":
    main()
