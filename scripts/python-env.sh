# Sourced by the set-up scripts, from the checkout's root: sets PY to the interpreter
# that they install into and run with. PYTHON names one; without it, the checkout's own
# virtual environment .venv, made with the system's python3 when it is missing, so that
# nothing is ever installed into an interpreter the system manages (Debian's python3 is
# marked externally managed and refuses pip). The environment sees the packages the
# system's interpreter already has, pip among them when it has one; what it lacks goes
# into .venv.
if [ -n "${PYTHON:-}" ]; then
  PY=$PYTHON
else
  if ! .venv/bin/python -c "import pip" 2> /dev/null; then
    echo "== making the virtual environment .venv (python3 -m venv)"
    python3 -m venv --system-site-packages --without-pip .venv
    .venv/bin/python -c "import pip" 2> /dev/null || .venv/bin/python -m ensurepip --default-pip > /dev/null
  fi
  PY=$PWD/.venv/bin/python
fi
