"""Runs every benchmark script once at tiny sizes, so that none breaks
unnoticed; no time is checked. A script whose peer is not installed, or
whose native benchmark program is not built, is skipped.

    PYTHONPATH=build/dev python bench/smoke.py [--build build/rel] [script ...]
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Script, its tiny arguments, and the native program it runs (from --build).
SCRIPTS = [
    ("bench_core.py", ["--n", "300", "--synced", "20", "--reopen", "2000"], None),
    ("bench_compaction.py", ["--n", "2000"], None),
    ("bench_mainroad.py", ["--sizes", "2000", "--repeat", "1"], None),
    ("bench_field_index.py", ["--n", "2000", "--repeat", "1"], None),
    ("bench_group.py", ["--n", "2000", "--repeat", "1"], None),
    ("bench_select.py", ["--sizes", "2000", "--repeat", "1"], None),
    ("bench_mutations.py", ["--rows", "500", "--txn-rows", "100", "--repeat", "1"], None),
    ("bench_text_upkeep.py", ["--sizes", "300", "600", "--writes", "10"], None),
    ("bench_geo.py", ["--n", "2000", "--queries", "20", "--km", "10"], None),
    ("bench_match.py", ["--nodes", "500", "--edges", "2000", "--starts", "10", "--clique", "8", "--repeat", "1"],
     None),
    ("bench_shortest.py", ["--queries", "4", "--repeat", "1", "--warmup", "10"], None),
    ("bench_remote_query.py", ["--docs", "300", "--repeat", "1"], None),
    ("crash_atomicity.py", ["--rounds", "3"], None),
    ("py_overhead.py", ["2000"], None),
    ("bench_bm25.py", ["--docs", "500", "--queries", "5", "--build", "{build}"], "bm25_bench"),
    ("bench_graph.py", ["--binary", "{build}/graph_bench"], "graph_bench"),
    ("bench_search.py", ["--bin", "{build}/term_map_bench", "--terms", "500", "--queries", "5"], "term_map_bench"),
    ("bench_trigram.py", ["--bench", "{build}/trigram_bench", "--size", "500", "--repeat", "2"], "trigram_bench"),
    ("bench_vector.py", ["--n", "500", "--queries", "5", "--exact-queries", "2", "--bin", "{build}/vector_bench"],
     "vector_bench"),
    ("bench_remote.py", ["--records", "200", "--build", "{build}"], "remote_bench"),
]


def run(name, args, program, build, timeout):
    if program and not os.path.exists(os.path.join(build, program)):
        return "skipped", f"{program} not built in {build}"
    cmd = [sys.executable, os.path.join(HERE, name)] + [a.format(build=build) for a in args]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "failed", f"no end after {timeout} s"
    if done.returncode == 0:
        return "ok", ""
    if "ModuleNotFoundError" in done.stderr:
        return "skipped", done.stderr.strip().splitlines()[-1]
    return "failed", (done.stdout + done.stderr)[-3000:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/rel", help="where the native benchmark programs are")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("scripts", nargs="*", help="only these scripts")
    args = ap.parse_args()
    listed = {s[0] for s in SCRIPTS}
    missing = sorted(f for f in os.listdir(HERE) if f.endswith(".py") and f != "smoke.py" and f not in listed
                     and f.startswith(("bench_", "crash_", "py_")))
    failed = []
    if missing:
        failed.append("not in the smoke list: " + ", ".join(missing))
        print(failed[-1])
    for name, script_args, program in SCRIPTS:
        if args.scripts and name not in args.scripts:
            continue
        t = time.perf_counter()
        outcome, detail = run(name, script_args, program, args.build, args.timeout)
        print(f"{outcome:8s} {name:24s} {time.perf_counter() - t:6.1f} s  {detail if outcome != 'failed' else ''}")
        if outcome == "failed":
            print(detail)
            failed.append(name)
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
