"""Directories an earlier build wrote (tests/fixtures/earlier_build, made by
its make.py with that build) open to the states that build answered: a
compacted one with an index of every kind, one with writes in its log
since, and one whose upkeep committed a checkpoint; again after this
build's opening and compaction, and the compacted one from an object
store."""
import json
import pathlib
import shutil
import sys
import tarfile

import pytest

from velkora import DB

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "earlier_build"
sys.path.insert(0, str(FIXTURES))

from make import answers  # noqa: E402

EXPECTED = json.loads((FIXTURES / "answers.json").read_text())
NAMES = sorted(EXPECTED)


def unpack(name, into):
    with tarfile.open(FIXTURES / f"{name}.tar.gz") as tar:
        tar.extractall(into, filter="data")
    return into / name


@pytest.mark.parametrize("name", NAMES)
def test_a_directory_of_an_earlier_build_opens_to_its_state(tmp_path, name):
    d = unpack(name, tmp_path)
    expected = EXPECTED[name]
    with DB(str(d)) as db:
        assert answers(db) == expected
    # Opened again as this build left it, and after a compaction of its own.
    with DB(str(d)) as db:
        assert answers(db) == expected
        db.compact()
    with DB(str(d)) as db:
        assert answers(db) == expected


def test_a_compacted_directory_of_an_earlier_build_opens_from_an_object_store(tmp_path):
    from hostile_server import running_server
    from moto_server import database_files

    d = unpack("compacted", tmp_path)
    with running_server({}) as server:
        for name, body in database_files(d).items():
            server.put(f"/bkt/db/{name}", body)
        db = DB.open_s3("s3://bkt/db", "AKIAEARLIERBUILD0001", "earlier/secret", "us-east-1", 1 << 20,
                        endpoint=server.endpoint, allow_http=True)
        try:
            assert answers(db) == EXPECTED["compacted"]
        finally:
            db.close()
