"""Vector search against its peers, on the same clustered 128-d vectors.

  python3 bench/bench_vector.py [--n 100000] [--queries 1000] [--bin build/plain/vector_bench]

Makes N base and Q query vectors (points of a 16-d space around 100 centres,
mapped to 128-d, plus noise), writes them to a temporary directory, and runs
on them:
  - hnswlib (pip) with M 16, ef_construction 200, ef 50, one thread: build
    time, search QPS and recall@10 against exact cosine search;
  - numpy's exact search (matrix-vector product over pre-normalised rows,
    argpartition, ordering of the best 10), per query, one BLAS thread;
  - velkora's side in the C++ benchmark binary (build it with
    -DVELKORA_BUILD_BENCH=ON): the graph's build, search QPS and recall with
    the same parameters, and a VECTOR_NEAR SELECT over a collection of the
    same vectors.
Prints both sides and their ratios.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

# One thread on both sides: numpy's BLAS would otherwise spread the product
# over every core.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

try:
    import hnswlib
except ImportError:  # pragma: no cover
    sys.exit("hnswlib is missing: pip install -r bench/requirements-vector.txt")

DIM = 128
K = 10
M = 16
EF_CONSTRUCTION = 200
EF = 50  # the query step's beam for k = 10: max(3k, 50)


def clustered(n, seed, latent=16, clusters=100):
    maps = np.random.default_rng(1)
    proj = maps.standard_normal((latent, DIM)).astype(np.float32)
    centres = 2.0 * maps.standard_normal((clusters, latent)).astype(np.float32)
    rng = np.random.default_rng(seed)
    z = centres[rng.integers(0, clusters, n)] + rng.standard_normal((n, latent)).astype(np.float32)
    noise = 0.1 * rng.standard_normal((n, DIM)).astype(np.float32)
    return (z @ proj + noise).astype(np.float32)


def recall(found, exact):
    return float(np.mean([len(set(a) & set(b)) / K for a, b in zip(found, exact)]))


def run_peers(base, queries):
    norms = np.linalg.norm(base, axis=1, keepdims=True)
    unit = base / np.where(norms == 0, 1, norms)
    qunit = queries / np.linalg.norm(queries, axis=1, keepdims=True)

    # numpy exact search, one query at a time as a SELECT answers it.
    exact = []
    t = time.perf_counter()
    for q in qunit:
        scores = unit @ q
        top = np.argpartition(-scores, K)[:K]
        exact.append(top[np.argsort(-scores[top])])
    numpy_ms = (time.perf_counter() - t) * 1000 / len(qunit)

    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=len(base), ef_construction=EF_CONSTRUCTION, M=M)
    index.set_num_threads(1)
    t = time.perf_counter()
    index.add_items(base, np.arange(len(base)))
    build_s = time.perf_counter() - t
    index.set_ef(EF)
    t = time.perf_counter()
    labels, _ = index.knn_query(queries, k=K, num_threads=1)
    qps = len(queries) / (time.perf_counter() - t)
    return {
        "numpy_ms": numpy_ms,
        "hnswlib_build_s": build_s,
        "hnswlib_qps": qps,
        "hnswlib_recall": recall(labels, exact),
    }


def run_velkora(binary, data_dir):
    out = subprocess.run(
        [binary, f"--data={data_dir}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True,
    ).stdout
    runs = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}

    def seconds(b):
        scale = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}[b["time_unit"]]
        return b["real_time"] * scale

    return {
        "build_s": seconds(runs["BM_GraphBuild"]),
        "qps": runs["BM_GraphSearch"]["items_per_second"],
        "recall": runs["BM_GraphSearch"]["recall"],
        "select_ms": seconds(runs["BM_VectorNearSelect"]) * 1000,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench", "vector_bench"))
    args = ap.parse_args()

    base = clustered(args.n, 2)
    queries = clustered(args.queries, 3)
    with tempfile.TemporaryDirectory() as tmp:
        base.tofile(os.path.join(tmp, "base.f32"))
        queries.tofile(os.path.join(tmp, "queries.f32"))
        peers = run_peers(base, queries)
        ours = run_velkora(args.bin, tmp)

    print(f"{args.n} x {DIM} clustered vectors, {args.queries} queries, k {K}, M {M}, "
          f"ef_construction {EF_CONSTRUCTION}, ef {EF}, one thread")
    rows = [
        ("graph build (s)", ours["build_s"], peers["hnswlib_build_s"], "hnswlib", True),
        ("graph search (QPS)", ours["qps"], peers["hnswlib_qps"], "hnswlib", False),
        ("graph recall@10", ours["recall"], peers["hnswlib_recall"], "hnswlib", False),
        ("VECTOR_NEAR SELECT (ms/query)", ours["select_ms"], peers["numpy_ms"], "numpy exact", True),
    ]
    print(f"{'':32}{'velkora':>12}{'peer':>12}  {'velkora vs peer':>16}")
    for name, ours_v, peer_v, peer, lower_better in rows:
        # Ratio > 1: velkora is better.
        ratio = (peer_v / ours_v) if lower_better else (ours_v / peer_v)
        print(f"{name:32}{ours_v:12.4g}{peer_v:12.4g}  {ratio:9.2f}x ({peer})")


if __name__ == "__main__":
    main()
