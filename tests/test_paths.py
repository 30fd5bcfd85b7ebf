import os
import subprocess
import sys

import pytest

from velkora import DB


def test_path_with_nul_is_refused_and_nothing_is_created(tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        DB(str(tmp_path / "a\x00b"))
    assert os.listdir(tmp_path) == []


def test_empty_path_is_refused():
    with pytest.raises(ValueError, match="DB path is empty"):
        DB("")


OPEN_SCRIPT = """
import sys, velkora
try:
    velkora.DB(sys.argv[1])
    print("opened")
except OSError as e:
    print(e)
"""


def make_dir(p):
    os.mkdir(p)


@pytest.mark.parametrize("name, make", [
    ("wal.log", os.mkfifo),
    ("wal.log", make_dir),
    ("db.lock", os.mkfifo),
    ("db.lock", make_dir),
    ("payloads.bin", make_dir),
])
def test_a_database_file_that_is_not_a_regular_file_is_refused_by_name(tmp_path, name, make):
    path = tmp_path / "db"
    path.mkdir()
    make(str(path / name))
    # A child process: a FIFO opened for reading would block this one.
    out = subprocess.run([sys.executable, "-c", OPEN_SCRIPT, str(path)], capture_output=True, text=True,
                         timeout=120)
    assert out.stdout.strip() == f"{path / name} is not a regular file"


def test_directory_path_that_is_a_file_names_the_step(tmp_path):
    path = tmp_path / "plain"
    path.write_text("")
    with pytest.raises(OSError) as info:
        DB(str(path / "db"))
    assert str(info.value).startswith(f"creating directory {path / 'db'}: ")
