"""Runs every benchmark script once at tiny sizes, so that none breaks
unnoticed; no time is checked.

Before it runs a script, the smoke run reads the peers the script names
(PEERS, see peers.py): when one of them is not installed, the script runs
with --velkora-only and reports "ok (peer skipped)"; otherwise it runs whole.
Either way it must pass, and the native program it runs must be built in
--build. The run also fails when a script is not listed here, or imports a
module that is neither in the standard library, velkora's, a helper of
bench/ or tests/, a declared peer, nor in tests/requirements-*.txt (which
scripts/install-deps.sh always installs): such a script would break on a
machine that has only what the install script gives it.

    PYTHONPATH=build/dev python bench/smoke.py [--build build/plain] [--jobs N] [script ...]
"""
import argparse
import ast
import concurrent.futures
import glob
import os
import re
import subprocess
import sys
import time

import peers

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")

# Script, its tiny arguments, and the native program it runs (from --build).
SCRIPTS = [
    ("bench_core.py", ["--n", "300", "--synced", "20", "--reopen", "2000"], None),
    ("bench_compaction.py", ["--n", "2000", "--compactions", "20", "--fd-rows", "200"], None),
    ("bench_mainroad.py", ["--sizes", "2000", "--repeat", "1"], None),
    ("bench_field_index.py", ["--n", "2000", "--repeat", "1"], None),
    ("bench_group.py", ["--n", "2000", "--repeat", "1"], None),
    ("bench_select.py", ["--sizes", "2000", "--repeat", "1"], None),
    ("bench_mutations.py", ["--rows", "500", "--txn-rows", "100", "--repeat", "1", "--users-sizes", "300", "600",
                            "--put-sizes", "300"], None),
    ("bench_long_lists.py", ["--set-sizes", "50", "100", "--set-alone", "300", "--rows", "5", "--in-sizes", "100",
                             "300", "--in-rows", "200", "--repeat", "1"], None),
    ("bench_key_lookup.py", ["--sizes", "300", "600", "--repeat", "1"], None),
    ("bench_load.py", ["--rows", "3000", "--step", "1000", "--batch", "500", "--txn-sizes", "1000", "3000"], None),
    ("bench_load_after_reopen.py", ["--rows", "2000", "--before", "3000", "--repeat", "1"], None),
    ("bench_upkeep.py", ["--rows", "3000", "--batch", "500", "--repeat", "1"], None),
    ("bench_upkeep.py", ["--edges", "3000", "--batch", "500", "--repeat", "1"], None),
    ("bench_checkpoint.py", ["--rows", "3000", "6000", "--puts", "40", "--doc-kb", "4", "--upkeep-kib", "64",
                             "--mem-rows", "10000", "--open-rows", "3000", "--stop-rows", "20000", "--stops", "3",
                             "--reopens", "2"], None),
    ("bench_bm25_topk.py", ["--sizes", "500", "--queries", "5", "--repeat", "1"], None),
    ("bench_geo_keys.py", ["--sizes", "2000", "--queries", "5", "--km", "20", "--repeat", "1"], None),
    ("bench_text_upkeep.py", ["--sizes", "300", "600", "--writes", "10"], None),
    ("bench_open_search.py", ["--rows", "2000", "--repeat", "1"], None),
    ("bench_geo.py", ["--n", "2000", "--queries", "20", "--km", "10"], None),
    ("bench_match.py", ["--nodes", "500", "--edges", "2000", "--starts", "10", "--clique", "8", "--sizes", "300",
                        "--repeat", "1"], None),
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
    ("bench_vector_history.py", ["--n", "300", "--dims", "8", "--kinds", "clustered", "--histories", "random",
                                 "equal", "rolled back", "--queries", "5", "--selves", "5"], None),
    ("bench_remote.py", ["--records", "200", "--build", "{build}"], "remote_bench"),
]


def declared_peers(tree):
    """The script's PEERS (module -> requirements file), {} when it has none."""
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "PEERS" for t in node.targets):
            return ast.literal_eval(node.value)
    return {}


def parse(path):
    with open(path, encoding="utf-8") as f:
        return ast.parse(f.read(), path)


def imported(tree):
    """The top-level names of every absolute import, wherever it stands."""
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(a.name.split(".")[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module.split(".")[0])
    return names


def always_there(bench_dir, tests_dir):
    """Modules a script may import without declaring them."""
    names = set(sys.stdlib_module_names) | {"velkora"}
    for d in (bench_dir, tests_dir):
        names.update(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(d, "*.py")))
    for req in glob.glob(os.path.join(tests_dir, "requirements-*.txt")):
        with open(req, encoding="utf-8") as f:
            for line in f:
                m = re.match(r"\s*([A-Za-z0-9_.-]+)", line.split("#")[0])
                if m:
                    names.add(m.group(1).lower().replace("-", "_"))
    return names


def unsound_imports(path, allowed):
    """What is wrong with the script's imports: modules neither allowed nor
    declared as peers, and peers whose requirements file is missing."""
    tree = parse(path)
    declared = declared_peers(tree)
    faults = [f"imports {name}, which is neither a declared peer (PEERS) nor in tests/requirements-*.txt"
              for name in sorted(imported(tree) - allowed - set(declared))]
    faults += [f"names {req} for {name}, which does not exist"
               for name, req in sorted(declared.items())
               if not os.path.exists(os.path.join(os.path.dirname(path), req))]
    return faults


def run(path, args, program, build, timeout):
    """(outcome, detail): "ok", "ok (peer skipped)" or "failed"."""
    if program and not os.path.exists(os.path.join(build, program)):
        return "failed", f"{program} is not built in {build} (configure with -DVELKORA_BUILD_BENCH=ON)"
    absent = peers.missing(declared_peers(parse(path)))
    cmd = [sys.executable, path] + [a.format(build=build) for a in args] + (["--velkora-only"] if absent else [])
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "failed", f"no end after {timeout} s"
    if done.returncode != 0:
        return "failed", (done.stdout + done.stderr)[-3000:]
    if absent:
        return "ok (peer skipped)", "not installed: " + ", ".join(absent)
    return "ok", ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/plain", help="where the native benchmark programs are")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--jobs", type=int, default=1, help="scripts run at once")
    ap.add_argument("scripts", nargs="*", help="only these scripts")
    args = ap.parse_args()
    failed = []
    listed = {s[0] for s in SCRIPTS}
    unlisted = sorted(f for f in os.listdir(HERE) if f.endswith(".py") and f not in listed
                      and f.startswith(("bench_", "crash_", "py_")))
    if unlisted:
        failed.append("not in the smoke list: " + ", ".join(unlisted))
        print(failed[-1])
    allowed = always_there(HERE, TESTS)
    for name in sorted(listed):
        for fault in unsound_imports(os.path.join(HERE, name), allowed):
            failed.append(f"{name} {fault}")
            print(failed[-1])
    chosen = [s for s in SCRIPTS if not args.scripts or s[0] in args.scripts]

    def timed_run(script):
        name, script_args, program = script
        t = time.perf_counter()
        outcome, detail = run(os.path.join(HERE, name), script_args, program, args.build, args.timeout)
        return name, outcome, detail, time.perf_counter() - t

    # Scripts are independent (each has its own temporary files); reports come in list order.
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for name, outcome, detail, took in pool.map(timed_run, chosen):
            if outcome == "failed":
                print(f"{outcome:17s} {name:24s} {took:6.1f} s")
                print(detail)
                failed.append(name)
            else:
                print(f"{outcome:17s} {name:24s} {took:6.1f} s  {detail}".rstrip(), flush=True)
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
