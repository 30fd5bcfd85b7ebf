#!/usr/bin/env bash
# Installs everything, builds the module and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/python-env.sh
echo "== building the module (pip install .): some minutes on a cold compiler cache"
PIP_ROOT_USER_ACTION=ignore $PY -m pip install --no-build-isolation --progress-bar off .
echo "== examples/quickstart.py"
$PY examples/quickstart.py
