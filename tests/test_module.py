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
    """The type stubs let ordinary code pass mypy --strict without guards, and
    refuse what fails at run time: a str as the parameters, a Hit or EdgeHit
    made by hand."""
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
    # Each line of this one is refused.
    wrong = tmp_path / "wrong.py"
    refused = [
        "db.query('SELECT _key FROM u WHERE name = $1', 'abc')",
        "db.execute('DELETE FROM u WHERE name = $1', 'abc')",
        "db.explain('SELECT _key FROM u WHERE name = $1', 'abc')",
        "db.explain('SELECT _key FROM u WHERE name = $1', False, 'abc')",
        "velkora.Hit()",
        "velkora.EdgeHit()",
    ]
    wrong.write_text("import velkora\ndb = velkora.DB()\n" + "\n".join(refused) + "\n")
    stubs = pathlib.Path(__file__).resolve().parent.parent / "python"
    env = dict(os.environ, MYPYPATH=str(stubs))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(program), str(wrong)],
                          capture_output=True, text=True, env=env, cwd=tmp_path)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert all(line.startswith("wrong.py:") for line in errors), done.stdout + done.stderr
    lines = {int(line.split(":")[1]) for line in errors if line.startswith("wrong.py")}
    assert lines == set(range(3, 3 + len(refused))), done.stdout + done.stderr
