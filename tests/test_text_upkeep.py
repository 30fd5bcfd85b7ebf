"""The text indexes (GIN, GiST, BM25, keyword search) kept current write by
write answer as indexes built afresh from the same documents: LIKE and
ILIKE, BM25 scores and rankings, SEARCH and SEARCH_SCORE, in memory and in
a directory through compaction and reopening, across failed transactions.

The random runs come from tests/text_upkeep_check.py; scripts/text_upkeep_routes.py
runs them with more seeds and longer sequences.
"""
import json

import pytest
import velkora

import text_upkeep_check


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_text_queries_answer_as_a_fresh_build_in_memory(seed):
    text_upkeep_check.TextRoutes(seed).run(120)


@pytest.mark.parametrize("seed", [4, 5])
def test_text_queries_answer_as_a_fresh_build_in_a_directory(tmp_path, seed):
    text_upkeep_check.TextRoutes(seed, directory=tmp_path / "db").run(80)
