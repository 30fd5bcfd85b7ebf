"""Term dictionary look-ups against a plain sorted list and rapidfuzz's
brute-force scan, on the same 100,000 distinct terms and the same queries.

velkora's side runs in the C++ benchmark term_map_bench (build with
-DVELKORA_BUILD_BENCH=ON); rapidfuzz scans the term list once per query
(process.extract with the edit distance as scorer and a cutoff);
--velkora-only leaves rapidfuzz out.

    python bench/bench_search.py [--bin build/plain/term_map_bench] [--terms 100000] [--queries 300]
        [--velkora-only]
"""
import argparse
import json
import os
import random
import subprocess
import tempfile
import time

import peers

PEERS = {"rapidfuzz": "requirements-search.txt"}

SYLLABLES = ["ka", "to", "ri", "ne", "sa", "lu", "mo", "pe", "di", "an", "er", "in", "on", "st", "tr",
             "ch", "ou", "ex", "al", "ve", "é", "ü"]


def make_terms(n, rng):
    terms = set()
    while len(terms) < n:
        w = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 5)))
        if rng.random() < 0.3:
            w += rng.choice(["ing", "ed", "s", "er", "tion"])
        terms.add(w)
    return sorted(terms, key=lambda t: t.encode())


def typo(rng, word):
    chars = list(word)
    pos = rng.randrange(len(chars))
    op = rng.randrange(3)
    if op == 0:
        chars[pos] = rng.choice("abcdefghijklmnopqrstuvwxyz")
    elif op == 1:
        chars.insert(pos, rng.choice("abcdefghijklmnopqrstuvwxyz"))
    elif len(chars) > 1:
        del chars[pos]
    return "".join(chars)


def run_velkora(binary, terms_file, queries_file):
    env = dict(os.environ, VELKORA_TERMS_FILE=terms_file, VELKORA_QUERIES_FILE=queries_file)
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.5"], env=env,
                         capture_output=True, text=True, check=True)
    return {b["name"]: b for b in json.loads(out.stdout)["benchmarks"]}


def rapidfuzz_ns(terms, queries, distance):
    from rapidfuzz import process
    from rapidfuzz.distance import Levenshtein

    t = time.perf_counter()
    found = 0
    for q in queries:
        found += len(process.extract(q, terms, scorer=Levenshtein.distance, score_cutoff=distance, limit=None))
    return (time.perf_counter() - t) / len(queries) * 1e9, found / len(queries)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/plain/term_map_bench")
    ap.add_argument("--terms", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=300)
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_rapidfuzz = peers.wanted(PEERS, args.velkora_only)

    rng = random.Random(11)
    terms = make_terms(args.terms, rng)
    queries = [typo(rng, rng.choice(terms)) for _ in range(args.queries)]
    with tempfile.TemporaryDirectory() as tmp:
        tf, qf = os.path.join(tmp, "terms.txt"), os.path.join(tmp, "queries.txt")
        with open(tf, "w", encoding="utf-8") as f:
            f.writelines(t + "\n" for t in terms)
        with open(qf, "w", encoding="utf-8") as f:
            f.writelines(f"1 {q}\n" for q in queries)
        v = run_velkora(args.bin, tf, qf)

    exact = v["BM_MapExact"]
    print(f"{len(terms)} distinct terms, {len(queries)} queries with one typo each")
    print(f"size: term map {exact['map_bytes'] / 1024:.0f} KiB, sorted list (text + u32 offset) "
          f"{exact['list_bytes'] / 1024:.0f} KiB, ratio {exact['list_bytes'] / exact['map_bytes']:.2f}x smaller")
    sorted_ns = v["BM_SortedListExact"]["real_time"]
    print(f"exact look-up: term map {exact['real_time']:.0f} ns, sorted list {sorted_ns:.0f} ns "
          f"(ratio {sorted_ns / exact['real_time']:.2f})")
    for d in (1, 2):
        ours = v[f"BM_MapFuzzy/{d}"]
        if not with_rapidfuzz:
            print(f"distance {d}: term map {ours['real_time'] / 1000:.1f} us "
                  f"({ours['matches_per_query']:.2f} matches)")
            continue
        peer_ns, peer_found = rapidfuzz_ns(terms, queries, d)
        print(f"distance {d}: term map {ours['real_time'] / 1000:.1f} us "
              f"({ours['matches_per_query']:.2f} matches), rapidfuzz scan {peer_ns / 1000:.1f} us "
              f"({peer_found:.2f} matches), {peer_ns / ours['real_time']:.1f}x faster")


if __name__ == "__main__":
    main()
