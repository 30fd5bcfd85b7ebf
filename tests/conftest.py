import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture
def cpp_test_program():
    """Finds a C++ test program (e.g. "search_tests") in the build tree of
    scripts/test.sh (build/plain) or of a developer (build/dev); skips the
    test when neither has it."""

    def find(name):
        for build in ("build/plain", "build/dev"):
            exe = ROOT / build / name
            if exe.exists():
                return exe
        pytest.skip(f"{name} is not built")

    return find
