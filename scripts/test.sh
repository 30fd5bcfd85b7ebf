#!/usr/bin/env bash
# Installs everything, builds the module (build/plain) and the C++ tests under ASan/UBSan
# (build/asan), and runs all tests: the C++ unit tests, the Python tests and a smoke run of
# the benchmark scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS

t0=$SECONDS
times=()
stage_done() { times+=("$1: $((SECONDS - t0)) s"); t0=$SECONDS; }

echo "== include layering (scripts/check-layering.sh)"
bash scripts/check-layering.sh

bash scripts/install-deps.sh
source scripts/python-env.sh
stage_done "set-up"

# Both build trees are unity builds (VELKORA_UNITY: sources compiled in batches). Should two
# sources of a batch clash (the same name in their anonymous namespaces), the tree is built
# again file by file (slower, same tests); scripts/unity-check.sh names the clashing sources.
unity_failed() {
  echo "!! the unity build of $1 failed; building it file by file (see scripts/unity-check.sh)" >&2
}

# The module's build tree (scikit-build-core) also builds the benchmark programs, for the
# smoke run below. The C++ tests are built once, in the sanitizer tree.
echo "== building the Python module and the benchmark programs (build/plain)"
# The long option: Debian's pip (23.0) has no -C.
pip_install() {
  echo "compiling the engine through pip: some minutes on a cold compiler cache, seconds on a warm one"
  PIP_ROOT_USER_ACTION=ignore $PY -m pip install --no-build-isolation --progress-bar off . \
    --config-settings=cmake.define.VELKORA_BUILD_TESTS=OFF --config-settings=cmake.define.VELKORA_BUILD_BENCH=ON \
    --config-settings=cmake.define.VELKORA_UNITY="$1"
}
pip_install ON || { unity_failed build/plain; pip_install OFF; }
$PY -c "import velkora"
stage_done "module built"

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
asan_build() {
  # -O0 compiles fast; the folders the tests spend most time in (VELKORA_HOT_FOLDERS) get -O1.
  # Batches of 32 sources: a tenth less processor time than 16 for this tree (the module's
  # tree keeps 16, which decides what its optimiser sees together).
  cmake -S . -B build/asan -G Ninja -DVELKORA_BUILD_TESTS=ON -DVELKORA_SANITIZE=ON \
    -DVELKORA_UNITY="$1" -DVELKORA_UNITY_BATCH=32 -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DVELKORA_HOT_OPT=-O1 > /dev/null
  cmake --build build/asan -j "$JOBS"
}
asan_build ON || { unity_failed build/asan; asan_build OFF; }
stage_done "sanitizer tests built"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"
stage_done "sanitizer tests run"

echo "== Python tests"
# One worker per core (pytest-xdist); the tests that bound how soon a call stops run alone
# after them, so that no other test's load delays a stop.
$PY -m pytest -q -n "$JOBS" tests --ignore=tests/test_interrupt.py
$PY -m pytest -q tests/test_interrupt.py
stage_done "Python tests"

# Each benchmark script once at tiny sizes, timing nothing; a script whose peer is not
# installed runs without it (--velkora-only). Its native program must be built here.
echo "== benchmark scripts, smoke run"
$PY bench/smoke.py --build build/plain --jobs "$JOBS"
stage_done "benchmark smoke run"

printf '== stage times\n'
printf '  %s\n' "${times[@]}"
