"""The object-store fetcher and block cache against moto's S3 server on
loopback, which checks request signatures: the fixture starts the server on
127.0.0.1 and a free port, makes a user allowed to read, lays out a manifest,
a few objects and a payload file under a prefix that needs encoding, turns
signature checks on, and runs the C++ tests of engine_tests that need a live
server. The server is stopped afterwards."""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request
import zlib

import pytest

boto3 = pytest.importorskip("boto3")
pytest.importorskip("moto.server")

REGION = "us-east-1"
BUCKET = "velkora-test"
# A space needs encoding. ("+" is left out: the server mis-checks signatures of
# keys holding it, whichever client signs them.)
PREFIX = "db v1/prod"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_up(endpoint, proc, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("moto server exited")
        try:
            urllib.request.urlopen(endpoint + "/moto-api/", timeout=1)
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("moto server did not start")


@pytest.fixture(scope="module")
def moto_s3():
    port = free_port()
    endpoint = f"http://127.0.0.1:{port}"
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    proc = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=env,
    )
    try:
        wait_until_up(endpoint, proc)
        setup = dict(endpoint_url=endpoint, region_name=REGION, aws_access_key_id="setup", aws_secret_access_key="setup")
        iam = boto3.client("iam", **setup)
        iam.create_user(UserName="reader")
        policy = iam.create_policy(
            PolicyName="read",
            PolicyDocument=json.dumps(
                {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}
            ),
        )
        iam.attach_user_policy(UserName="reader", PolicyArn=policy["Policy"]["Arn"])
        key = iam.create_access_key(UserName="reader")["AccessKey"]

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

        # From here on every request must be signed by a known key.
        req = urllib.request.Request(
            endpoint + "/moto-api/reset-auth", data=b"0", method="POST", headers={"Content-Type": "text/plain"}
        )
        urllib.request.urlopen(req, timeout=10)
        yield {
            "VELKORA_TEST_S3_ENDPOINT": endpoint,
            "VELKORA_TEST_S3_KEY_ID": key["AccessKeyId"],
            "VELKORA_TEST_S3_SECRET": key["SecretAccessKey"],
            "VELKORA_TEST_S3_URL": f"s3://{BUCKET}/{PREFIX}",
        }
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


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
