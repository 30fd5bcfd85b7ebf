"""ILIKE/LIKE through trigram indexes against PostgreSQL's pg_trgm GIN index,
on the same 100,000 strings, side by side. The velkora side is timed in
C++ (parse, run and collect the rows); the PostgreSQL side through its
Python client, with the server's own execution time beside it.

PostgreSQL runs as a private server: a fresh data directory in a temporary
folder, listening on 127.0.0.1 only (trust authentication, which the
loopback-only listener and the throw-away cluster keep local), stopped and
removed at the end. The script installs the Debian `postgresql` package with
apt when its binaries are missing. The velkora side runs the trigram_bench
binary (build with -DVELKORA_BUILD_BENCH=ON) on the same strings;
--velkora-only runs it alone, without psycopg or a server.

    python bench/bench_trigram.py [--bench build/plain/trigram_bench] [--size 100000] [--repeat 200]
        [--velkora-only]
"""
import argparse
import glob
import json
import os
import pwd
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import peers

PEERS = {"psycopg": "requirements-trigram.txt"}

# (label, velkora benchmark name, PostgreSQL query)
QUERIES = [
    ("ILIKE '%abc%'", "BM_IlikeInner/1", "SELECT id, t FROM docs WHERE t ILIKE '%abc%'"),
    ("ILIKE '%abcd%'", "BM_IlikeLong/1", "SELECT id, t FROM docs WHERE t ILIKE '%abcd%'"),
    ("LIKE '%abc%xyz%'", "BM_LikeTwoPieces/1", "SELECT id, t FROM docs WHERE t LIKE '%abc%xyz%'"),
]


def corpus(n):
    rng = random.Random(11)
    out = []
    for _ in range(n):
        words = []
        for _ in range(rng.randint(3, 6)):
            w = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 8)))
            words.append("".join(c.upper() if rng.random() < 0.125 else c for c in w))
        out.append(" ".join(words))
    return out


def pg_bin_dir():
    dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
    if not dirs:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "-qq", "postgresql"], check=True, env=env)
        dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
    return dirs[-1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrivatePostgres:
    def __init__(self):
        self.bin = pg_bin_dir()
        self.dir = tempfile.mkdtemp(prefix="velkora-pg-")
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        # initdb refuses to run as root: run the server as the postgres user.
        self.user = "postgres" if os.geteuid() == 0 else None
        if self.user:
            pw = pwd.getpwnam(self.user)
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)

    def _run(self, *args):
        cmd = [os.path.join(self.bin, args[0]), *args[1:]]
        if self.user:
            cmd = ["runuser", "-u", self.user, "--", *cmd]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)

    def __enter__(self):
        self._run("initdb", "-D", self.data, "-U", "bench", "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8")
        opts = f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 -c shared_buffers=256MB"
        self._run("pg_ctl", "-D", self.data, "-o", opts, "-w", "-l", os.path.join(self.dir, "log"), "start")
        return self

    def __exit__(self, *exc):
        try:
            self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def connect(self):
        import psycopg

        return psycopg.connect(host="127.0.0.1", port=self.port, user="bench", dbname="postgres", autocommit=True)


def median_ms(fn, repeat):
    fn()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3


def server_ms(con, sql):
    plan = con.execute("EXPLAIN (ANALYZE, TIMING OFF) " + sql).fetchall()
    for (line,) in plan:
        if line.startswith("Execution Time:"):
            return float(line.split()[2])
    return float("nan")


def velkora_times(bench, strings_file, repeat):
    env = dict(os.environ, VELKORA_BENCH_CORPUS=strings_file)
    names = "|".join(q[1] for q in QUERIES)
    out = subprocess.run([bench, f"--benchmark_filter=^({names})$", "--benchmark_format=json",
                          f"--benchmark_min_time={max(repeat // 100, 1)}"],
                         check=True, env=env, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        result[b["name"]] = (b["real_time"] * scale, int(b.get("rows", -1)))
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/plain/trigram_bench")
    ap.add_argument("--size", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=200)
    peers.add_flag(ap, PEERS)
    args = ap.parse_args()
    with_pg = peers.wanted(PEERS, args.velkora_only)
    if not os.path.exists(args.bench):
        sys.exit(f"{args.bench} is missing: build with -DVELKORA_BUILD_BENCH=ON")

    strings = corpus(args.size)
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(strings) + "\n")
        strings_file = f.name
    try:
        ours = velkora_times(args.bench, strings_file, args.repeat)
        if not with_pg:
            print(f"-- {args.size:,} strings; median latency of the whole query with its rows")
            for label, name, _ in QUERIES:
                mine, my_rows = ours[name]
                print(f"{label:<20} rows {my_rows:>5}   velkora GIN {mine:8.3f} ms")
            return
        with PrivatePostgres() as pg, pg.connect() as con:
            con.execute("CREATE EXTENSION pg_trgm")
            con.execute("CREATE TABLE docs (id text PRIMARY KEY, t text)")
            with con.cursor().copy("COPY docs (id, t) FROM STDIN") as copy:
                for i, s in enumerate(strings):
                    copy.write_row((f"docs/{i}", s))
            con.execute("CREATE INDEX docs_t_trgm ON docs USING gin (t gin_trgm_ops)")
            con.execute("VACUUM ANALYZE docs")
            con.execute("SET enable_seqscan = off")
            print(f"-- {args.size:,} strings; median latency of the whole query with its rows")
            for label, name, sql in QUERIES:
                plan = " ".join(r[0] for r in con.execute("EXPLAIN " + sql).fetchall())
                assert "docs_t_trgm" in plan, plan
                rows = len(con.execute(sql).fetchall())
                theirs = median_ms(lambda: con.execute(sql).fetchall(), args.repeat)
                server = statistics.median(server_ms(con, sql) for _ in range(min(args.repeat, 50)))
                mine, my_rows = ours[name]
                assert rows == my_rows, (label, rows, my_rows)
                print(f"{label:<20} rows {rows:>5}   velkora GIN {mine:8.3f} ms   pg_trgm GIN {theirs:8.3f} ms "
                      f"(server alone {server:6.3f} ms)   ratio {theirs / mine:5.2f}"
                      f"{'  (goal >= 1)' if label == QUERIES[0][0] else ''}")
    finally:
        os.unlink(strings_file)


if __name__ == "__main__":
    main()
