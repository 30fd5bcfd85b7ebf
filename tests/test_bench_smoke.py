"""The benchmark smoke run's decisions: which form of a script it runs, what
counts as a failure, and which imports a script may not make."""
import os
import sys
import textwrap

import pytest

BENCH = os.path.join(os.path.dirname(__file__), "..", "bench")
sys.path.insert(0, BENCH)

import smoke  # noqa: E402

ABSENT = "velkora_test_absent_module"

# Each script prints how it was called, then does what its name says.
CASES = [
    # A missing peer: the script runs without it and passes.
    ("peer_missing_ok", f'PEERS = {{"{ABSENT}": "r.txt"}}\nif "--velkora-only" not in sys.argv:\n'
                        f"    import {ABSENT}\n", "ok (peer skipped)", True),
    # A missing peer does not excuse a failing velkora side.
    ("peer_missing_fails", f'PEERS = {{"{ABSENT}": "r.txt"}}\nsys.exit(1)\n', "failed", True),
    # An installed peer: the whole script runs and must pass.
    ("peer_there_ok", 'PEERS = {"json": "r.txt"}\nimport json\n', "ok", False),
    ("peer_there_fails", 'PEERS = {"json": "r.txt"}\nraise RuntimeError("peer side broke")\n', "failed", False),
    # A module missing that no declaration names is a failure, whatever the error says.
    ("undeclared_missing", f"import {ABSENT}\n", "failed", False),
    ("no_peers_ok", "pass\n", "ok", False),
]


@pytest.mark.parametrize("name,body,outcome,velkora_only", CASES, ids=[c[0] for c in CASES])
def test_the_declared_peers_choose_the_form(tmp_path, name, body, outcome, velkora_only):
    path = tmp_path / f"{name}.py"
    path.write_text("import sys\nprint('ARGS', sys.argv[1:])\n" + body)
    got, detail = smoke.run(str(path), ["--n", "{build}"], None, "the/build", 60)
    assert got == outcome, detail
    if outcome == "failed":
        return
    assert detail == (f"not installed: {ABSENT}" if velkora_only else "")


def test_the_script_gets_its_arguments_and_the_flag_only_without_its_peer(tmp_path):
    path = tmp_path / "echo.py"
    for peer, flag in ((ABSENT, ["--velkora-only"]), ("json", [])):
        path.write_text(f'import sys\nPEERS = {{"{peer}": "r.txt"}}\n'
                        f"if sys.argv[1:] != ['--n', 'the/build', *{flag!r}]:\n    sys.exit(sys.argv[1:])\n")
        assert smoke.run(str(path), ["--n", "{build}"], None, "the/build", 60)[0].startswith("ok")


def test_a_native_program_not_built_fails(tmp_path):
    path = tmp_path / "native.py"
    path.write_text("pass\n")
    outcome, detail = smoke.run(str(path), [], "some_bench", str(tmp_path), 60)
    assert outcome == "failed" and "some_bench is not built" in detail
    (tmp_path / "some_bench").write_text("")
    assert smoke.run(str(path), [], "some_bench", str(tmp_path), 60)[0] == "ok"


def test_imports_a_fresh_machine_lacks_are_caught(tmp_path):
    tests = tmp_path / "tests"
    tests.mkdir()
    (tests / "requirements-x.txt").write_text("# oracles\nmoto[server]\nsome-lib>=2  # comment\n")
    (tests / "helper_mod.py").write_text("")
    (tmp_path / "requirements-peer.txt").write_text("kuzu\n")
    (tmp_path / "bench_other.py").write_text("")
    allowed = smoke.always_there(str(tmp_path), str(tests))
    script = tmp_path / "bench_x.py"
    script.write_text(textwrap.dedent("""\
        import json, os.path
        import velkora
        import bench_other
        from helper_mod import thing
        from moto.server import x
        import some_lib
        from . import relative
        PEERS = {"kuzu": "requirements-peer.txt", "tantivy": "requirements-gone.txt"}

        def peer_side():
            import kuzu
            import tantivy
            import hnswlib
            from duckdb import connect
        """))
    assert smoke.unsound_imports(str(script), allowed) == [
        "imports duckdb, which is neither a declared peer (PEERS) nor in tests/requirements-*.txt",
        "imports hnswlib, which is neither a declared peer (PEERS) nor in tests/requirements-*.txt",
        "names requirements-gone.txt for tantivy, which does not exist",
    ]


def test_every_benchmark_script_imports_only_what_install_gives_it_or_declares():
    allowed = smoke.always_there(BENCH, os.path.join(BENCH, "..", "tests"))
    for name, _, _ in smoke.SCRIPTS:
        assert smoke.unsound_imports(os.path.join(BENCH, name), allowed) == [], name
