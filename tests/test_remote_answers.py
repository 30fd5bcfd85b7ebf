"""A database opened from moto's S3 server on loopback answers like the
directory it was compacted from, on random data (fixed seed): nodes, edges,
MATCH, shortest paths, LIKE, BM25, fuzzy search, spatial and vector queries,
with a memory cache, a cache too small to hold two blocks, and a cache
directory cold and warm."""
import json
import random

import pytest

boto3 = pytest.importorskip("boto3")
pytest.importorskip("moto.server")

from moto_server import REGION, database_files, require_signatures, running_server, upload  # noqa: E402

from velkora import DB  # noqa: E402

BUCKET = "answers"
WORDS = "graph vector index node edge query store cache block remote local answer server apple banana".split()
CITIES = ["Paris", "Lyon", "Nice", "Lille"]
USERS = 400

QUERIES = [
    "SELECT * FROM users ORDER BY _key",
    "SELECT COUNT(*) FROM users WHERE age < 50",
    "SELECT _key, name, age FROM users WHERE age >= 30 AND age < 40 ORDER BY age, _key",
    "SELECT city, COUNT(*) AS n, AVG(age) AS a FROM users GROUP BY city ORDER BY city",
    # Edges and paths.
    "SELECT COUNT(*) FROM MATCH (a:users)-[:follows*1..2]->(b) WHERE a.age < 30",
    "SELECT a._key, b._key, e.w FROM MATCH (a:users)-[e:rates]->(b) WHERE e.w >= 'k8'",
    "SELECT b.city, COUNT(*) AS n FROM MATCH (a:users)-[:follows]->(b) WHERE a.city = 'Paris' GROUP BY b.city "
    "ORDER BY b.city",
    "SELECT p FROM MATCH shortest((a)-[p]->(b)) WHERE a._key = 'users/u1' AND b._key = 'users/u7'",
    # Trigram LIKE through the GIN index.
    "SELECT _key, name FROM users WHERE name LIKE '%ab%' ORDER BY _key",
    "SELECT _key FROM users WHERE name ILIKE 'C%E%' ORDER BY _key",
    # BM25 and fuzzy keyword search.
    "SELECT _key, BM25(bio, 'graph apple') AS s FROM users WHERE BM25(bio, 'graph apple') > 0 ORDER BY _key",
    "SELECT _key, SEARCH_SCORE('grapg') AS s FROM users WHERE SEARCH('grapg') ORDER BY _key",
    # Spatial.
    "SELECT _key, ST_DISTANCE_KM(loc, POINT(2.5 48.5)) AS d FROM users WHERE ST_DWITHIN(loc, POINT(2.5 48.5), 15) "
    "ORDER BY _key",
    # Vectors: through an HNSW graph, and without an index.
    "SELECT _key FROM items WHERE VECTOR_NEAR(emb, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8], 7)",
    "SELECT _key FROM items ORDER BY emb <=> [0.5, 0.5, 0.5, 0.5, 0.1, 0.1, 0.1, 0.1] LIMIT 7",
    "SELECT _key FROM docs WHERE VECTOR_NEAR(v, [0.1, 0.2, 0.3, 0.4], 7)",
    "SELECT _key, t FROM docs ORDER BY v <-> [0.5, 0.5, 0.5, 0.5] LIMIT 7",
    # A `_key` test: users/u3, and x/u5, which holds the `_key` u3.
    "SELECT _id, name FROM users WHERE _key = 'u3'",
    "SELECT _id, name FROM users WHERE _key = 'u5' OR _key = 'u3'",
    # Every vector, and none of the rows whose vector was taken.
    "SELECT _key FROM items WHERE VECTOR_NEAR(emb, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8], 1000)",
    "SELECT _key FROM docs WHERE VECTOR_NEAR(v, [0.1, 0.2, 0.3, 0.4], 1000)",
]
TAKEN = {"items/i3", "items/i9", "docs/d4"}


# Their rows come in no fixed order: compared sorted.
UNORDERED = {QUERIES[5]}


def build(path, seed=37):
    rng = random.Random(seed)
    db = DB(str(path))
    db.execute("CREATE TABLE users (name TEXT, age INTEGER)")
    for index in ("btree (age)", "gin (name)", "bm25 (bio)", "search (bio)", "spatial (loc)"):
        db.execute(f"CREATE INDEX ON users USING {index}")
    for i in range(USERS):
        doc = {
            "_collection": "users",
            "name": "".join(rng.choice("abcdefgh") for _ in range(6)),
            "age": rng.randrange(100),
            "city": rng.choice(CITIES),
            "bio": " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 60))),
            "loc": {"type": "Point", "coordinates": [rng.uniform(2, 3), rng.uniform(48, 49)]},
        }
        db.put(f"users/u{i}", json.dumps(doc))
    for i in range(150):
        v = ", ".join(repr(round(rng.random(), 4)) for _ in range(4))
        db.execute(f"INSERT INTO docs (_key, t, v) VALUES ('d{i}', '{rng.choice(WORDS)}', [{v}])")
        e = ", ".join(repr(round(rng.uniform(-1, 1), 4)) for _ in range(8))
        db.execute(f"INSERT INTO items (_key, emb) VALUES ('i{i}', [{e}])")
    db.execute("CREATE INDEX ON items USING hnsw (emb)")
    for _ in range(3 * USERS):
        a, b = rng.randrange(USERS), rng.randrange(USERS)
        kind = rng.choice(["follows", "rates"])
        db.link_meta(f"users/u{a}", f"users/u{b}", kind, json.dumps({"w": f"k{rng.randrange(10)}"}))
    db.execute("DELETE FROM users WHERE age = 13")
    db.put("x/u5", json.dumps({"_collection": "users", "_key": "u3", "name": "odd", "age": 5}))
    # Vectors taken by assigning something else, and by a whole document.
    db.execute("UPDATE items SET emb = NULL WHERE _key = 'i3'")
    db.execute("UPDATE items SET emb = 'none' WHERE _key = 'i9'")
    db.put("docs/d4", json.dumps({"_collection": "docs", "t": "gone"}))
    db.compact()
    return db


def rows(db, q):
    got = [h.payload for h in db.query(q)]
    return sorted(got) if q in UNORDERED else got


def answers(db):
    keys = [f"users/u{i}" for i in range(0, USERS, 7)] + ["docs/d3", "items/i5", "users/none"]
    return {
        "rows": {q: rows(db, q) for q in QUERIES},
        "get": {k: db.get(k) for k in keys},
        "contains": {k: db.contains(k) for k in keys},
        "counts": (db.node_count(), db.edge_count()),
        "catalog": (sorted(db.collection_names()), sorted(db.edge_schema())),
    }


@pytest.fixture(scope="module")
def remote(tmp_path_factory):
    local_dir = tmp_path_factory.mktemp("local") / "db"
    local = build(local_dir)
    live = answers(local)
    local.close()
    reopened = DB(str(local_dir))
    expected = answers(reopened)
    reopened.close()
    assert expected == live
    held = {f"{c}/{json.loads(p)['_key']}" for c, q in zip(("items", "docs"), QUERIES[-2:]) for p in expected["rows"][q]}
    assert len(held) == 300 - len(TAKEN) and not held & TAKEN
    files = database_files(local_dir)
    assert {"vectors_emb.bin", "vectors_v.bin", "field_table.bin"} <= set(files)
    with running_server() as (endpoint, setup, key):
        s3 = boto3.client("s3", **setup)
        s3.create_bucket(Bucket=BUCKET)
        upload(s3, BUCKET, "db", files)
        require_signatures(endpoint)
        yield {"endpoint": endpoint, "key": key, "expected": expected}


def test_remote_answers_equal_the_local_copy(remote, tmp_path):
    cache = tmp_path / "cache"
    cases = [
        ("memory cache", {"cache_budget_bytes": 16 << 20}),
        ("one block at a time", {"cache_budget_bytes": 0}),
        ("cache directory", {"cache_budget_bytes": 80_000, "cache_dir": str(cache)}),
        ("cache directory, warm", {"cache_budget_bytes": 80_000, "cache_dir": str(cache)}),
    ]
    expected = remote["expected"]
    assert all(expected["rows"][q] for q in QUERIES)
    for label, kw in cases:
        budget = kw.pop("cache_budget_bytes")
        db = DB.open_s3(
            f"s3://{BUCKET}/db",
            remote["key"]["AccessKeyId"],
            remote["key"]["SecretAccessKey"],
            REGION,
            budget,
            endpoint=remote["endpoint"],
            allow_http=True,
            **kw,
        )
        got = answers(db)
        for q in QUERIES:
            assert got["rows"][q] == expected["rows"][q], (label, q)
        assert got == expected, label
        db.close()
    assert any((cache / "payloads").rglob("*.blk"))
