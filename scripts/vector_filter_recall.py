#!/usr/bin/env python3
"""Recall of VECTOR_NEAR AND-ed with selective filters, against numpy's exact
answer, with the filter written before and after VECTOR_NEAR, with and
without an HNSW index.

    python3 scripts/vector_filter_recall.py [--n 20000] [--queries 20] [--k 10]

Rows hold a clustered 32-d vector, a class c in 0..99 and a number r in
0..n-1. Each query vector is asked with six filters of falling selectivity
(r >= 0, which every row passes; c < 50; c >= 70; c IN (q, q+1) AND
r >= n/2; c = q; r < n/200 AND c != q)
in both written orders. Recall@k is |found ∩ exact| / min(k, rows passing),
where exact is the k nearest by cosine distance among the rows passing, by
numpy. Prints the mean and the worst recall per (index, order) and the number
of answers shorter than min(k, rows passing).
"""
import argparse
import sys

import numpy as np

from velkora import DB

DIM = 32


def vectors(n, seed, latent):
    """Points of a `latent`-d space around 100 centres, mapped to DIM
    dimensions, plus a little noise."""
    maps = np.random.default_rng(1)
    proj = maps.standard_normal((latent, DIM)).astype(np.float32)
    centres = 2.0 * maps.standard_normal((100, latent)).astype(np.float32)
    rng = np.random.default_rng(seed)
    z = centres[rng.integers(0, 100, n)] + rng.standard_normal((n, latent)).astype(np.float32)
    v = z @ proj + 0.1 * rng.standard_normal((n, DIM)).astype(np.float32)
    return np.round(v.astype(np.float64), 5).astype(np.float32)


def literal(v):
    return "[" + ", ".join(f"{x:.5f}" for x in v) + "]"


def filters(q, n):
    """(SQL text, numpy mask builder) pairs for query number q."""
    c0 = q % 100
    c1 = (q + 1) % 100
    return [
        ("r >= 0", lambda c, r: r >= 0),
        ("c < 50", lambda c, r: c < 50),
        ("c >= 70", lambda c, r: c >= 70),
        (f"c IN ({c0}, {c1}) AND r >= {n // 2}", lambda c, r: ((c == c0) | (c == c1)) & (r >= n // 2)),
        (f"c = {c0}", lambda c, r: c == c0),
        (f"r < {n // 200} AND c != {c0}", lambda c, r: (r < n // 200) & (c != c0)),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--queries", type=int, default=20)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--latent", type=int, default=8,
                    help="dimensions the points vary in (32: noise in every direction, hard for any graph)")
    args = ap.parse_args()

    n, k = args.n, args.k
    base = vectors(n, args.seed, args.latent)
    queries = vectors(args.queries, args.seed + 1, args.latent)
    rng = np.random.default_rng(args.seed + 2)
    cls = rng.integers(0, 100, n)
    num = rng.permutation(n)
    unit = base / np.linalg.norm(base, axis=1, keepdims=True)

    db = DB()
    for at in range(0, n, 500):
        rows = ", ".join(f"('k{i}', {literal(base[i])}, {cls[i]}, {num[i]})" for i in range(at, min(n, at + 500)))
        db.execute(f"INSERT INTO items (_key, emb, c, r) VALUES {rows}")

    results = {}
    for indexed in (False, True):
        if indexed:
            db.execute("CREATE INDEX ON items USING hnsw (emb)")
        for qi, qv in enumerate(queries):
            sims = unit @ (qv / np.linalg.norm(qv))
            for fi, (text, mask_of) in enumerate(filters(qi, n)):
                passing = np.nonzero(mask_of(cls, num))[0]
                want = min(k, len(passing))
                order = passing[np.argsort(-sims[passing], kind="stable")[:k]]
                exact = {f"k{i}" for i in order}
                near = f"VECTOR_NEAR(emb, $1, {k})"
                for label, where in (("filter first", f"{text} AND {near}"), ("vector first", f"{near} AND {text}")):
                    hits = db.query(f"SELECT _key FROM items WHERE {where}", [qv.tolist()])
                    found = {h.slug.split("/", 1)[1] for h in hits}
                    r = len(found & exact) / want if want else 1.0
                    key = ("hnsw" if indexed else "exact", label)
                    for key in (key, key + (fi,)):
                        entry = results.setdefault(key, [[], 0])
                        entry[0].append(r)
                        entry[1] += len(hits) < want
    print(f"{n} rows, {args.queries} queries x {len(filters(0, n))} filters, k = {k}")
    for key, (rs, short) in sorted(results.items()):
        index, label = key[:2]
        which = f"filter {key[2]}" if len(key) > 2 else "all"
        print(f"{index:5} {label:12} {which:8}  mean recall {np.mean(rs):.3f}  worst {min(rs):.3f}  "
              f"short answers {short}")
    worst = min(np.mean(rs) for key, (rs, _) in results.items() if len(key) == 2)
    return 0 if worst >= 0.95 else 1


if __name__ == "__main__":
    sys.exit(main())
