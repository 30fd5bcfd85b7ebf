#!/usr/bin/env bash
# Installs everything, builds the module and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
bash scripts/install-deps.sh
$PY -m pip install -q --no-build-isolation . 2>&1 | grep -v "Running pip as the 'root' user" || true
$PY examples/quickstart.py
