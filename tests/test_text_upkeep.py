"""The text indexes (GIN, GiST, BM25, keyword search) kept current write by
write answer as indexes built afresh from the same documents: LIKE and
ILIKE, BM25 scores and rankings, SEARCH and SEARCH_SCORE, in memory and in
a directory through compaction and reopening, logical and physical logs,
logs cut back or damaged, declarations repeated, and transactions whose
statements read what the earlier ones wrote, committed or taken back.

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


def test_a_short_replay_keeps_the_saved_indexes_current_without_writing_them(tmp_path):
    path = str(tmp_path / "db")
    with velkora.DB(path) as db:
        db.execute("CREATE INDEX ON c USING gin (t)")
        db.execute("CREATE INDEX ON c USING bm25 (t)")
        db.execute("CREATE INDEX ON c USING search (t)")
        for i in range(100):
            db.put(f"c/k{i}", json.dumps({"_collection": "c", "t": f"pizza number {i} oven"}))
        db.compact()
        saved = {name: (tmp_path / "db" / name).read_bytes() for name in ("gin.bin", "search.bin")}
        db.put("c/k1", json.dumps({"_collection": "c", "t": "strawberry tart"}))
        db.remove("c/k2")
        db.execute("UPDATE c SET t = 'margherita pizza' WHERE _key = 'k3'")
    with velkora.DB(path) as db:
        # The files still hold the compacted state: the replay brought the
        # loaded indexes up to date.
        assert {name: (tmp_path / "db" / name).read_bytes() for name in saved} == saved
        assert [h.slug for h in db.query("SELECT _id FROM c WHERE t LIKE '%strawberry%'")] == ["c/k1"]
        assert [h.slug for h in db.query("SELECT _id FROM c WHERE SEARCH('strawbery')")] == ["c/k1"]
        assert sorted(h.slug for h in db.query("SELECT _id FROM c WHERE SEARCH('margarita')")) == ["c/k3"]
        got = [(h.slug, json.loads(h.payload)["s"])
               for h in db.query("SELECT _id, BM25(t, 'pizza') AS s FROM c WHERE BM25(t, 'pizza') > 0 ORDER BY BM25(t, 'pizza') DESC LIMIT 3")]
        assert len(got) == 3 and "c/k2" not in dict(got) and got[0][0] == "c/k3"


def test_indexes_written_after_upkeep_answer_alike_from_an_object_store(tmp_path):
    boto3 = pytest.importorskip("boto3")
    pytest.importorskip("moto.server")
    from moto_server import REGION, database_files, require_signatures, running_server, upload

    routes = text_upkeep_check.TextRoutes(6, directory=tmp_path / "db")
    for _ in range(60):
        routes.step()
    routes.live.compact()
    routes.live.close()
    files = database_files(tmp_path / "db")
    assert {"gin.bin", "search.bin"} <= set(files)
    with running_server() as (endpoint, setup, key):
        s3 = boto3.client("s3", **setup)
        s3.create_bucket(Bucket="texts")
        upload(s3, "texts", "db", files)
        require_signatures(endpoint)
        routes.live = velkora.DB.open_s3("s3://texts/db", key["AccessKeyId"], key["SecretAccessKey"], REGION,
                                        16 << 20, endpoint=endpoint, allow_http=True)
        try:
            routes.check()
        finally:
            routes.live.close()
