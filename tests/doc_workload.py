"""The docs collection that directory tests take through their histories:
its indexes, the rows they write and the questions they ask."""

STAMPS = ("_created_unix", "_updated_unix")

INDEXES = [
    "CREATE INDEX ON docs USING btree (n)",
    "CREATE INDEX ON docs USING gin (title)",
    "CREATE INDEX ON docs USING search (title)",
    "CREATE INDEX ON docs USING bm25 (body)",
    "CREATE INDEX ON docs USING gist (tag)",
    "CREATE INDEX ON docs USING hnsw (emb)",
    "CREATE INDEX ON docs USING spatial (geo)",
]
WORDS = ["apple", "pear", "plum", "fig", "kiwi", "lime", "date", "grape"]


def row(rng, key):
    words = " ".join(rng.choice(WORDS) for _ in range(3))
    vec = [round(rng.uniform(-1, 1), 2) for _ in range(3)]
    return (f"('{key}', {rng.randrange(50)}, '{words}', 'body {words} {rng.randrange(9)}', "
            f"'t{rng.randrange(5)}', {vec})")


QUESTIONS = [
    "SELECT * FROM docs ORDER BY _key",
    "SELECT _key FROM docs WHERE n > 20 AND n < 30 ORDER BY _key",
    "SELECT _key FROM docs WHERE title LIKE '%pea%' ORDER BY _key",
    "SELECT _key FROM docs WHERE SEARCH('plumm') ORDER BY _key",
    "SELECT _key FROM docs WHERE BM25(body, 'kiwi') > 0 ORDER BY _key",
    "SELECT _key FROM docs WHERE tag LIKE '%3%' ORDER BY _key",
    # Every vector: the graph's answer is exact then (a graph built afresh at
    # opening may rank its nearest few otherwise than the one built live).
    "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [0.1, 0.2, 0.3], 1000) ORDER BY _key",
    "SELECT _key FROM docs WHERE ST_DWITHIN(geo, POINT(2.5 48.5), 20) ORDER BY _key",
    "SELECT n, COUNT(*) AS c FROM docs GROUP BY n ORDER BY n",
    "SELECT a._key AS a, b._key AS b, e.w AS w FROM MATCH (a:docs)-[e:e]->(b)",
]
