"""The set-up scripts' choice of interpreter (scripts/python-env.sh): without
PYTHON they make and use the checkout's own virtual environment, so nothing is
installed into the system's python3, which may be externally managed."""

import os
import pathlib
import subprocess
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parent.parent


def tree(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


def chosen(checkout, path_dirs, python=None):
    """PY as the helper sets it, run from `checkout` with `path_dirs` first on PATH."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "VIRTUAL_ENV", "PYTHONHOME")}
    env["PATH"] = os.pathsep.join([*map(str, path_dirs), env.get("PATH", "")])
    if python is not None:
        env["PYTHON"] = python
    done = subprocess.run(["bash", "-c", f'set -euo pipefail; source "{ROOT}/scripts/python-env.sh"; echo "PY=$PY"'],
                          cwd=checkout, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()[-1].removeprefix("PY=")


def test_without_python_a_venv_of_the_checkout_is_made_and_the_system_interpreter_left_alone(tmp_path):
    # The system's python3: an interpreter without pip, marked externally managed.
    system = tmp_path / "system"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(system)], check=True)
    stdlib = pathlib.Path(sysconfig.get_path("stdlib", vars={"base": str(system), "installed_base": str(system)}))
    stdlib.mkdir(parents=True, exist_ok=True)
    (stdlib / "EXTERNALLY-MANAGED").write_text("[externally-managed]\nError=installs go into a virtual environment\n")
    before = tree(system)
    checkout = tmp_path / "checkout"
    checkout.mkdir()

    py = chosen(checkout, [system / "bin"])
    venv = checkout / ".venv"
    assert py == str(venv / "bin" / "python")
    # The new environment is its own: pip runs there and installs under it.
    where = subprocess.run([py, "-c", "import sys, sysconfig, pip; print(sys.prefix); print(sysconfig.get_path('purelib'))"],
                           capture_output=True, text=True, check=True).stdout.split()
    assert where[0] == str(venv)
    assert where[1].startswith(str(venv) + os.sep)
    assert tree(system) == before

    # Once made, it is used as it is.
    made = (venv / "pyvenv.cfg").stat().st_mtime_ns
    assert chosen(checkout, [system / "bin"]) == py
    assert (venv / "pyvenv.cfg").stat().st_mtime_ns == made
    assert tree(system) == before


def test_python_selects_the_interpreter_and_makes_no_venv(tmp_path):
    assert chosen(tmp_path, [], python="/opt/some/python3") == "/opt/some/python3"
    assert not (tmp_path / ".venv").exists()
