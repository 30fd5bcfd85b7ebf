import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture
def cpp_test_program():
    """Finds a C++ test program (e.g. "search_tests") in a developer's build
    tree (build/dev) or in the sanitizer tree of scripts/test.sh (build/asan);
    skips the test when neither has it."""

    def find(name):
        for build in ("build/dev", "build/plain", "build/asan"):
            exe = ROOT / build / name
            if exe.exists():
                return exe
        pytest.skip(f"{name} is not built")

    return find
