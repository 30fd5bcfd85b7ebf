#!/usr/bin/env bash
# Installs every system and Python package the build, the tests and the examples need:
# the Python ones into the interpreter PYTHON names, else into the checkout's own virtual
# environment .venv (scripts/python-env.sh). Idempotent: returns quickly when everything
# is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_ROOT_USER_ACTION=ignore

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libzstd-dev nlohmann-json3-dev libabsl-dev libroaring-dev libicu-dev
  libhowardhinnant-date-dev uuid-dev zlib1g-dev libcurl4-openssl-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev libisal-dev
  python3 python3-venv python3-dev
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

source scripts/python-env.sh
PIP_PACKAGES=(nanobind "scikit-build-core>=0.10" pytest "cmake>=4")
need_pip=0
for p in nanobind scikit_build_core pytest; do
  $PY -c "import $p" 2>/dev/null || need_pip=1
done
# CMake 4 writes unity batch files that ccache can share between clones.
$PY -c "import cmake, sys; sys.exit(int(cmake.__version__.split('.')[0]) < 4)" 2>/dev/null || need_pip=1
if [ "$need_pip" = 1 ]; then
  $PY -m pip install -q "${PIP_PACKAGES[@]}"
fi

# Oracles and servers that some tests use, and with "bench" the peers that the
# benchmarks compare against (one requirements file per topic).
shopt -s nullglob
reqs=(tests/requirements-*.txt)
[ "${1:-}" = bench ] && reqs+=(bench/requirements-*.txt)
for req in "${reqs[@]}"; do
  $PY -m pip install -q -r "$req"
done
