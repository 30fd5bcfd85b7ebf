"""Tests on single nodes of a MATCH pattern are made as the walk reaches the node: the random checks of
tests/node_tests_check.py (every route against the paths of graph_model.py's enumerator) over a few seeds, in
memory and compacted; then the regressions: a start test on a complete graph that used to build every path
(also as a source of a multi-source select), what the walk bound counts and the remedies its refusal names."""
import json

import pytest

import node_tests_check
from velkora import DB


def rows(d, sql):
    return [json.loads(h.payload) for h in d.query(sql)]


@pytest.mark.parametrize("seed", range(5))
def test_node_tests_answer_like_the_enumerated_walk(seed):
    assert node_tests_check.run_routes(seed) > 0


@pytest.mark.parametrize("seed", range(4))
def test_whole_graph_counts_and_property_starts(seed):
    assert node_tests_check.run_whole_graph(seed) > 0


def test_compacted_and_reopened(tmp_path):
    """Binary records and their columns read after compaction answer alike."""
    assert node_tests_check.run_seed(7, str(tmp_path / "db")) > 0


def complete(n, label="k"):
    d = DB()
    d.execute(f"INSERT INTO {label} (_key, i) VALUES " + ", ".join(f"('{i}', {i})" for i in range(n)))
    for i in range(n):
        for j in range(n):
            if i != j:
                d.link(f"{label}/{i}", f"{label}/{j}", "e")
    return d


@pytest.fixture(scope="module")
def complete220():
    d = complete(220)
    yield d
    d.close()


@pytest.mark.parametrize("indexed", [False, True])
def test_a_start_test_on_a_complete_graph_walks_from_that_start_only(complete220, indexed):
    """N(N-1)^2 = 10,551,420 paths in all: past the walk bound, which only the 219^2 from the one start that
    passes count against."""
    d = complete220
    if indexed:
        d.execute("CREATE INDEX ON k USING btree (i)")
    pattern = "(a:k)-[:e]->(b)-[:e]->(c)"
    n = 219 * 219
    assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern} WHERE a.i = 7") == [{"n": n}]
    assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern} WHERE a._key = '7'") == [{"n": n}]
    assert len(d.query(f"SELECT c.i FROM MATCH {pattern} WHERE a.i = 7")) == n
    assert rows(d, f"SELECT c.i AS i FROM MATCH {pattern} WHERE a.i = 7 LIMIT 3") == [{"i": 1}, {"i": 2}, {"i": 3}]
    assert len(d.query(f"SELECT DISTINCT c.i FROM MATCH {pattern} WHERE a.i = 7")) == 220
    assert rows(d, f"SELECT a.i AS i, COUNT(*) AS n FROM MATCH {pattern} WHERE a.i = 7 GROUP BY a.i") \
        == [{"i": 7, "n": n}]
    # From a: every b but a, then every c but b.
    s = sum(218 * sum(range(220)) + a for a in (218, 219))
    assert rows(d, f"SELECT COUNT(DISTINCT c) AS n, SUM(c.i) AS s FROM MATCH {pattern} WHERE a.i >= 218") \
        == [{"n": 220, "s": s}]
    got = rows(d, f"SELECT n FROM MATCH {pattern} WHERE a.i = 7 WITH COUNT(*) AS n MATCH (x:k) WHERE x.i = 0")
    assert got == [{"n": n}]
    # A test on the middle node stops the walks through the others before they go on.
    assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern} WHERE b.i < 2") == [{"n": 2 * 219 * 219}]
    assert rows(d, f"SELECT COUNT(c) AS n FROM MATCH {pattern} WHERE b.i < 2 AND c.i > 9") \
        == [{"n": 2 * 219 * 210}]
    # Without a test every path counts against the bound; COUNT(*) alone is counted, not walked.
    assert rows(d, f"SELECT COUNT(*) AS n FROM MATCH {pattern}") == [{"n": 220 * 219 * 219}]
    with pytest.raises(OSError, match="exceeds 10000000 walks; narrow the start set, or add LIMIT$"):
        d.query(f"SELECT c.i FROM MATCH {pattern}")


def test_a_pattern_of_a_multi_source_select_tests_its_nodes_as_the_walk_reaches_them(complete220):
    """The same 10,551,420 paths as a source of a multi-source select: a test in the pattern's WHERE on the
    start or on a later node keeps the walk within the bound; one on the other source does not."""
    d = complete220
    d.execute("INSERT INTO s (_key, i) VALUES ('0', 0), ('1', 1)")
    pattern = "MATCH (a:k)-[:e]->(b)-[:e]->(c)"
    assert rows(d, f"SELECT COUNT(*) AS n FROM s AS x, {pattern} WHERE a.i = 7") == [{"n": 2 * 219 * 219}]
    assert rows(d, f"SELECT c.i AS i FROM s AS x, {pattern} WHERE a._key = '7' AND b.i = 3 WHERE x.i = 1 LIMIT 2") \
        == [{"i": 0}, {"i": 1}]
    assert rows(d, f"SELECT MAX(c.i) AS m, COUNT(*) AS n FROM s AS x, {pattern} WHERE b.i = 3 AND c.i = 5") \
        == [{"m": 5.0, "n": 2 * 219}]
    with pytest.raises(OSError, match="exceeds 10000000 walks"):
        d.query(f"SELECT COUNT(*) FROM {pattern}, s AS x WHERE x.i = 0")


def test_the_walk_bound_counts_walks_once():
    """`*2..2` on a complete graph of 200 nodes keeps 200 * 199 walks of one edge and 7,920,200 of two: within
    the bound of 10,000,000, where counting the two-edge walks again as paths used to refuse it. On 225 nodes
    it is past the bound, refused with the remedies that apply."""
    d = complete(200)
    assert rows(d, "SELECT COUNT(DISTINCT b) AS n FROM MATCH (a:k)-[:e*2..2]->(b)") == [{"n": 200}]
    d.close()
    d = complete(225)
    assert rows(d, "SELECT COUNT(*) AS n FROM MATCH (a:k)-[:e*2..2]->(b)") == [{"n": 225 * 224 * 224}]
    # LIMIT is named where the statement has none and one would have ended the walk: the walks past the bound
    # end the pattern, past the first depth that does.
    for sql, remedies in [
        ("SELECT COUNT(DISTINCT b) AS n FROM MATCH (a:k)-[:e*2..2]->(b)", "narrow the hop ranges or the start set"),
        ("SELECT b.i FROM MATCH (a:k)-[:e*2..2]->(b)", "narrow the hop ranges or the start set"),
        ("SELECT b.i FROM MATCH (a:k)-[:e*1..2]->(b)", "narrow the hop ranges or the start set, or add LIMIT"),
        ("SELECT b.i FROM MATCH (a:k)-[:e*1..2]->(b) ORDER BY b.i LIMIT 2", "narrow the hop ranges or the start set"),
        ("SELECT b.i FROM MATCH (a:k)-[:e]->(c)-[:e]->(b)", "narrow the start set, or add LIMIT"),
        ("SELECT DISTINCT b.i FROM MATCH (a:k)-[:e]->(c)-[:e]->(b)", "narrow the start set"),
        ("SELECT b.i FROM MATCH (k/1)-[:e]->()-[:e]->()-[:e]->(b)", "add LIMIT or conditions on the pattern's nodes"),
        ("SELECT b.i FROM MATCH (k/1)-[:e]->()-[:e]->()-[:e]->(b)-[:e]->(c)", "add conditions on the pattern's nodes"),
        ("SELECT b.i FROM MATCH (k/1)-[:e*4..4]->(b)-[:e]->(c)", "narrow the hop ranges"),
    ]:
        with pytest.raises(OSError) as e:
            d.query(sql)
        assert str(e.value) == f"invalid value: graph pattern expansion exceeds 10000000 walks; {remedies}", sql
    # A test on the start that most nodes fail brings it within the bound.
    assert rows(d, "SELECT COUNT(DISTINCT b) AS n FROM MATCH (a:k)-[:e*2..2]->(b) WHERE a.i < 100") == [{"n": 225}]
    d.close()
