"""Query latency of a database opened from an object store (moto's S3 server on
loopback) against the same query on the local copy: cold (first run after
opening) and warm (repeated), with the block cache in memory and on disk.

    python bench/bench_remote_query.py [--docs 50000] [--repeat 20]

Needs moto[server] and boto3 (tests/requirements-s3.txt).
"""
import argparse
import json
import os
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import boto3  # noqa: E402

from moto_server import REGION, require_signatures, running_server  # noqa: E402
from velkora import DB  # noqa: E402

BUCKET = "bench"
PREFIX = "db"
LOCAL_ONLY = {"db.lock", "wal.log", "compact.pending"}
QUERIES = [
    "SELECT * FROM users WHERE age > 80 LIMIT 100",
    "SELECT name, age FROM users WHERE city = 'c7' ORDER BY age DESC LIMIT 10",
    "SELECT city, COUNT(*) AS n FROM users GROUP BY city",
]


def build_local(path, docs):
    db = DB(path)
    for i in range(docs):
        db.put(f"users/u{i}", json.dumps({"_collection": "users", "name": f"user{i}", "age": i % 97, "city": f"c{i % 50}"}))
    db.compact()
    db.close()


def upload(s3, directory):
    segments = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name in LOCAL_ONLY or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            body = f.read()
        s3.put_object(Bucket=BUCKET, Key=f"{PREFIX}/{name}", Body=body)
        segments.append({"name": name, "size": len(body), "crc32": zlib.crc32(body)})
    manifest = {"version": 1, "generation": 1, "segments": segments, "created_unix": 1_700_000_000}
    s3.put_object(Bucket=BUCKET, Key=f"{PREFIX}/manifest.json", Body=json.dumps(manifest).encode())


def timed(db, sql, repeat):
    t = time.perf_counter()
    rows = db.query(sql)
    cold = time.perf_counter() - t
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        db.query(sql)
        best = min(best, time.perf_counter() - t)
    return cold, best, len(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=50000)
    ap.add_argument("--repeat", type=int, default=20)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        local_dir = os.path.join(tmp, "local")
        build_local(local_dir, args.docs)
        local = DB(local_dir)
        with running_server() as (endpoint, setup, key):
            s3 = boto3.client("s3", **setup)
            s3.create_bucket(Bucket=BUCKET)
            upload(s3, local_dir)
            require_signatures(endpoint)
            opened = {}
            for label, cache_dir in (("memory cache", None), ("disk cache", os.path.join(tmp, "cache"))):
                opened[label] = DB.open_s3(f"s3://{BUCKET}/{PREFIX}", key["AccessKeyId"], key["SecretAccessKey"], REGION,
                                           64 << 20, cache_dir=cache_dir, endpoint=endpoint, allow_http=True)
            print(f"{args.docs} documents; times in ms; ratio = remote / local (goal for warm: <= 2)")
            for sql in QUERIES:
                _, local_warm, n = timed(local, sql, args.repeat)
                print(f"\n{sql}  ({n} rows)\n  local            warm {local_warm * 1e3:9.3f}")
                for label, db in opened.items():
                    cold, warm, _ = timed(db, sql, args.repeat)
                    print(f"  remote, {label:12} cold {cold * 1e3:9.3f}  warm {warm * 1e3:9.3f}"
                          f"  warm ratio {warm / local_warm:5.2f}")
            for db in opened.values():
                db.close()
        local.close()


if __name__ == "__main__":
    main()
