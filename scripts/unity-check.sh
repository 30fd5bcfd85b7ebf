#!/usr/bin/env bash
# Checks that the unity build (VELKORA_UNITY) holds whatever the batches are: parses the whole
# library as one translation unit and each test folder as one, and prints the clashes (two
# sources defining the same name in an anonymous namespace). Rename one of the two, or add a
# source to VELKORA_UNITY_SOLO in CMakeLists.txt. Parsing only: takes a minute or two.
set -euo pipefail
cd "$(dirname "$0")/.."
B=build/unity-check
cmake -S . -B "$B" -G Ninja -DVELKORA_BUILD_TESTS=ON -DVELKORA_UNITY=ON \
  -DVELKORA_UNITY_BATCH=100000 -DCMAKE_BUILD_TYPE=Debug > /dev/null
${PYTHON:-python3} - "$B" "${JOBS:-$(nproc)}" <<'EOF'
import json, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

build, jobs = sys.argv[1], int(sys.argv[2])
units = [c for c in json.load(open(f"{build}/compile_commands.json")) if "/Unity/" in c["file"]]

def parse(c):
    args, out, skip = shlex.split(c["command"]), [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT"):
            skip = True
        elif a not in ("-c", "-MD"):
            out.append(a)
    r = subprocess.run(out + ["-fsyntax-only"], cwd=c["directory"], capture_output=True, text=True)
    return c["file"], r.returncode, r.stderr

failed = 0
with ThreadPoolExecutor(jobs) as pool:
    for unit, rc, err in pool.map(parse, units):
        lines = [l for l in err.splitlines() if "error:" in l or "previous" in l or "warning:" in l]
        if rc != 0 or lines:
            failed += 1
            print(f"== {unit}")
            print("\n".join(lines[:60]))
print(f"{len(units)} unity translation units, {failed} with clashes")
sys.exit(1 if failed else 0)
EOF
