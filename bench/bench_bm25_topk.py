"""BM25 top-10 through SQL against tantivy, side by side, at two sizes.

The corpus and queries are those of bench/bench_bm25.py (a Zipf vocabulary,
one- to three-word queries mixing common, middling and rare words). velkora
holds the documents in an in-memory collection with a bm25 index and answers
through DB.query, in two forms:
  order        SELECT _key FROM docs ORDER BY BM25(body, q) DESC LIMIT 10
  where+order  the same with WHERE BM25(body, q) > 0
tantivy answers the same words (its default disjunction) with search(q, 10)
on one thread and fetches each hit's stored id. Per size, both run query by
query in turn, best of --repeat passes; ratio = tantivy time / velkora time.

    pip install -r bench/requirements-bm25.txt
    python bench/bench_bm25_topk.py [--sizes 100000 300000] [--queries 200] [--repeat 3] [--velkora-only]

--velkora-only leaves tantivy out: velkora's times alone.
"""
import argparse
import time

import peers
import velkora
from bench_bm25 import make_corpus

PEERS = {"tantivy": "requirements-bm25.txt"}


def load_velkora(docs):
    db = velkora.DB()
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    for start in range(0, len(docs), 5000):
        rows = ", ".join(f"('d{i}', '{docs[i]}')" for i in range(start, min(start + 5000, len(docs))))
        db.execute("INSERT INTO docs (_key, body) VALUES " + rows)
    return db


def load_tantivy(docs):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_integer_field("id", stored=True, indexed=True)
    builder.add_text_field("body", stored=False)
    index = tantivy.Index(builder.build())
    writer = index.writer(heap_size=200_000_000, num_threads=1)
    for i, d in enumerate(docs):
        writer.add_document(tantivy.Document(id=i, body=d))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    return index


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000, 300_000])
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_tantivy = peers.wanted(PEERS, args.velkora_only)

    for size in args.sizes:
        docs, queries = make_corpus(size, args.queries)
        db = load_velkora(docs)
        if with_tantivy:
            index = load_tantivy(docs)
            searcher = index.searcher()
            parsed = [index.parse_query(q, ["body"]) for q in queries]
        else:
            parsed = []
        shapes = {
            "order": [f"SELECT _key FROM docs ORDER BY BM25(body, '{q}') DESC LIMIT 10" for q in queries],
            "where+order": [f"SELECT _key FROM docs WHERE BM25(body, '{q}') > 0 "
                            f"ORDER BY BM25(body, '{q}') DESC LIMIT 10" for q in queries],
        }
        for sqls in shapes.values():
            for s in sqls[:20]:
                db.query(s)
        for p in parsed[:20]:
            searcher.search(p, 10)
        best = {name: float("inf") for name in shapes}
        best_t = None
        for _ in range(args.repeat):
            for name, sqls in shapes.items():
                t = time.perf_counter()
                for s in sqls:
                    db.query(s)
                best[name] = min(best[name], time.perf_counter() - t)
            if with_tantivy:
                t = time.perf_counter()
                for p in parsed:
                    [searcher.doc(a)["id"][0] for _, a in searcher.search(p, 10).hits]
                best_t = min(best_t or float("inf"), time.perf_counter() - t)
        n = len(queries)
        print(f"-- {size:,} documents, {n} queries, best of {args.repeat}")
        if best_t is not None:
            print(f"  tantivy top 10             {best_t / n * 1e6:9.1f} us/query")
        for name, secs in best.items():
            ratio = f"   ratio tantivy/velkora {best_t / secs:5.2f} (goal >= 1)" if best_t is not None else ""
            print(f"  velkora {name:<18} {secs / n * 1e6:9.1f} us/query{ratio}")
        db.close()


if __name__ == "__main__":
    main()
