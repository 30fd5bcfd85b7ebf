import inspect

import velkora


def test_module_holds_exactly_the_three_classes():
    assert velkora.__doc__.startswith("velkora: an embedded graph and document database.\n")
    public = [name for name in vars(velkora) if not name.startswith("__")]
    assert public == ["DB", "Hit", "EdgeHit"]
    for cls in (velkora.DB, velkora.Hit, velkora.EdgeHit):
        assert inspect.isclass(cls)
        assert cls.__module__ == "velkora"


def test_version_is_the_installed_distributions():
    import importlib.metadata

    assert velkora.__version__ == importlib.metadata.version("velkora")


def test_stubs_type_a_plain_program_strictly(tmp_path):
    """The type stubs let ordinary code pass mypy --strict without guards."""
    import os
    import pathlib
    import subprocess
    import sys

    import pytest

    pytest.importorskip("mypy")
    program = tmp_path / "app.py"
    program.write_text(
        "import json\n"
        "import pathlib\n"
        "from typing import Any\n"
        "import velkora\n"
        "\n"
        "def names(db: velkora.DB) -> list[Any]:\n"
        "    db.put('u/a', json.dumps({'_collection': 'u'}))\n"
        "    text: str | None = db.get('u/a')\n"
        "    rows = db.query('SELECT _key FROM u WHERE n > $1', [1, 2.5, 'x', None, [0.5, 1.0]])\n"
        "    return [json.loads(h.payload) for h in rows] + [h.slug for h in rows] + [text]\n"
        "\n"
        "with velkora.DB() as db:\n"
        "    names(db)\n"
        "    db.execute('DELETE FROM u')\n"
        "    plan = db.explain('SELECT _key FROM u WHERE n > $1', [1])\n"
        "with velkora.DB(pathlib.Path('data') / 'db') as db2, velkora.DB(b'data2') as db3:\n"
        "    names(db2)\n"
        "    version: str = velkora.__version__\n"
    )
    stubs = pathlib.Path(__file__).resolve().parent.parent / "python"
    env = dict(os.environ, MYPYPATH=str(stubs))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(program)],
                          capture_output=True, text=True, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
