"""Payload reads through the block cache over a loopback S3 server (moto),
next to the same reads from the local file, and the ratios to the local
read: warm from memory, warm from block files, and uncached (one ranged GET
per read).

    python bench/bench_remote.py [--records 200000] [--record-size 128] [--build build/plain]

Needs remote_bench built (-DVELKORA_BUILD_BENCH=ON) in the build directory.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

import boto3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=200_000)
    ap.add_argument("--record-size", type=int, default=128)
    ap.add_argument("--build", default="build/plain")
    args = ap.parse_args()

    exe = os.path.join(args.build, "remote_bench")
    n, size = args.records, args.record_size
    records = bytearray()
    for i in range(n):
        rec = json.dumps({"i": i, "pad": ""}).encode()
        rec = rec[:-2] + b" " * (size - len(rec)) + rec[-2:]
        records += rec
    records = bytes(records)

    port = free_port()
    endpoint = f"http://127.0.0.1:{port}"
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        for _ in range(300):
            try:
                urllib.request.urlopen(endpoint + "/moto-api/", timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id="bench", aws_secret_access_key="bench")
        s3.create_bucket(Bucket="bench")
        s3.put_object(Bucket="bench", Key="db/payloads.bin", Body=records)
        manifest = {"version": 1, "generation": 1, "created_unix": 1,
                    "segments": [{"name": "payloads.bin", "size": len(records), "crc32": zlib.crc32(records)}]}
        s3.put_object(Bucket="bench", Key="db/manifest.json", Body=json.dumps(manifest).encode())
        with tempfile.TemporaryDirectory() as tmp:
            local = os.path.join(tmp, "payloads.bin")
            with open(local, "wb") as f:
                f.write(records)
            env.update(VELKORA_BENCH_S3_ENDPOINT=endpoint, VELKORA_BENCH_S3_URL="s3://bench/db",
                       VELKORA_BENCH_LOCAL=local, VELKORA_BENCH_RECORDS=str(n),
                       VELKORA_BENCH_RECORD_SIZE=str(size))
            out = subprocess.run([exe, "--benchmark_format=json"], env=env, check=True,
                                 capture_output=True, text=True).stdout
    finally:
        server.terminate()
        server.wait(timeout=10)

    times = {b["name"].split("/")[0]: b["real_time"] for b in json.loads(out)["benchmarks"]}
    local_ns = times["BM_LocalFile"]
    print(f"{n} records of {size} bytes, random reads")
    for name, t in times.items():
        print(f"  {name:22s} {t / 1000:10.2f} us   {t / local_ns:8.1f}x local")


if __name__ == "__main__":
    main()
