"""Vector search against its peers, on the same clustered 128-d vectors.

  PYTHONPATH=build/rel python3 bench/bench_vector.py [--n 100000] [--queries 1000]
      [--bin build/rel/vector_bench] [--big] [--velkora-only]

Makes N base and Q query vectors (points of a 16-d space around 100 centres,
mapped to 128-d, plus noise) and runs on them, for cosine, L2 and dot product:
  - numpy's exact search per query (matrix-vector product, argpartition,
    ordering of the best 10; one BLAS thread) against velkora's exact answer
    through DB.query without an index (VECTOR_NEAR for cosine, ORDER BY
    <-> / <#> LIMIT 10 for the others), one query each in turn;
  - hnswlib (pip; M 16, ef_construction 200, one thread): build time, and
    search QPS and recall@10 for a sweep of ef, one query per call;
  - velkora's graph in C++ (the vector_bench binary, built with
    -DVELKORA_BUILD_BENCH=ON): build time of the graph (linked by cosine) and
    of the bands that searches by L2 and dot product walk, search QPS and
    recall@10 with the query step's beam (ef 50; 100 by dot product);
  - velkora through DB.query with an HNSW index: the time of the first L2
    and the first dot-product query (each builds its bands) against
    hnswlib's build for that space, then QPS and recall@10 per measure,
    against hnswlib's QPS at the same or a higher recall.
  - removals, on velkora's indexed database after those queries and on
    hnswlib's index after its sweep: single-row UPDATEs giving rows new
    vectors (hnswlib: add_items of the label), single-row DELETEs
    (hnswlib: mark_deleted), then DELETEs of 500 rows each until 80 % of
    the rows are gone; then QPS and recall@10 per measure against numpy
    over the rows left (velkora's graph is mended around what it loses,
    hnswlib keeps deleted elements as routing points).
Times are CPU times of the one thread each side runs (the machine is shared:
wall-clock times grow with the load of others, CPU times much less). Ratios
> 1 favour velkora. --big adds a run at 1,000,000 vectors (about 6 GB of
memory at its peak). --velkora-only leaves hnswlib out.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

# One thread on every side: numpy's BLAS would otherwise spread the product
# over every core.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

import peers  # noqa: E402
from velkora import DB  # noqa: E402

PEERS = {"hnswlib": "requirements-vector.txt"}

DIM = 128
K = 10
M = 16
EF_CONSTRUCTION = 200
EF = 50  # the query step's beam for k = 10: max(3k, 50)
EF_DOT = 100  # twice that by dot product
EF_SWEEP = [10, 16, 24, 32, 50, 80, 120, 200, 400, 800]
# velkora's query for each measure, hnswlib's space, and numpy's scores
# (larger is nearer).
MEASURES = {
    "cosine": ("SELECT _key FROM items WHERE VECTOR_NEAR(emb, $1, 10)", "cosine"),
    "l2": ("SELECT _key FROM items ORDER BY emb <-> $1 LIMIT 10", "l2"),
    "dot": ("SELECT _key FROM items ORDER BY emb <#> $1 LIMIT 10", "ip"),
}


def clustered(n, seed, latent=16, clusters=100):
    maps = np.random.default_rng(1)
    proj = maps.standard_normal((latent, DIM)).astype(np.float32)
    centres = 2.0 * maps.standard_normal((clusters, latent)).astype(np.float32)
    rng = np.random.default_rng(seed)
    out = np.empty((n, DIM), dtype=np.float32)
    for at in range(0, n, 100_000):
        m = min(100_000, n - at)
        z = centres[rng.integers(0, clusters, m)] + rng.standard_normal((m, latent)).astype(np.float32)
        out[at:at + m] = z @ proj + 0.1 * rng.standard_normal((m, DIM)).astype(np.float32)
    # Five decimals, so that SQL literals (which carry no exponent) give
    # every side the same vectors.
    return np.round(out.astype(np.float64), 5).astype(np.float32)


def recall(found, exact):
    return float(np.mean([len(set(a) & set(b)) / K for a, b in zip(found, exact)]))


def numpy_prepared(base, measure):
    """What numpy's search computes once, before any query: the normalised
    rows for cosine, the squared norms for L2."""
    if measure == "cosine":
        norms = np.linalg.norm(base, axis=1)
        return base / np.where(norms == 0, 1, norms)[:, None], None
    return base, (base * base).sum(axis=1) if measure == "l2" else None


def numpy_query(prepared, sq, q, measure):
    """The exact ids of one query, nearest first."""
    if measure == "cosine":
        scores = prepared @ (q / np.linalg.norm(q))
    elif measure == "l2":
        scores = 2.0 * (prepared @ q) - sq
    else:
        scores = prepared @ q
    top = np.argpartition(-scores, K)[:K]
    return top[np.argsort(-scores[top])]


def numpy_exact(base, queries, measure):
    """The exact ids per query."""
    prepared, sq = numpy_prepared(base, measure)
    return [numpy_query(prepared, sq, q, measure) for q in queries]


class Removals:
    """What both sides take away: `singles` rows updated to `moved` vectors
    one statement each, `singles` other rows deleted one statement each,
    then the rest of 80 % of the rows deleted 500 at a time. `current` holds
    the vectors after the updates, `alive` the rows left."""

    def __init__(self, base, singles):
        n = len(base)
        order = np.random.default_rng(4).permutation(n)
        singles = min(singles, n // 10)
        self.updated = order[:singles]
        self.moved = clustered(singles, 5)
        self.deleted_one = order[singles:2 * singles]
        self.deleted_many = order[2 * singles:2 * singles + max(0, n * 4 // 5 - singles)]
        self.current = base.copy()
        self.current[self.updated] = self.moved
        self.alive = np.ones(n, dtype=bool)
        self.alive[self.deleted_one] = False
        self.alive[self.deleted_many] = False

    def exact(self, queries, measure):
        """The exact ids per query over the rows left."""
        ids = np.nonzero(self.alive)[0]
        return [ids[top] for top in numpy_exact(self.current[ids], queries, measure)]


def run_hnswlib(base, queries, space, exact, removals=None, exact_after=None):
    import hnswlib

    index = hnswlib.Index(space=space, dim=DIM)
    index.init_index(max_elements=len(base), ef_construction=EF_CONSTRUCTION, M=M)
    index.set_num_threads(1)
    t = time.process_time()
    index.add_items(base, np.arange(len(base)))
    build_s = time.process_time() - t
    sweep = []
    for ef in EF_SWEEP:
        index.set_ef(ef)
        t = time.process_time()
        labels = [index.knn_query(q, k=K, num_threads=1)[0][0] for q in queries]
        qps = len(queries) / (time.process_time() - t)
        sweep.append((ef, recall(labels, exact), qps))
    index.set_ef(EF)
    t = time.process_time()
    index.knn_query(queries, k=K, num_threads=1)
    batch_qps = len(queries) / (time.process_time() - t)
    after = None
    if removals is not None:
        t = time.process_time()
        for i, v in zip(removals.updated, removals.moved):
            index.add_items(v[None, :], np.array([i]))
        update_ms = (time.process_time() - t) * 1000 / max(len(removals.updated), 1)
        t = time.process_time()
        for i in removals.deleted_one:
            index.mark_deleted(int(i))
        delete_ms = (time.process_time() - t) * 1000 / max(len(removals.deleted_one), 1)
        for i in removals.deleted_many:
            index.mark_deleted(int(i))
        t = time.process_time()
        labels = [index.knn_query(q, k=K, num_threads=1)[0][0] for q in queries]
        after = (update_ms, delete_ms, len(queries) / (time.process_time() - t), recall(labels, exact_after))
    del index
    gc.collect()
    return build_s, sweep, batch_qps, after


def qps_at_recall(sweep, r):
    """hnswlib's QPS at the smallest ef of the sweep whose recall reaches r
    (its best recall when none does)."""
    for ef, rec, qps in sweep:
        if rec >= r:
            return ef, rec, qps
    return max(sweep, key=lambda s: s[1])


def fill(db, base):
    for at in range(0, len(base), 2000):
        rows = ", ".join(
            f"('{at + i}', [{','.join(f'{x:.5f}' for x in v.tolist())}])" for i, v in enumerate(base[at:at + 2000]))
        db.execute(f"INSERT INTO items (_key, emb) VALUES {rows}")


def exact_side_by_side(db, sql, base, queries, measure, exact):
    """velkora's exact query against numpy's, one query each in turn, so that
    both meet the same load of the shared machine: (velkora ms, numpy ms,
    recall) per query, over three rounds."""
    params = [[q.tolist()] for q in queries]
    prepared, sq = numpy_prepared(base, measure)
    ours = peer = 0.0
    found = []
    for r in range(3):
        for i, p in enumerate(params):
            t = time.process_time()
            numpy_query(prepared, sq, queries[i], measure)
            peer += time.process_time() - t
            t = time.process_time()
            hits = db.query(sql, p)
            ours += time.process_time() - t
            if r == 0:
                found.append([int(h.slug.split("/")[1]) for h in hits])
    n = 3 * len(params)
    return ours * 1000 / n, peer * 1000 / n, recall(found, exact)


def run_removals(db, removals, queries, exact_after):
    """velkora's side of the removals on `db`: (UPDATE ms, DELETE ms, DELETE
    ms per row in statements of 500, {measure: (QPS, recall@10)} after)."""
    t = time.process_time()
    for i, v in zip(removals.updated, removals.moved):
        db.execute(f"UPDATE items SET emb = $1 WHERE _key = '{i}'", [v.tolist()])
    update_ms = (time.process_time() - t) * 1000 / max(len(removals.updated), 1)
    t = time.process_time()
    for i in removals.deleted_one:
        db.execute(f"DELETE FROM items WHERE _key = '{i}'")
    delete_ms = (time.process_time() - t) * 1000 / max(len(removals.deleted_one), 1)
    many = removals.deleted_many
    t = time.process_time()
    for at in range(0, len(many), 500):
        keys = ", ".join(f"'{i}'" for i in many[at:at + 500])
        db.execute(f"DELETE FROM items WHERE _key IN ({keys})")
    many_ms = (time.process_time() - t) * 1000 / max(len(many), 1)
    after = {}
    for measure, (sql, _) in MEASURES.items():
        found, qps = timed_queries(db, sql, queries)
        after[measure] = (qps, recall(found, exact_after[measure]))
    return update_ms, delete_ms, many_ms, after


def timed_queries(db, sql, queries):
    params = [[q.tolist()] for q in queries]
    t = time.process_time()
    found = [[int(h.slug.split("/")[1]) for h in db.query(sql, p)] for p in params]
    return found, len(queries) / (time.process_time() - t)


def run_cpp(binary, base, queries):
    with tempfile.TemporaryDirectory() as tmp:
        base.tofile(os.path.join(tmp, "base.f32"))
        queries.tofile(os.path.join(tmp, "queries.f32"))
        out = subprocess.run(
            [binary, f"--data={tmp}", "--benchmark_format=json",
             "--benchmark_filter=BM_GraphBuild|BM_GraphSearch|BM_BandsBuild"],
            check=True, capture_output=True, text=True,
        ).stdout
    runs = {b["name"]: b for b in json.loads(out)["benchmarks"]}
    def seconds(run):
        return run["cpu_time"] * {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}[run["time_unit"]]

    builds = {"cosine": seconds(runs["BM_GraphBuild/iterations:1"]),
              "l2": seconds(runs["BM_BandsBuild/1/iterations:1"]),
              "dot": seconds(runs["BM_BandsBuild/2/iterations:1"])}
    by = {"cosine": runs[f"BM_GraphSearch/{EF}/min_time:2.000"],
          "l2": runs[f"BM_GraphSearchBy/1/{EF}/min_time:2.000"],
          "dot": runs[f"BM_GraphSearchBy/2/{EF_DOT}/min_time:2.000"]}
    return builds, {m: (b["items_per_second"], b["recall"]) for m, b in by.items()}


def row(name, ours, peer, lower_better, peer_name, fmt="12.4g"):
    if peer is None:
        print(f"  {name:44}{ours:{fmt}}")
        return
    ratio = (peer / ours) if lower_better else (ours / peer)
    print(f"  {name:44}{ours:{fmt}}{peer:{fmt}}  {ratio:8.2f}x  ({peer_name})")


def run(n, n_queries, binary, exact_queries, with_peers, singles):
    print(f"\n{n} x {DIM} clustered vectors, {n_queries} queries, k {K}, M {M}, "
          f"ef_construction {EF_CONSTRUCTION}, one thread")
    base = clustered(n, 2)
    queries = clustered(n_queries, 3)
    exact = {measure: numpy_exact(base, queries, measure) for measure in MEASURES}

    db = DB()
    fill(db, base)
    exact_rows = {}
    for measure, (sql, _) in MEASURES.items():
        exact_rows[measure] = exact_side_by_side(db, sql, base, queries[:exact_queries], measure,
                                                 exact[measure][:exact_queries])
    t = time.process_time()
    db.execute("CREATE INDEX ON items USING hnsw (emb)")
    db_build_s = time.process_time() - t
    first_query_s = {}
    indexed = {}
    for measure, (sql, _) in MEASURES.items():
        t = time.process_time()
        db.query(sql, [queries[0].tolist()])
        first_query_s[measure] = time.process_time() - t
        found, qps = timed_queries(db, sql, queries)
        indexed[measure] = (qps, recall(found, exact[measure]))
    removals = Removals(base, singles)
    exact_after = {measure: removals.exact(queries, measure) for measure in MEASURES}
    removed = run_removals(db, removals, queries, exact_after)
    db.close()
    del db
    gc.collect()

    cpp = run_cpp(binary, base, queries) if binary and os.path.exists(binary) else None
    hnsw = {}
    if with_peers:
        for measure, (_, space) in MEASURES.items():
            hnsw[measure] = run_hnswlib(base, queries, space, exact[measure], removals, exact_after[measure])

    print(f"  {'':44}{'velkora':>12}{'peer':>12}  {'ratio':>9}")
    for measure in MEASURES:
        ms, numpy_ms, rec = exact_rows[measure]
        row(f"{measure}: exact, no index (ms/query; recall {rec:.3f})", ms, numpy_ms, True,
            "numpy matvec+argpartition")
    def peer_build(measure):
        return hnsw[measure][0] if hnsw else None

    row("graph build, CREATE INDEX (s)", db_build_s, peer_build("cosine"), True, "hnswlib cosine build")
    for measure in ("l2", "dot"):
        row(f"{measure}: first DB.query, builds its bands (s)", first_query_s[measure], peer_build(measure), True,
            f"hnswlib {MEASURES[measure][1]} build")
    if cpp:
        for measure in MEASURES:
            what = "graph" if measure == "cosine" else f"{measure} bands"
            row(f"{what} build, C++ (s)", cpp[0][measure], peer_build(measure), True,
                f"hnswlib {MEASURES[measure][1]} build")
    for measure in MEASURES:
        qps, rec = indexed[measure]
        if not hnsw:
            row(f"{measure}: DB.query recall@10", rec, None, False, "", "12.4f")
            row(f"{measure}: DB.query QPS", qps, None, False, "")
            if cpp:
                cqps, crec = cpp[1][measure]
                beam = EF_DOT if measure == "dot" else EF
                row(f"{measure}: C++ search recall@10 (ef {beam})", crec, None, False, "", "12.4f")
                row(f"{measure}: C++ search QPS (ef {beam})", cqps, None, False, "")
            continue
        build_s, sweep, batch_qps, _ = hnsw[measure]
        ef, peer_rec, peer_qps = qps_at_recall(sweep, rec)
        print(f"  {measure}: hnswlib build {build_s:.1f} s; sweep (ef, recall, QPS): "
              + ", ".join(f"({e}, {r:.4f}, {q:.0f})" for e, r, q in sweep))
        row(f"{measure}: DB.query recall@10", rec, peer_rec, False, f"hnswlib at ef {ef}", "12.4f")
        row(f"{measure}: DB.query QPS", qps, peer_qps, False, f"hnswlib at ef {ef}, one query per call")
        row(f"{measure}: DB.query QPS vs batch", qps, batch_qps, False, f"hnswlib ef {EF}, one batch call")
        if cpp:
            cqps, crec = cpp[1][measure]
            ef, peer_rec, peer_qps = qps_at_recall(sweep, crec)
            beam = EF_DOT if measure == "dot" else EF
            row(f"{measure}: C++ search recall@10 (ef {beam})", crec, peer_rec, False, f"hnswlib at ef {ef}", "12.4f")
            row(f"{measure}: C++ search QPS (ef {beam})", cqps, peer_qps, False, f"hnswlib at ef {ef}")
    update_ms, delete_ms, many_ms, after = removed
    gone = len(removals.deleted_one) + len(removals.deleted_many)
    print(f"  removals: {len(removals.updated)} rows given new vectors, then {gone} of {n} rows deleted "
          f"({len(removals.deleted_one)} one per statement)")
    peer_after = {m: hnsw[m][3] for m in hnsw}
    cos = peer_after.get("cosine")
    row("UPDATE of one row's vector (ms)", update_ms, cos[0] if cos else None, True, "hnswlib add_items, cosine")
    row("DELETE of one row (ms)", delete_ms, cos[1] if cos else None, True, "hnswlib mark_deleted, cosine")
    row("DELETE of 500 rows, per row (ms)", many_ms, None, True, "")
    for measure in MEASURES:
        qps, rec = after[measure]
        peer = peer_after.get(measure)
        row(f"{measure}: after the deletes, DB.query recall@10", rec, peer[3] if peer else None, False,
            f"hnswlib at ef {EF}, deleted kept", "12.4f")
        row(f"{measure}: after the deletes, DB.query QPS", qps, peer[2] if peer else None, False,
            f"hnswlib at ef {EF}, one query per call")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--exact-queries", type=int, default=100, help="queries for the exact (unindexed) rows")
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "rel", "vector_bench"))
    ap.add_argument("--big", action="store_true", help="also run at 1,000,000 vectors")
    ap.add_argument("--singles", type=int, default=1000,
                    help="rows updated, and rows deleted, one statement each (at most a tenth of the rows)")
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_peers = peers.wanted(PEERS, args.velkora_only)
    run(args.n, args.queries, args.bin, args.exact_queries, with_peers, args.singles)
    if args.big:
        run(1_000_000, args.queries, args.bin, args.exact_queries, with_peers, args.singles)


if __name__ == "__main__":
    main()
