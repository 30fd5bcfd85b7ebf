"""The object-store fetcher and block cache against moto's S3 server on
loopback, which checks request signatures: the fixture starts the server on
127.0.0.1 and a free port, makes a user allowed to read, lays out a manifest,
a few objects and a payload file under a prefix that needs encoding, turns
signature checks on, and runs the C++ tests of engine_tests that need a live
server. The server is stopped afterwards."""
import json
import os
import subprocess
import zlib

import pytest

boto3 = pytest.importorskip("boto3")
pytest.importorskip("moto.server")

from moto_server import REGION, require_signatures, running_server  # noqa: E402

BUCKET = "velkora-test"
# A space needs encoding. ("+" is left out: the server mis-checks signatures of
# keys holding it, whichever client signs them.)
PREFIX = "db v1/prod"


@pytest.fixture(scope="module")
def moto_s3():
    with running_server() as (endpoint, setup, key):
        s3 = boto3.client("s3", **setup)
        s3.create_bucket(Bucket=BUCKET)
        payloads = bytes(ord("a") + i % 26 for i in range(150_000))
        files = {"snapshot.json": b'{"version":3}', "payloads.bin": payloads, "empty.bin": b""}
        for name, body in files.items():
            s3.put_object(Bucket=BUCKET, Key=f"{PREFIX}/{name}", Body=body)
        manifest = {
            "version": 1,
            "generation": 1,
            "segments": [{"name": n, "size": len(b), "crc32": zlib.crc32(b)} for n, b in files.items()],
            "created_unix": 1_700_000_000,
        }
        s3.put_object(Bucket=BUCKET, Key=f"{PREFIX}/manifest.json", Body=json.dumps(manifest).encode())

        require_signatures(endpoint)
        yield {
            "VELKORA_TEST_S3_ENDPOINT": endpoint,
            "VELKORA_TEST_S3_KEY_ID": key["AccessKeyId"],
            "VELKORA_TEST_S3_SECRET": key["SecretAccessKey"],
            "VELKORA_TEST_S3_URL": f"s3://{BUCKET}/{PREFIX}",
        }


def test_fetcher_and_block_cache_against_moto(moto_s3, cpp_test_program):
    exe = cpp_test_program("engine_tests")
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(moto_s3)
    run = subprocess.run(
        [str(exe), "--gtest_filter=S3Live*", "--gtest_brief=1"],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "2 tests" in run.stdout and "SKIPPED" not in run.stdout, run.stdout
    # The secret never reaches the output, failures included.
    assert moto_s3["VELKORA_TEST_S3_SECRET"] not in run.stdout + run.stderr
