"""Which node a MATCH row stands for: a WITH stage continues from the node a
row is bound to, and `_key` pins on pattern starts select by the `_key`
member (with a label) or by the whole key (without one).

Random graphs hold the nodes that tell the routes apart: members of `c`
keyed under another prefix, members whose document keeps a `_key` of its
own (one of them equal to another member's), nodes without `_collection`,
edges to nodes that are gone, parallel edges. Every answer is compared with
an enumeration of the same graph in Python, and staged questions with their
unstaged form.
"""
import json
import random
from collections import Counter

import pytest

from velkora import DB

SEEDS = (1, 2, 3)


def make_graph(seed):
    """Nodes (key -> document) and edges (from, type, to), in write order."""
    rng = random.Random(seed)
    docs = {}
    for i in range(14):
        key = f"c/k{i}"
        doc = {"_collection": "c", "name": key}
        if rng.random() < 0.25:
            # Its own _key: sometimes another member's.
            doc["_key"] = rng.choice([f"k{rng.randrange(14)}", "b", "custom"])
        docs[key] = doc
    for i in range(4):
        docs[f"x/k{rng.randrange(20)}"] = {"_collection": "c", "name": f"x{i}"}
    for i in range(4):
        docs[f"d/k{i}"] = {"_collection": "d", "name": f"d/k{i}"}
    for i in range(3):
        docs[f"loose/b{i}"] = {"name": f"loose/b{i}"}
    docs["b"] = {"name": "b", "_collection": "d"}
    for key, doc in docs.items():
        doc["name"] = key
    keys = list(docs)
    edges = [(rng.choice(keys), rng.choice("gh"), rng.choice(keys)) for _ in range(70)]
    gone = rng.sample(keys, 2)
    return docs, edges, gone


def load(db, docs, edges, gone):
    for key, doc in docs.items():
        db.put(key, json.dumps(doc))
    for f, t, to in edges:
        db.link(f, to, t)
    for key in gone:
        db.remove(key)


class Model:
    """The graph as the database holds it, enumerated directly."""

    def __init__(self, db, docs, edges, gone):
        self.stored = {k: json.loads(db.get(k)) for k in docs if k not in gone}
        self.edges = [e for e in edges if e[0] in self.stored and e[2] in self.stored]

    def members(self, coll):
        return [k for k, d in self.stored.items() if d.get("_collection") == coll]

    def out(self, node, etype):
        return [to for f, t, to in self.edges if f == node and t == etype]

    def pinned(self, node, text, label):
        """A pin on a carried start: without a label the whole key or the `_key` member, with one the
        members of the label whose `_key` member is the text."""
        doc = self.stored[node]
        if label is None:
            return node == text or doc.get("_key") == text
        return doc.get("_collection") == label and doc.get("_key") == text


def multiset(db, sql):
    return Counter(json.dumps(json.loads(h.payload), sort_keys=True) for h in db.query(sql))


def rows(*dicts):
    return Counter(json.dumps(d, sort_keys=True) for d in dicts)


def pin_texts(model, rng):
    texts = {"b", "nothing", "c/k1"}
    texts.update(rng.sample(sorted(model.stored), 4))
    texts.update(d["_key"] for d in rng.sample(list(model.stored.values()), 4))
    return sorted(texts)


def check_graph(db, model, seed):
    rng = random.Random(seed)
    # Carried nodes: the staged question and its unstaged form.
    want = rows(*({"b": b, "d": d} for a in model.members("c") for b in model.out(a, "g") for d in model.out(b, "h")))
    staged = "SELECT b.name AS b, d.name AS d FROM MATCH (a:c)-[:g]->(b) WITH b MATCH (b)-[:h]->(d)"
    assert multiset(db, staged) == want
    assert multiset(db, "SELECT b.name AS b, d.name AS d FROM MATCH (a:c)-[:g]->(b)-[:h]->(d)") == want
    # Renamed, carried through two stages, and grouped by node.
    assert multiset(db, "SELECT e.name AS b, d.name AS d FROM MATCH (a:c)-[:g]->(b) WITH b AS e "
                        "MATCH (e)-[:h]->(d)") == want
    assert multiset(db, "SELECT d.name AS d, z.name AS z FROM MATCH (a:c)-[:g]->(b) WITH b MATCH (b)-[:h]->(d) "
                        "WITH d MATCH (d)-[:g]->(z)") == rows(
        *({"d": d, "z": z} for a in model.members("c") for b in model.out(a, "g") for d in model.out(b, "h")
          for z in model.out(d, "g")))
    per_b = Counter(b for a in model.members("c") for b in model.out(a, "g"))
    assert multiset(db, "SELECT b.name AS b, n, d.name AS d FROM MATCH (a:c)-[:g]->(b) "
                        "WITH b, COUNT(*) AS n MATCH (b)-[:h]->(d)") == rows(
        *({"b": b, "n": n, "d": d} for b, n in per_b.items() for d in model.out(b, "h")))
    # A member's value carries no node: the row continues from nothing.
    assert multiset(db, "SELECT d.name AS d FROM MATCH (a:c)-[:g]->(b) WITH b.name AS f MATCH (f)-[:h]->(d)") == Counter()

    for text in pin_texts(model, rng):
        for label in (None, "c"):
            start = f"(b:{label})" if label else "(b)"
            got = multiset(db, f"SELECT b.name AS b, d.name AS d FROM MATCH (a:c)-[:g]->(b) "
                               f"WITH b MATCH {start}-[:h]->(d) WHERE b._key = '{text}'")
            assert got == rows(*({"b": b, "d": d} for a in model.members("c") for b in model.out(a, "g")
                                 if model.pinned(b, text, label) for d in model.out(b, "h"))), (text, label)
        # Pinned pattern starts, on the routes of a MATCH: rows, a total
        # count, grouped counts, no hops.
        starts = [a for a in model.members("c") if model.pinned(a, text, "c")]
        paths = [(a, b) for a in starts for b in model.out(a, "g")]
        assert multiset(db, f"SELECT a.name AS a, b.name AS b FROM MATCH (a:c)-[:g]->(b) WHERE a._key = '{text}'") == \
            rows(*({"a": a, "b": b} for a, b in paths)), text
        assert multiset(db, f"SELECT COUNT(*) AS n FROM MATCH (a:c)-[:g]->(b) WHERE a._key = '{text}'") == \
            rows({"n": len(paths)}), text
        per_a = Counter(a for a, _ in paths)
        assert multiset(db, f"SELECT a.name, COUNT(*) AS n FROM MATCH (a:c)-[:g]->(b) WHERE a._key = '{text}' "
                            f"GROUP BY a.name") == rows(*({"a.name": a, "n": n} for a, n in per_a.items())), text
        assert multiset(db, f"SELECT a.name AS a FROM MATCH (a:c) WHERE a._key = '{text}'") == \
            rows(*({"a": a} for a in starts)), text
        whole = [a for a in model.stored if a == text]
        assert multiset(db, f"SELECT a.name AS a FROM MATCH (a) WHERE a._key = '{text}'") == \
            rows(*({"a": a} for a in whole)), text


@pytest.mark.parametrize("seed", SEEDS)
def test_memory_with_and_without_a_key_index(seed):
    docs, edges, gone = make_graph(seed)
    db = DB()
    load(db, docs, edges, gone)
    model = Model(db, docs, edges, gone)
    check_graph(db, model, seed)
    db.execute("CREATE INDEX ON c USING btree (_key)")
    check_graph(db, model, seed)


@pytest.mark.parametrize("seed", SEEDS[:2])
def test_directory_live_reopened_compacted(tmp_path, seed):
    docs, edges, gone = make_graph(seed)
    path = str(tmp_path / "db")
    with DB(path) as db:
        load(db, docs, edges, gone)
        model = Model(db, docs, edges, gone)
        check_graph(db, model, seed)
    with DB(path) as db:
        check_graph(db, model, seed)
        db.compact()
        check_graph(db, model, seed)
    with DB(path) as db:
        check_graph(db, model, seed)


def test_two_nodes_with_equal_documents_stay_two():
    # Equal payloads (written within one millisecond, so that their stamps
    # agree): a WITH group per node, each continuing along its own edges.
    db = DB()
    doc = {"_collection": "c", "_key": "same", "_id": "same", "_created_unix": 1}
    for _ in range(1000):
        for key in ("c/1", "c/2"):
            db.put(key, json.dumps(doc))
        if db.get("c/1") == db.get("c/2"):
            break
    db.put("c/s", json.dumps({"_collection": "c", "name": "s"}))
    db.put("t/1", json.dumps({"name": "t1"}))
    db.put("t/2", json.dumps({"name": "t2"}))
    for key in ("c/1", "c/2"):
        db.link("c/s", key, "g")
    db.link("c/1", "t/1", "h")
    db.link("c/2", "t/2", "h")
    assert db.get("c/1") == db.get("c/2")
    got = multiset(db, "SELECT n, d.name AS d FROM MATCH (a:c)-[:g]->(b) WITH b, COUNT(*) AS n MATCH (b)-[:h]->(d)")
    assert got == rows({"n": 1, "d": "t1"}, {"n": 1, "d": "t2"})
    # Pinned by their `_key` member, both start.
    assert multiset(db, "SELECT d.name AS d FROM MATCH (a:c)-[:h]->(d) WHERE a._key = 'same'") == rows(
        {"d": "t1"}, {"d": "t2"})
