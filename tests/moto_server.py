"""moto's S3 server on loopback for the object-store tests: started on
127.0.0.1 and a free port, with a user allowed to read; `require_signatures`
turns the server's signature checks on, after the test laid out its objects.
Also the layout a producer uploads: a compacted directory's files and a
manifest listing them."""
import contextlib
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request
import zlib

REGION = "us-east-1"
# Files of a directory database that are not part of what a producer uploads.
LOCAL_ONLY = {"db.lock", "wal.log"}


def database_files(directory, skip=()):
    """The uploaded files of a compacted directory database: name -> bytes."""
    files = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name in LOCAL_ONLY or name in skip or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            files[name] = f.read()
    return files


def manifest_bytes(listed):
    """manifest.json listing `listed` (name -> bytes as listed)."""
    manifest = {
        "version": 1,
        "generation": 1,
        "segments": [{"name": n, "size": len(b), "crc32": zlib.crc32(b)} for n, b in listed.items()],
        "created_unix": 1_700_000_000,
    }
    return json.dumps(manifest).encode()


def upload(s3, bucket, prefix, files, listed=None):
    """Puts the objects and a manifest listing `listed`, by default the
    objects themselves."""
    for name, body in files.items():
        s3.put_object(Bucket=bucket, Key=f"{prefix}/{name}", Body=body)
    listed = files if listed is None else listed
    s3.put_object(Bucket=bucket, Key=f"{prefix}/manifest.json", Body=manifest_bytes(listed))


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


@contextlib.contextmanager
def running_server():
    """Yields (endpoint, setup client settings, reader access key)."""
    import boto3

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
        yield endpoint, setup, key
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def require_signatures(endpoint):
    """From here on every request must be signed by a known key."""
    req = urllib.request.Request(
        endpoint + "/moto-api/reset-auth", data=b"0", method="POST", headers={"Content-Type": "text/plain"}
    )
    urllib.request.urlopen(req, timeout=10)
