"""Fuzzy term expansion of the keyword search index against a brute-force
edit-distance scan (rapidfuzz) over the same term list: 10,000 random queries
at distances 1 and 2, with multi-byte characters.

The expansion runs in the C++ test program search_tests (FuzzyOracle), found in
a developer's build tree (build/dev) or the sanitizer tree of scripts/test.sh (build/asan);
the test is skipped when that program or rapidfuzz is missing.
"""
import os
import random
import subprocess

import pytest


rapidfuzz = pytest.importorskip("rapidfuzz")
from rapidfuzz import process  # noqa: E402
from rapidfuzz.distance import Levenshtein  # noqa: E402

ALPHABET = "abcdeilnorstuéüß中"


def random_word(rng, lo=3, hi=10):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(lo, hi)))


def mutate(rng, word, edits):
    chars = list(word)
    for _ in range(edits):
        op = rng.randrange(3)
        pos = rng.randrange(len(chars) + (op == 0))
        if op == 0:
            chars.insert(pos, rng.choice(ALPHABET))
        elif op == 1 and len(chars) > 1:
            del chars[pos]
        elif chars:
            chars[pos] = rng.choice(ALPHABET)
    return "".join(chars)


def test_fuzzy_expansion_equals_brute_force_scan(tmp_path, cpp_test_program):
    prog = cpp_test_program("search_tests")
    rng = random.Random(2024)
    terms = set()
    while len(terms) < 8000:
        w = random_word(rng)
        if len(w.encode()) >= 3:
            terms.add(w)
    terms = sorted(terms)
    queries = []
    for i in range(10000):
        d = 1 + i % 2
        base = rng.choice(terms) if rng.random() < 0.8 else random_word(rng)
        q = mutate(rng, base, rng.randint(0, 3))
        queries.append((d, q if q else "x"))

    cases = tmp_path / "cases.txt"
    out = tmp_path / "out.txt"
    with open(cases, "w", encoding="utf-8") as f:
        f.write(f"{len(terms)}\n")
        f.writelines(t + "\n" for t in terms)
        f.writelines(f"{d} {q}\n" for d, q in queries)
    env = dict(os.environ, VELKORA_FUZZY_CASES=str(cases), VELKORA_FUZZY_OUT=str(out))
    run = subprocess.run([str(prog), "--gtest_filter=FuzzyOracle.*"], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    got = out.read_text(encoding="utf-8").split("\n")[:-1]
    assert len(got) == len(queries)
    assert sum(1 for line in got if line) > 5000  # most queries find something

    for (d, q), line in zip(queries, got):
        found = process.extract(q, terms, scorer=Levenshtein.distance, score_cutoff=d, limit=None)
        want = sorted((t for t, _, _ in found), key=lambda t: t.encode())
        assert (line.split("\t") if line else []) == want, (d, q)
