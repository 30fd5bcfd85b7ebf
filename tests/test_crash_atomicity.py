"""A few fixed seeds of the crash harness (bench/crash_atomicity.py): a
child writing statements and transactions is killed at a random instant;
reopening finds each of them whole or absent, and every acknowledged one."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bench"))
import crash_atomicity  # noqa: E402


@pytest.mark.parametrize("seed", [3, 17, 29, 41, 57, 71])
def test_killed_writer_reopens_whole(seed):
    crash_atomicity.one_round(seed)
