"""Path counts of MATCH against an exact count in Python: a count that fits
64 bits comes back exact, a larger one is refused, never cut to the largest
64-bit number. The routes counted without building paths: the total count
and the counts per final destination (GROUP BY on the last variable)."""
import json
import random
from collections import Counter

import pytest

from velkora import DB

LIMIT = (1 << 64) - 1
REFUSAL = "count exceeds 18446744073709551615"


def random_graph(rng):
    n = rng.randrange(3, 9)
    keys = [f"c/n{i}" for i in range(n)]
    edges = [(rng.choice(keys), rng.choice("pq"), rng.choice(keys)) for _ in range(rng.randrange(n, 5 * n))]
    return keys, edges


def walk_counts(keys, edges, hops):
    """Per final node, the number of paths from every key (exact)."""
    frontier = Counter({k: 1 for k in keys})
    for etype, lo, hi in hops:
        result = Counter()
        level = frontier
        for depth in range(1, hi + 1):
            step = Counter()
            for f, t, to in edges:
                if etype is None or t == etype:
                    if level[f]:
                        step[to] += level[f]
            if depth >= max(lo, 1):
                result.update(step)
            level = step
        frontier = result
    return frontier


def hop_text(etype, lo, hi):
    return f"-[{':' + etype if etype else ''}*{lo}..{hi}]->"


def check(db, sql, want):
    if want > LIMIT:
        with pytest.raises(OSError, match=REFUSAL):
            db.query(sql)
    else:
        assert [json.loads(h.payload) for h in db.query(sql)] == [{"n": want}], sql


# Seeds 0, 4 and 5 hold counts past 64 bits, the others not.
@pytest.mark.parametrize("seed", range(6))
def test_counts_exact_or_refused(seed):
    rng = random.Random(seed)
    keys, edges = random_graph(rng)
    db = DB()
    for k in keys:
        db.put(k, json.dumps({"_collection": "c", "name": k}))
    for f, t, to in edges:
        db.link(f, to, t)
    for _ in range(12):
        hops = [(rng.choice([None, "p", "q"]), rng.randrange(0, 3), rng.randrange(3, 45))
                for _ in range(rng.randrange(1, 3))]
        per_dest = walk_counts(keys, edges, hops)
        total = sum(per_dest.values())
        pattern = "(a:c)" + "".join(hop_text(*h) + (f"(x{i})" if i + 1 < len(hops) else "(b)")
                                    for i, h in enumerate(hops))
        check(db, f"SELECT COUNT(*) AS n FROM MATCH {pattern}", total)
        sql = f"SELECT b.name, COUNT(*) AS n FROM MATCH {pattern} GROUP BY b.name"
        if any(n > LIMIT for n in per_dest.values()):
            with pytest.raises(OSError, match=REFUSAL):
                db.query(sql)
        else:
            got = {json.loads(h.payload)["b.name"]: json.loads(h.payload)["n"] for h in db.query(sql)}
            assert got == {k: n for k, n in per_dest.items() if n}, sql
    # A count larger than 64 bits on the way to a dead end adds nothing.
    check(db, "SELECT COUNT(*) AS n FROM MATCH (a:c)-[*40..40]->(x)-[:none]->(b)", 0)


def test_a_dense_graph_passes_64_bits():
    db = DB()
    keys = [f"c/n{i}" for i in range(10)]
    for k in keys:
        db.put(k, json.dumps({"_collection": "c", "name": k}))
    for f in keys:
        for to in keys:
            db.link(f, to, "e")
    # 10 starts and 10^d paths of each length d.
    check(db, "SELECT COUNT(*) AS n FROM MATCH (a:c)-[*1..18]->(b)", sum(10 * 10 ** d for d in range(1, 19)))
    check(db, "SELECT COUNT(*) AS n FROM MATCH (a:c)-[*1..17]->(b)", sum(10 * 10 ** d for d in range(1, 18)))
    check(db, "SELECT COUNT(*) AS n FROM MATCH (a:c)-[*1..30]->(b)", sum(10 * 10 ** d for d in range(1, 31)))


# Whole-graph patterns whose first hop follows one edge: counted from the
# lists' counts per edge type. Each with its count from the edges (ends
# that are all nodes): (from, type, to) triples.
def in_out(edges, etype):
    ins, outs = Counter(), Counter()
    for f, t, to in edges:
        if etype is None or t == etype:
            outs[f] += 1
            ins[to] += 1
    return ins, outs


WHOLE_GRAPH = [
    ("()-[:p]->()", lambda keys, edges: sum(in_out(edges, "p")[1].values())),
    ("(a:c)-[:p]->(b)-[:q]->(d)", lambda keys, edges: sum(walk_counts(keys, edges, [("p", 1, 1), ("q", 1, 1)]).values())),
    ("()-[:q]->()-[]->()", lambda keys, edges: sum(walk_counts(keys, edges, [("q", 1, 1), (None, 1, 1)]).values())),
    ("(a:c)-[:p]->(b)<-[:q]-(d)",
     lambda keys, edges: sum(n * in_out(edges, "q")[0][k] for k, n in in_out(edges, "p")[0].items())),
    ("()-[:p]->()-[:q*1..2]->()",
     lambda keys, edges: sum(walk_counts(keys, edges, [("p", 1, 1), ("q", 1, 2)]).values())),
]


def test_whole_graph_counts_follow_every_write(tmp_path):
    """The counts per edge type kept with each adjacency list follow link,
    unlink, node removal, an undone transaction, a rolled back one, a
    committed one, the log replayed at reopening and compaction: every count
    equals the one from the edges."""
    rng = random.Random(11)
    keys = [f"c/n{i}" for i in range(12)]
    edges = [(rng.choice(keys), rng.choice("pq"), rng.choice(keys)) for _ in range(70)]
    path = str(tmp_path / "db")
    db = DB(path)

    def counts_agree(route):
        for pattern, want in WHOLE_GRAPH:
            got = json.loads(db.query(f"SELECT COUNT(*) AS n FROM MATCH {pattern}")[0].payload)["n"]
            assert got == want(keys, edges), (route, pattern)

    for k in keys:
        db.put(k, json.dumps({"_collection": "c", "name": k}))
    for f, t, to in edges:
        db.link(f, to, t)
    counts_agree("linked")
    f, t, to = edges[3]
    db.unlink(f, to, t)
    edges = [e for e in edges if e != (f, t, to)]
    counts_agree("unlinked")
    # Removed nodes take their edges along; written again, they are linked again.
    gone = keys[2:5]
    for k in gone:
        db.execute(f"DELETE FROM c WHERE name = '{k}'")
    touched = [e for e in edges if e[0] in gone or e[2] in gone]
    edges = [e for e in edges if e not in touched]
    counts_agree("removed")
    for k in gone:
        db.put(k, json.dumps({"_collection": "c", "name": k}))
    for f, t, to in touched[:len(touched) // 2]:
        db.link(f, to, t)
    edges += touched[:len(touched) // 2]
    counts_agree("written again")
    # A transaction that fails at COMMIT leaves the lists as they were.
    db.execute("BEGIN")
    for sql in ["DELETE FROM c WHERE name = 'c/n7'", f"DELETE ('{edges[0][0]}')-[:{edges[0][1]}]->('{edges[0][2]}')",
                "INSERT ('c/n1')-[:p]->('c/n9'), ('c/n9')-[:q]->('c/n1')", "CREATE TABLE bad (n INTEGER)",
                "INSERT INTO bad (_key, n) VALUES ('x', 'not a number')"]:
        db.execute(sql)
    with pytest.raises(OSError):
        db.execute("COMMIT")
    counts_agree("failed transaction")
    db.execute("BEGIN")
    db.execute("INSERT ('c/n1')-[:p]->('c/n2')")
    db.execute("ROLLBACK")
    counts_agree("rolled back")
    db.execute("BEGIN")
    f, t, to = edges[1]
    db.execute(f"DELETE ('{f}')-[:{t}]->('{to}')")
    db.execute("INSERT ('c/n1')-[:p]->('c/n9'), ('c/n9')-[:q]->('c/n1')")
    db.execute("COMMIT")
    edges = [e for e in edges if e != (f, t, to)] + [("c/n1", "p", "c/n9"), ("c/n9", "q", "c/n1")]
    counts_agree("committed")
    db.close()
    db = DB(path)
    counts_agree("reopened")
    db.compact()
    counts_agree("compacted")
    db.close()
    db = DB(path)
    counts_agree("reopened after compaction")
    db.close()
