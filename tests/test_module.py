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
    refuse what fails at run time: a str or bytes as the parameters, an item
    of another type in a list or tuple written in the call, a Hit or EdgeHit
    made by hand."""
    import os
    import pathlib
    import subprocess
    import sys

    import pytest

    pytest.importorskip("mypy")
    pytest.importorskip("numpy")
    program = tmp_path / "app.py"
    program.write_text(
        "import json\n"
        "import pathlib\n"
        "from typing import Any, Sequence\n"
        "import numpy as np\n"
        "import velkora\n"
        "\n"
        "def names(db: velkora.DB) -> list[Any]:\n"
        "    db.put('u/a', json.dumps({'_collection': 'u'}))\n"
        "    text: str | None = db.get('u/a')\n"
        "    rows = db.query('SELECT _key FROM u WHERE n > $1', [1, 2.5, 'x', None, [0.5, 1.0]])\n"
        "    return [json.loads(h.payload) for h in rows] + [h.slug for h in rows] + [text]\n"
        "\n"
        "def bound(db: velkora.DB, ids: Sequence[int], tags: list[str], xs: tuple[float, ...]) -> int:\n"
        "    n = len(db.query('SELECT _key FROM u WHERE n > $1', ids)) + len(db.query('SELECT 1', tags))\n"
        "    n += db.execute('DELETE FROM u WHERE n = $1', xs) + db.execute('DELETE FROM u', ())\n"
        "    n += len(db.query('SELECT _key FROM u', params=(1, 'x', True, None, (0.5, 1), np.float64(2))))\n"
        "    return n + len(db.explain('SELECT _key FROM u', False, [[1, 2.5]]))\n"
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
        "db.query('SELECT _key FROM u WHERE name = $1', b'abc')",
        "db.execute('DELETE FROM u WHERE name = $1', bytearray(b'abc'))",
        "db.query('SELECT _key FROM u WHERE name = $1', memoryview(b'abc'))",
        "db.query('SELECT _key FROM u WHERE n = $1', [Decimal('1')])",
        "db.query('SELECT _key FROM u WHERE n = $1', [{'k': 1}])",
        "db.execute('DELETE FROM u WHERE n = $1', [object()])",
        "db.query('SELECT _key FROM u WHERE n = $1', [np.float32(1)])",
        "db.query('SELECT _key FROM u WHERE n = $1', params=[1, np.int64(1)])",
        "db.explain('SELECT _key FROM u WHERE n = $1', (Decimal('1'),))",
        "db.explain('SELECT _key FROM u WHERE n = $1', True, [[1.0, 'x']])",
        "velkora.Hit()",
        "velkora.EdgeHit()",
    ]
    header = "from decimal import Decimal\nimport numpy as np\nimport velkora\ndb = velkora.DB()\n"
    wrong.write_text(header + "\n".join(refused) + "\n")
    stubs = pathlib.Path(__file__).resolve().parent.parent / "python"
    env = dict(os.environ, MYPYPATH=str(stubs))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(program), str(wrong)],
                          capture_output=True, text=True, env=env, cwd=tmp_path)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert all(line.startswith("wrong.py:") for line in errors), done.stdout + done.stderr
    lines = {int(line.split(":")[1]) for line in errors if line.startswith("wrong.py")}
    first = header.count("\n") + 1
    assert lines == set(range(first, first + len(refused))), done.stdout + done.stderr
