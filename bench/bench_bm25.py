"""BM25 ranking against SQLite FTS5 (bm25()) and tantivy on the same documents.

Generates a corpus of documents over a Zipf-distributed vocabulary and a set
of one- to three-word queries, then measures:
  - indexing throughput (documents per second into an empty index);
  - top-10 query latency (mean over the queries);
  - for velkora, the throughput of overwriting one document of the loaded
    collection with a BM25 index declared, kept current per node, against the
    whole-field rebuild per write that it replaces.
velkora runs in bench/bm25_bench (build with -DVELKORA_BUILD_BENCH=ON), through
its SQL entry point: SELECT _key FROM docs WHERE BM25(body, q) > 0
ORDER BY BM25(body, q) DESC LIMIT 10. A query matches documents holding any
of its words in all three systems (FTS5: words joined by OR; tantivy: its
default disjunction). tantivy's writer runs on one thread.

    pip install -r bench/requirements-bm25.txt
    python bench/bench_bm25.py [--docs 100000] [--queries 200] [--build build/plain] [--velkora-only]

--velkora-only leaves tantivy out (velkora and FTS5 still run).
"""
import argparse
import json
import os
import random
import sqlite3
import string
import subprocess
import tempfile
import time

import peers

PEERS = {"tantivy": "requirements-bm25.txt"}


def make_corpus(n_docs, n_queries, seed=7):
    rng = random.Random(seed)
    vocab = set()
    while len(vocab) < 50_000:
        vocab.add("".join(rng.choices(string.ascii_lowercase, k=rng.randint(3, 10))))
    vocab = sorted(vocab)
    rng.shuffle(vocab)
    cum, total = [], 0.0
    for rank in range(len(vocab)):
        total += 1.0 / (rank + 1) ** 1.05
        cum.append(total)
    docs = [" ".join(rng.choices(vocab, cum_weights=cum, k=rng.randint(20, 200))) for _ in range(n_docs)]
    bands = [(0, 100), (100, 3000), (3000, 30_000)]
    queries = []
    for _ in range(n_queries):
        words = []
        for _ in range(rng.randint(1, 3)):
            lo, hi = rng.choice(bands)
            words.append(vocab[rng.randrange(lo, hi)])
        queries.append(" ".join(words))
    return docs, queries


def fts5(docs, queries):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
    t = time.perf_counter()
    with con:
        con.executemany("INSERT INTO t(rowid, body) VALUES (?, ?)", enumerate(docs))
    index_s = time.perf_counter() - t
    sql = "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10"
    match = [" OR ".join(q.split()) for q in queries]
    for m in match[:20]:
        con.execute(sql, (m,)).fetchall()
    t = time.perf_counter()
    for m in match:
        con.execute(sql, (m,)).fetchall()
    query_s = (time.perf_counter() - t) / len(match)
    return len(docs) / index_s, query_s


def tantivy_run(docs, queries):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_integer_field("id", stored=True, indexed=True)
    builder.add_text_field("body", stored=False)
    schema = builder.build()
    index = tantivy.Index(schema)
    t = time.perf_counter()
    writer = index.writer(heap_size=200_000_000, num_threads=1)
    for i, d in enumerate(docs):
        writer.add_document(tantivy.Document(id=i, body=d))
    writer.commit()
    writer.wait_merging_threads()
    index_s = time.perf_counter() - t
    index.reload()
    searcher = index.searcher()
    parsed = [index.parse_query(q, ["body"]) for q in queries]
    for p in parsed[:20]:
        searcher.search(p, 10)
    t = time.perf_counter()
    for p in parsed:
        [searcher.doc(a)["id"][0] for _, a in searcher.search(p, 10).hits]
    query_s = (time.perf_counter() - t) / len(parsed)
    return len(docs) / index_s, query_s


def velkora_run(build_dir, corpus_path, queries_path):
    exe = os.path.join(build_dir, "bm25_bench")
    env = dict(os.environ, VELKORA_BM25_CORPUS=corpus_path, VELKORA_BM25_QUERIES=queries_path)
    out = subprocess.run([exe, "--benchmark_format=json"], env=env, check=True, capture_output=True, text=True)
    res = {b["name"].split("/iterations")[0]: b for b in json.loads(out.stdout)["benchmarks"]}
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

    def seconds(name):
        b = res[name]
        return b["real_time"] * scale[b["time_unit"]]

    return {
        "load_no_index": res["BM_LoadNoIndex"]["items_per_second"],
        "load_with_index": res["BM_LoadWithIndex"]["items_per_second"],
        "build": res["BM_BuildIndex"]["items_per_second"],
        "put_upkeep": 1.0 / seconds("BM_Put/0"),
        "put_rebuild": 1.0 / seconds("BM_Put/1"),
        "query_sql": seconds("BM_QuerySql"),
        "query_index": seconds("BM_QueryIndex"),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--build", default="build/plain")
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_tantivy = peers.wanted(PEERS, args.velkora_only)

    docs, queries = make_corpus(args.docs, args.queries)
    with tempfile.TemporaryDirectory() as tmp:
        corpus_path = os.path.join(tmp, "corpus.txt")
        queries_path = os.path.join(tmp, "queries.txt")
        with open(corpus_path, "w") as f:
            f.write("\n".join(docs) + "\n")
        with open(queries_path, "w") as f:
            f.write("\n".join(queries) + "\n")
        v = velkora_run(args.build, corpus_path, queries_path)
    f_index, f_query = fts5(docs, queries)
    t_index, t_query = tantivy_run(docs, queries) if with_tantivy else (None, None)

    words = sum(len(d.split()) for d in docs)
    print(f"-- {len(docs):,} documents, {words:,} words, {len(queries)} queries")
    print("indexing (documents/s)")
    print(f"  velkora put, BM25 declared  {v['load_with_index']:>12,.0f}   (no index: {v['load_no_index']:,.0f})")
    print(f"  velkora whole-index build   {v['build']:>12,.0f}")
    print(f"  sqlite fts5                 {f_index:>12,.0f}   velkora put / fts5 = {v['load_with_index'] / f_index:.2f}")
    if t_index is not None:
        print(f"  tantivy (1 thread)          {t_index:>12,.0f}   "
              f"velkora put / tantivy = {v['load_with_index'] / t_index:.2f}")
    print("top-10 query latency (mean)")
    print(f"  velkora SQL                 {v['query_sql'] * 1e6:>10,.1f} us   (index alone {v['query_index'] * 1e6:,.1f} us)")
    print(f"  sqlite fts5 bm25()          {f_query * 1e6:>10,.1f} us   fts5 / velkora = {f_query / v['query_sql']:.2f}")
    if t_query is not None:
        print(f"  tantivy                     {t_query * 1e6:>10,.1f} us   "
              f"velkora / tantivy = {v['query_sql'] / t_query:.2f}"
              f"   ratio tantivy / velkora = {t_query / v['query_sql']:.2f} (goal >= 0.5)")
    print("overwrite of one indexed document (puts/s)")
    print(f"  per-node upkeep             {v['put_upkeep']:>12,.0f}")
    print(f"  whole-field rebuild         {v['put_rebuild']:>12,.1f}   speed-up {v['put_upkeep'] / v['put_rebuild']:,.0f}x")


if __name__ == "__main__":
    main()
