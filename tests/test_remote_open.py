"""Opening a compacted database from moto's S3 server on loopback: the test
compacts a directory database, uploads its files with a manifest, opens it
with DB.open_s3 and compares its answers with the local copy's."""
import json
import struct

import pytest

boto3 = pytest.importorskip("boto3")
pytest.importorskip("moto.server")

from moto_server import REGION, database_files, require_signatures, running_server  # noqa: E402
from moto_server import upload as upload_files  # noqa: E402

from velkora import DB  # noqa: E402

BUCKET = "remote-db"
PREFIX = "graphs/prod"

QUERIES = [
    "SELECT * FROM users ORDER BY _key",
    "SELECT _key, name FROM users WHERE age >= 30 ORDER BY age",
    "SELECT COUNT(*) FROM users",
    "SELECT _key FROM docs WHERE title ILIKE '%apple%' ORDER BY _key",
    "SELECT _key FROM docs WHERE title LIKE 'Snap%' ORDER BY _key",
    "SELECT COUNT(*) FROM MATCH (users/a)-[:knows*1..3]->(b)",
    "SELECT COUNT(*) FROM MATCH (a:users)-[:rates]->(b)",
]
KEYS = ["users/a", "users/b", "users/c", "docs/d3", "docs/p", "users/missing"]


def build_local(path):
    db = DB(str(path))
    db.execute("CREATE TABLE users (name TEXT, age INTEGER)")
    db.execute("CREATE INDEX ON users USING btree (age)")
    db.execute("CREATE INDEX ON docs USING gin (title)")
    db.execute(
        "INSERT INTO users (_key, name, age) VALUES ('a', 'Ann', 31), ('b', 'Bob', 25), ('c', 'Cy', 40), "
        "('d', 'Di', 30)"
    )
    titles = ["apple pie", "pineapple", "grape", "crab apple", "banana", "Snapple"]
    values = ", ".join(f"('d{i}', '{t}')" for i, t in enumerate(titles))
    db.execute(f"INSERT INTO docs (_key, title) VALUES {values}")
    db.put("docs/p", json.dumps({"_collection": "docs", "title": "Snapshot", "tags": ["x", 1, None]}))
    db.link("users/a", "users/b", "knows")
    db.link("users/b", "users/c", "knows")
    db.link_meta("users/c", "users/a", "rates", '{"stars": 4}')
    db.execute("DELETE FROM users WHERE _key = 'd'")
    db.compact()
    return db


def answers(db):
    rows = {q: [h.payload for h in db.query(q)] for q in QUERIES}
    return rows, {k: db.get(k) for k in KEYS}, db.node_count(), db.edge_count()


def local_files(directory, skip=()):
    return database_files(directory, skip)


def upload(s3, prefix, files, listed=None):
    upload_files(s3, BUCKET, prefix, files, listed)


EMPTY_SNAPSHOT = b'{"version":3,"nodes":[],"edges":[]}'
INLINE_SNAPSHOT = b'{"version":3,"nodes":[{"slug":"a/x","payload":{"k":1},"collection":"a"}],"edges":[]}'
NEWER_SNAPSHOT = b"VLSNAP\0\0" + struct.pack("<II", 6, 0) + EMPTY_SNAPSHOT


@pytest.fixture(scope="module")
def remote(tmp_path_factory):
    local_dir = tmp_path_factory.mktemp("local") / "db"
    local = build_local(local_dir)
    expected = answers(local)
    local.close()
    with running_server() as (endpoint, setup, key):
        s3 = boto3.client("s3", **setup)
        s3.create_bucket(Bucket=BUCKET)
        files = local_files(local_dir)
        upload(s3, PREFIX, files)
        # The same database without its GIN container: the index is rebuilt.
        upload(s3, "no-gin", local_files(local_dir, skip={"gin.bin"}))
        upload(s3, "no-dict", local_files(local_dir, skip={"dict.bin"}))
        upload(s3, "empty", {"snapshot.json": EMPTY_SNAPSHOT})
        upload(s3, "inline", {"snapshot.json": INLINE_SNAPSHOT})
        upload(s3, "newer", {"snapshot.json": NEWER_SNAPSHOT})
        upload(s3, "bad-crc", {"snapshot.json": EMPTY_SNAPSHOT}, listed={"snapshot.json": EMPTY_SNAPSHOT[::-1]})
        require_signatures(endpoint)
        yield {
            "endpoint": endpoint,
            "key_id": key["AccessKeyId"],
            "secret": key["SecretAccessKey"],
            "expected": expected,
            "uploaded": sorted(files),
        }


def open_remote(remote, url=f"s3://{BUCKET}/{PREFIX}", secret=None, **kw):
    return DB.open_s3(
        url,
        remote["key_id"],
        secret or remote["secret"],
        REGION,
        kw.pop("cache_budget_bytes", 1 << 20),
        endpoint=remote["endpoint"],
        allow_http=True,
        **kw,
    )


def test_compacted_database_answers_like_the_local_copy(remote, tmp_path):
    assert {"snapshot.json", "payloads.bin", "gin.bin"} <= set(remote["uploaded"])
    cache = tmp_path / "not" / "yet"
    cases = [
        ("memory cache", f"s3://{BUCKET}/{PREFIX}", {}),
        ("tiny memory cache", f"s3://{BUCKET}/{PREFIX}", {"cache_budget_bytes": 0}),
        ("disk cache", f"s3://{BUCKET}/{PREFIX}", {"cache_dir": str(cache)}),
        ("disk cache, warm", f"s3://{BUCKET}/{PREFIX}", {"cache_dir": str(cache)}),
        ("gin rebuilt", f"s3://{BUCKET}/no-gin", {}),
    ]
    for label, url, kw in cases:
        db = open_remote(remote, url, **kw)
        assert answers(db) == remote["expected"], label
        assert repr(db) == "DB(open)"
        db.close()
    assert (cache / "payloads").is_dir()


WRITES = [
    ("put", lambda db: db.put("users/z", '{"_collection": "users", "name": "Zed"}')),
    ("remove", lambda db: db.remove("users/a")),
    ("link", lambda db: db.link("users/a", "users/c", "knows")),
    ("link_meta", lambda db: db.link_meta("users/a", "users/c", "rates", "{}")),
    ("unlink", lambda db: db.unlink("users/a", "users/b", "knows")),
    ("insert", lambda db: db.execute("INSERT INTO users (_key, name) VALUES ('z', 'Zed')")),
    ("update", lambda db: db.execute("UPDATE users SET age = 1")),
    ("delete", lambda db: db.execute("DELETE FROM users WHERE _key = 'a'")),
    ("create table", lambda db: db.execute("CREATE TABLE t (x TEXT)")),
    ("create index", lambda db: db.execute("CREATE INDEX ON users USING btree (name)")),
    ("drop table", lambda db: db.execute("DROP TABLE users")),
    ("in a transaction", lambda db: (db.execute("BEGIN"), db.execute("DELETE FROM users"))),
]


def test_every_write_is_refused_before_any_change(remote):
    db = open_remote(remote)
    for label, write in WRITES:
        with pytest.raises(OSError, match="read-only"):
            write(db)
        assert answers(db) == remote["expected"], label
    db.close()


def test_a_manifest_without_payloads_opens_empty(remote):
    db = open_remote(remote, f"s3://{BUCKET}/empty")
    assert (db.node_count(), db.edge_count(), db.query("SELECT COUNT(*) FROM users")[0].payload) == (
        0, 0, '{"count":0}')
    db.close()


def test_opening_errors_and_credentials_stay_out_of_them(remote, capfd):
    secret = remote["secret"]
    cases = [
        ("S3://bkt", {}, "expected s3:// URL, got: S3://bkt"),
        (f"s3://{BUCKET}/nothing/here", {}, "no manifest found on remote"),
        (f"s3://{BUCKET}/{PREFIX}", {"secret": secret + "x"}, "checking manifest: "),
        (f"s3://{BUCKET}/no-dict", {}, "fetching dict.bin: "),
        (f"s3://{BUCKET}/inline", {}, "snapshot.json keeps its payloads inline"),
        (f"s3://{BUCKET}/newer", {}, "this database was written by a newer velkora (snapshot format v6; "),
        (f"s3://{BUCKET}/bad-crc", {}, "reading snapshot.json: CRC-32 "),
    ]
    for url, kw, message in cases:
        with pytest.raises(OSError) as err:
            open_remote(remote, url, **kw)
        text = str(err.value)
        assert text.startswith(message), text
        assert secret not in text and remote["key_id"] not in text
    # Without allow_http a plain-HTTP endpoint is refused.
    with pytest.raises(OSError) as err:
        DB.open_s3(f"s3://{BUCKET}/{PREFIX}", remote["key_id"], secret, REGION, 1 << 20, endpoint=remote["endpoint"])
    assert secret not in str(err.value)
    out, errs = capfd.readouterr()
    assert secret not in out + errs and remote["key_id"] not in out + errs


def test_short_credentials_leave_messages_whole():
    # Credentials of fewer than 8 characters are not cut out of other words.
    for key_id, secret in [("s", "3"), ("S3", "bkt"), ("got", "URL")]:
        with pytest.raises(OSError) as err:
            DB.open_s3("S3://bkt", key_id, secret, REGION, 0)
        assert str(err.value) == "expected s3:// URL, got: S3://bkt"
