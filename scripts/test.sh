#!/usr/bin/env bash
# Installs everything, builds the module and the C++ tests, and runs all tests:
# the C++ unit tests (plain and under ASan/UBSan) and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

echo "== building the Python module"
$PY -m pip install -q --no-build-isolation . 2>&1 | grep -v "Running pip as the 'root' user" || true
$PY -c "import velkora" 

echo "== C++ unit tests"
cmake -S . -B build/test -G Ninja -DVELKORA_BUILD_TESTS=ON -DVELKORA_BUILD_BENCH=ON > /dev/null
cmake --build build/test -j "$JOBS"
ctest --test-dir build/test --output-on-failure -j "$JOBS"

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DVELKORA_BUILD_TESTS=ON -DVELKORA_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"

echo "== Python tests"
$PY -m pytest -q tests
