"""k-nearest queries through SQL: a declared HNSW index answers them over
its collection (approximately), without one the answer is exact. Checked
against numpy on the same vectors, through every path that changes or
reloads the index."""
import json

import numpy as np
import pytest

from velkora import DB

DIM = 16
K = 10
# The operators of ORDER BY and numpy's distance for each.
METRICS = {
    "<=>": lambda base, q: 1.0 - (base @ q) / (np.linalg.norm(base, axis=1) * np.linalg.norm(q)),
    "<->": lambda base, q: ((base - q) ** 2).sum(axis=1),
    "<#>": lambda base, q: -(base @ q),
}


def clustered(n, seed, clusters=12):
    centres = np.random.default_rng(7).normal(0.0, 3.0, (clusters, DIM))
    rng = np.random.default_rng(seed)
    # Five decimals: SQL literals carry no exponent.
    return np.round(centres[rng.integers(0, clusters, n)] + rng.normal(0.0, 1.0, (n, DIM)), 5).astype(np.float32)


def lit(v):
    return "[" + ", ".join(f"{float(x):.5f}" for x in v) + "]"


def insert(db, coll, start, rows):
    for at in range(0, len(rows), 500):
        values = ", ".join(
            f"('{start + at + i}', {at + i + start}, {lit(v)})" for i, v in enumerate(rows[at:at + 500]))
        db.execute(f"INSERT INTO {coll} (_key, n, emb) VALUES {values}")


class Model:
    """The vectors each collection holds, by key."""

    def __init__(self):
        self.rows = {}

    def put(self, coll, start, rows):
        for i, v in enumerate(rows):
            self.rows[f"{coll}/{start + i}"] = (start + i, v)

    def exact(self, coll, q, op="<=>", k=K, where=lambda n: True):
        keys = [key for key, (n, _) in self.rows.items() if key.startswith(coll + "/") and where(n)]
        base = np.array([self.rows[key][1] for key in keys], dtype=np.float64)
        d = METRICS[op](base, q.astype(np.float64))
        return [keys[i] for i in np.argsort(d, kind="stable")[:k]]


def keys_of(hits):
    return [h.slug for h in hits]


def recall(found, exact):
    return len(set(found) & set(exact)) / max(len(exact), 1)


def plan(db, sql):
    return [json.loads(h.payload) for h in db.explain(sql)]


def vector_step(db, sql):
    (row,) = [r for r in plan(db, sql) if r["step"].startswith("Vector")]
    return row.get("index")


@pytest.fixture
def two_collections():
    """docs holds most of the indexed field's vectors, notes a sixth of them,
    in the same clusters."""
    model = Model()
    db = DB()
    docs, notes = clustered(3000, 1), clustered(600, 2)
    insert(db, "docs", 0, docs)
    insert(db, "notes", 0, notes)
    model.put("docs", 0, docs)
    model.put("notes", 0, notes)
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    return db, model


def check_index_answers(db, model, coll="docs", queries=None, min_recall=0.95):
    queries = clustered(20, 99) if queries is None else queries
    got = []
    for op in METRICS:
        for q in queries:
            for sql, params in [
                (f"SELECT _key FROM {coll} WHERE VECTOR_NEAR(emb, $1, {K})", [q.tolist()]),
                (f"SELECT _key FROM {coll} ORDER BY emb {op} $1 LIMIT {K}", [q.tolist()]),
            ]:
                if "VECTOR_NEAR" in sql and op != "<=>":
                    continue
                found = keys_of(db.query(sql, params))
                assert all(k.startswith(coll + "/") for k in found), sql
                assert len(found) == K == len(set(found))
                got.append(recall(found, model.exact(coll, q, op)))
    assert np.mean(got) >= min_recall


def test_the_index_answers_over_its_collection_only(two_collections):
    db, model = two_collections
    q = clustered(1, 5)[0]
    for sql in [f"SELECT _key FROM docs WHERE VECTOR_NEAR(emb, {lit(q)}, {K})",
                f"SELECT _key FROM docs ORDER BY emb <-> {lit(q)} LIMIT {K}",
                f"SELECT _key FROM docs ORDER BY emb <=> {lit(q)} LIMIT 5 OFFSET 5"]:
        assert vector_step(db, sql) == "hnsw", sql
    check_index_answers(db, model)
    # The same index serves the small collection, where a walk through the
    # graph would mostly meet docs: it measures every member instead.
    sql = f"SELECT _key FROM notes WHERE VECTOR_NEAR(emb, {lit(q)}, {K})"
    assert vector_step(db, sql) is None
    for q in clustered(5, 6):
        for op in METRICS:
            got = keys_of(db.query(f"SELECT _key FROM notes ORDER BY emb {op} $1 LIMIT {K}", [q.tolist()]))
            assert got == model.exact("notes", q, op)
    # L1 has no graph route; OFFSET counts into the limit the graph is asked.
    assert vector_step(db, f"SELECT _key FROM docs ORDER BY emb <+> {lit(q)} LIMIT 3") is None
    page = keys_of(db.query(f"SELECT _key FROM docs ORDER BY emb <-> $1 LIMIT 5 OFFSET 5", [q.tolist()]))
    assert recall(page, model.exact("docs", q, "<->")[5:]) >= 0.6


def test_other_conditions_choose_the_graph_or_the_scan(two_collections):
    db, model = two_collections
    q = clustered(1, 8)[0]
    cases = [
        # (condition, its test, the graph answers)
        ("n >= 200", lambda n: n >= 200, True),
        ("n < 150", lambda n: n < 150, False),
        ("n BETWEEN 10 AND 2990", lambda n: 10 <= n <= 2990, True),
    ]
    for cond, test, graph in cases:
        sql = f"SELECT _key FROM docs WHERE {cond} AND VECTOR_NEAR(emb, {lit(q)}, {K})"
        assert vector_step(db, sql) == ("hnsw" if graph else None), cond
        found = keys_of(db.query(sql))
        exact = model.exact("docs", q, where=test)
        assert all(test(int(k.split("/")[1])) for k in found), cond
        if graph:
            assert recall(found, exact) >= 0.9, cond
        else:
            assert found == exact, cond
        ordered = keys_of(db.query(f"SELECT _key FROM docs WHERE {cond} ORDER BY emb <-> $1 LIMIT {K}", [q.tolist()]))
        assert all(test(int(k.split("/")[1])) for k in ordered), cond
        assert recall(ordered, model.exact("docs", q, "<->", where=test)) >= (0.9 if graph else 1.0), cond


@pytest.mark.parametrize("seed", [11, 12])
def test_without_an_index_answers_are_exact(tmp_path, seed):
    rng = np.random.default_rng(seed)
    base = np.round(rng.normal(size=(400, DIM)), 5).astype(np.float32)
    for db in [DB(), DB(str(tmp_path / f"d{seed}"))]:
        model = Model()
        insert(db, "pts", 0, base[:300])
        insert(db, "other", 0, base[300:])
        model.put("pts", 0, base[:300])
        model.put("other", 0, base[300:])
        for q in rng.normal(size=(6, DIM)).astype(np.float32):
            near = f"SELECT _key FROM pts WHERE VECTOR_NEAR(emb, {lit(q)}, 7)"
            assert vector_step(db, near) is None
            assert keys_of(db.query(near)) == model.exact("pts", q, k=7)
            for op in METRICS:
                sql = f"SELECT _key FROM pts WHERE n < 200 ORDER BY emb {op} $1 LIMIT 7"
                assert keys_of(db.query(sql, [q.tolist()])) == model.exact("pts", q, op, 7, lambda n: n < 200)
        db.close()


@pytest.mark.parametrize("where", ["memory", "directory"])
def test_an_exhaustive_graph_orders_like_the_exact_route(tmp_path, where):
    """With fewer rows than the graph's beam, the index route of every
    measure walks all of them and gives the exact route's answer row for
    row: built, grown row by row, compacted, reopened. (Removals and moves
    may leave a node without links to it, so only graphs grown by insertion
    are sure to be walked whole.) The vectors' lengths spread over two
    orders of magnitude, so the three measures rank them differently."""
    rng = np.random.default_rng(71)

    def rows(n):
        scale = np.exp(rng.uniform(np.log(0.1), np.log(10.0), (n, 1)))
        return np.round(rng.normal(size=(n, DIM)) * scale, 5).astype(np.float32)

    path = str(tmp_path / "db") if where == "directory" else None
    db, plain, model = DB(path), DB(), Model()
    queries = rows(4)

    def add(start, n):
        new = rows(n)
        for target in (db, plain):
            insert(target, "pts", start, new)
        model.put("pts", start, new)

    def check(label):
        for op in METRICS:
            for k in (1, 4, 10):
                sql = f"SELECT _key FROM pts ORDER BY emb {op} $1 LIMIT {k}"
                shown = sql.replace("$1", lit(queries[0]))
                assert vector_step(db, shown) == "hnsw", (label, op)
                assert vector_step(plain, shown) is None, (label, op)
                for q in queries:
                    found = keys_of(db.query(sql, [q.tolist()]))
                    assert found == keys_of(plain.query(sql, [q.tolist()])), (label, op, k)
                    assert found == model.exact("pts", q, op, k), (label, op, k)

    add(0, 36)
    db.execute("CREATE INDEX ON pts USING hnsw (emb)")
    check("built")
    for i in range(4):
        add(100 + i, 1)
    check("grown")
    if path:
        db.compact()
        check("compacted")
        db.close()
        db = DB(path)
        check("compacted and reopened")
        add(200, 3)
        db.close()
        db = DB(path)
        check("reopened after logged writes")
    db.close()
    plain.close()


def spread(rng, n, low=0.1, high=10.0):
    """Random directions with lengths log-uniform in [low, high]."""
    scale = np.exp(rng.uniform(np.log(low), np.log(high), (n, 1)))
    return np.round(rng.normal(size=(n, DIM)) * scale, 5).astype(np.float32)


@pytest.mark.parametrize("where", ["memory", "directory"])
def test_l2_and_dot_orders_follow_every_write(tmp_path, where):
    """Lengths spread over two orders of magnitude, where the nearest by
    cosine are far from the nearest by <-> and the largest by <#>. After the
    first such query, every write reaches the graphs those orders walk: the
    index route answers in the order the rows' current vectors give, never
    with a removed row, and finds the exact route's rows, live, compacted and
    reopened. Moved rows change length by up to 100x, and the last rows are
    longer than every row before. Rows changed after reopening are cleared
    rows given vectors again."""
    rng = np.random.default_rng(81)
    path = str(tmp_path / "db") if where == "directory" else None
    db, model = DB(path), Model()
    n = 1200
    first = spread(rng, n)
    # Near rows: the nearest by <-> are then few and clearly apart.
    queries = first[:10] * rng.uniform(0.9, 1.1, (10, DIM)).astype(np.float32)

    def put_rows(start, rows):
        insert(db, "pts", start, rows)
        model.put("pts", start, rows)

    def check(label):
        for op in ("<->", "<#>"):
            got = []
            sql = f"SELECT _key FROM pts ORDER BY emb {op} $1 LIMIT {K}"
            assert vector_step(db, sql.replace("$1", lit(queries[0]))) == "hnsw", (label, op)
            for q in queries:
                found = keys_of(db.query(sql, [q.tolist()]))
                assert len(found) == K == len(set(found)), (label, op)
                assert all(key in model.rows for key in found), (label, op)
                base = np.array([model.rows[key][1] for key in found], dtype=np.float64)
                d = METRICS[op](base, q.astype(np.float64))
                assert np.all(np.diff(d) >= -1e-4 * (1 + np.abs(d[1:]))), (label, op, found)
                got.append(recall(found, model.exact("pts", q, op)))
            # Rows of this spread are hard to rank by <-> through any graph:
            # hnswlib's index for L2 finds about 0.95 on rows like these.
            assert np.mean(got) >= (0.85 if op == "<->" else 0.9), (label, op, np.mean(got))

    put_rows(0, first)
    db.execute("CREATE INDEX ON pts USING hnsw (emb)")
    check("built")
    live = list(range(n))
    for i in rng.choice(live, 500, replace=False):
        v = spread(rng, 1)[0]
        db.execute(f"UPDATE pts SET emb = {lit(v)} WHERE _key = '{i}'")
        model.rows[f"pts/{i}"] = (int(i), v)
    for i, v in zip(rng.choice(live, 60, replace=False), spread(rng, 60)):
        db.put(f"pts/{i}", json.dumps({"_collection": "pts", "n": int(i), "emb": [float(x) for x in v]}))
        model.rows[f"pts/{i}"] = (int(i), v)
    check("moved")
    # A row whose vector is taken away is no answer.
    cleared = sorted(int(i) for i in rng.choice(live, 80, replace=False))
    db.execute(f"UPDATE pts SET emb = NULL WHERE n IN ({', '.join(map(str, cleared))})")
    for i in cleared:
        model.rows.pop(f"pts/{i}", None)
    check("vectors cleared")
    gone = sorted(int(i) for i in rng.choice(live, 300, replace=False))
    db.execute(f"DELETE FROM pts WHERE n IN ({', '.join(map(str, gone))})")
    for i in gone:
        model.rows.pop(f"pts/{i}", None)
    check("deleted")
    put_rows(n, spread(rng, 200, 12.0, 30.0))
    check("longer rows added")
    if path:
        db.compact()
        check("compacted")
        db.close()
        db = DB(path)
        check("compacted and reopened")
        back = [i for i in cleared if i not in gone][:20]
        for i in list(rng.choice(np.arange(n, n + 200), 60, replace=False)) + back:
            v = spread(rng, 1, 0.1, 1.0)[0]
            db.execute(f"UPDATE pts SET emb = {lit(v)} WHERE _key = '{i}'")
            model.rows[f"pts/{i}"] = (int(i), v)
        check("moved after reopening")
        db.close()
        db = DB(path)
        check("reopened after logged writes")
    db.close()


def test_every_upkeep_path_keeps_the_index_answering(tmp_path):
    model = Model()
    db = DB(str(tmp_path))
    insert(db, "docs", 0, clustered(2500, 21))
    insert(db, "notes", 0, clustered(300, 22))
    model.put("docs", 0, clustered(2500, 21))
    model.put("notes", 0, clustered(300, 22))
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    probe = f"SELECT _key FROM docs WHERE VECTOR_NEAR(emb, {lit(clustered(1, 3)[0])}, {K})"

    def check(label):
        assert vector_step(db, probe) == "hnsw", label
        check_index_answers(db, model, queries=clustered(8, 30))

    check("built")
    insert(db, "docs", 2500, clustered(400, 23))
    model.put("docs", 2500, clustered(400, 23))
    check("inserted")
    # Each UPDATE of a vector moves its one node in the graph.
    moved = clustered(40, 24)
    for i, v in enumerate(moved):
        db.execute(f"UPDATE docs SET emb = {lit(v)} WHERE _key = '{i * 7}'")
        model.rows[f"docs/{i * 7}"] = (i * 7, v)
    check("updated")
    db.execute("DELETE FROM docs WHERE n < 300")
    for i in range(300):
        del model.rows[f"docs/{i}"]
    check("deleted")
    db.execute("DROP TABLE notes")
    model.rows = {k: v for k, v in model.rows.items() if not k.startswith("notes/")}
    check("other table dropped")
    db.compact()
    check("compacted")
    db.close()
    db = DB(str(tmp_path))
    check("compacted and reopened")
    insert(db, "docs", 3000, clustered(100, 25))
    model.put("docs", 3000, clustered(100, 25))
    db.close()
    db = DB(str(tmp_path))
    check("reopened after logged writes")
    db.execute("DROP INDEX ON docs USING HNSW (emb)")
    assert vector_step(db, probe) is None
    for q in clustered(4, 31):
        assert keys_of(db.query(f"SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, {K})", [q.tolist()])) == \
            model.exact("docs", q)
    db.close()


def graph_answers(db, queries):
    """The graph's answers to every measure, keys in order."""
    out = []
    for op in METRICS:
        sql = f"SELECT _key FROM docs ORDER BY emb {op} $1 LIMIT {K}"
        out += [keys_of(db.query(sql, [q.tolist()])) for q in queries]
    return out


def test_moved_nodes_answer_like_a_fresh_build():
    """Vectors rewritten one statement at a time, many in one transaction,
    and several rows of one statement to one equal vector: the graph kept up
    node by node answers at the recall of one built afresh."""
    model = Model()
    db = DB()
    insert(db, "docs", 0, clustered(2000, 51))
    model.put("docs", 0, clustered(2000, 51))
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    rng = np.random.default_rng(52)
    moved = clustered(260, 53)
    for n, v in zip(rng.choice(2000, 200, replace=False), moved[:200]):
        db.execute(f"UPDATE docs SET emb = {lit(v)} WHERE _key = '{n}'")
        model.rows[f"docs/{n}"] = (int(n), v)
    db.execute("BEGIN")
    for i, v in enumerate(moved[200:]):
        db.execute(f"UPDATE docs SET emb = {lit(v)} WHERE _key = '{1000 + i}'")
        model.rows[f"docs/{1000 + i}"] = (1000 + i, v)
    db.execute("COMMIT")
    db.execute(f"UPDATE docs SET emb = {lit(moved[0])} WHERE n >= 1500 AND n < 1510")
    for n in range(1500, 1510):
        model.rows[f"docs/{n}"] = (n, moved[0])
    queries = clustered(12, 54)
    check_index_answers(db, model, queries=queries)
    kept_up = graph_answers(db, queries)
    db.execute("DROP INDEX ON docs USING HNSW (emb)")
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    fresh = graph_answers(db, queries)
    exact = [model.exact("docs", q, op) for op in METRICS for q in queries]
    assert np.mean([recall(a, e) for a, e in zip(kept_up, exact)]) >= \
        np.mean([recall(a, e) for a, e in zip(fresh, exact)]) - 0.02
    db.close()


@pytest.mark.parametrize("where", ["memory", "directory"])
def test_a_failed_transaction_leaves_the_graph_as_it_was(tmp_path, where):
    """Moved, removed and new nodes of a transaction that fails are all
    taken back: the graph answers exactly as before, and the same writes
    without the failing one then answer at recall."""
    model = Model()
    db = DB(str(tmp_path / "db") if where == "directory" else None)
    db.execute("CREATE TABLE typed (v INTEGER)")
    insert(db, "docs", 0, clustered(1500, 61))
    model.put("docs", 0, clustered(1500, 61))
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    queries = clustered(10, 62)
    before = graph_answers(db, queries)
    moved = clustered(60, 63)
    work = [f"UPDATE docs SET emb = {lit(v)} WHERE _key = '{i * 11}'" for i, v in enumerate(moved)]
    work += ["DELETE FROM docs WHERE n >= 1300"]
    work += [f"INSERT INTO docs (_key, n, emb) VALUES ('{2000 + i}', {2000 + i}, {lit(v)})"
             for i, v in enumerate(clustered(80, 64))]
    for bad_at in (0, len(work)):
        db.execute("BEGIN")
        for sql in work[:bad_at] + ["INSERT INTO typed (_key, v) VALUES ('z', 'bad')"] + work[bad_at:]:
            db.execute(sql)
        with pytest.raises(OSError, match="expected Integer"):
            db.execute("COMMIT")
        assert graph_answers(db, queries) == before, bad_at
    db.execute("BEGIN")
    for sql in work:
        db.execute(sql)
    db.execute("COMMIT")
    for i, v in enumerate(moved):
        model.rows[f"docs/{i * 11}"] = (i * 11, v)
    model.rows = {k: v for k, v in model.rows.items() if v[0] < 1300}
    model.put("docs", 2000, clustered(80, 64))
    check_index_answers(db, model, queries=queries)
    db.close()


def test_a_remote_copy_answers_like_the_local_one(tmp_path):
    boto3 = pytest.importorskip("boto3")
    pytest.importorskip("moto.server")
    import os
    import zlib

    from moto_server import REGION, require_signatures, running_server

    local_dir = tmp_path / "db"
    db = DB(str(local_dir))
    insert(db, "docs", 0, clustered(2000, 41))
    insert(db, "notes", 0, clustered(300, 42))
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    db.compact()
    queries = [(f"SELECT _key FROM {c} WHERE VECTOR_NEAR(emb, $1, {K})", c) for c in ("docs", "notes")]
    queries += [(f"SELECT _key FROM docs ORDER BY emb {op} $1 LIMIT {K}", "docs") for op in METRICS]
    probes = clustered(5, 43)
    local = [keys_of(db.query(sql, [q.tolist()])) for sql, _ in queries for q in probes]
    assert all(len(found) == K for found in local)
    db.close()

    files = {n: (local_dir / n).read_bytes() for n in sorted(os.listdir(local_dir))
             if n not in ("db.lock", "wal.log") and (local_dir / n).is_file()}
    with running_server() as (endpoint, setup, key):
        s3 = boto3.client("s3", **setup)
        s3.create_bucket(Bucket="vec")
        for name, body in files.items():
            s3.put_object(Bucket="vec", Key=f"db/{name}", Body=body)
        manifest = {"version": 1, "generation": 1, "created_unix": 1_700_000_000,
                    "segments": [{"name": n, "size": len(b), "crc32": zlib.crc32(b)} for n, b in files.items()]}
        s3.put_object(Bucket="vec", Key="db/manifest.json", Body=json.dumps(manifest).encode())
        require_signatures(endpoint)
        remote = DB.open_s3("s3://vec/db", key["AccessKeyId"], key["SecretAccessKey"], REGION, 1 << 20,
                            endpoint=endpoint, allow_http=True)
        try:
            got = [keys_of(remote.query(sql, [q.tolist()])) for sql, _ in queries for q in probes]
            assert got == local
            assert vector_step(remote, queries[0][0].replace("$1", lit(probes[0]))) == "hnsw"
        finally:
            remote.close()
