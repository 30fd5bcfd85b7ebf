"""What a long-lived program holds: a loop that opens a directory, writes
(crossing automatic checkpoints), compacts and closes it holds the same
descriptors after each close as before the first opening, and no file whose
name is gone; close() lets go of every descriptor of a large database at
once; compactions in a row, of one directory or of many, never pile up the
files they replace, even under a low descriptor limit."""
import ctypes
import json
import os
import subprocess
import sys

import pytest

import velkora
from velkora import DB

HOOK = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
HOOK.argtypes = [ctypes.c_uint64]

INDEXES = [
    "CREATE INDEX ON c USING btree (n)",
    "CREATE INDEX ON c USING gin (t)",
    "CREATE INDEX ON c USING bm25 (t)",
    "CREATE INDEX ON c USING search (t)",
    "CREATE TABLE v (emb VECTOR)",
    "CREATE INDEX ON v USING hnsw (emb)",
]


def descriptors():
    """What this process's descriptors name (a listing's own one left out)."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            held.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    return sorted(held)


def rows(start, count):
    return ",".join(f"('k{i}', {i % 13}, 'word{i % 17} text {i}')" for i in range(start, start + count))


@pytest.fixture
def small_upkeep():
    HOOK(4096)
    yield
    HOOK(0)


@pytest.mark.parametrize("rounds, per_round", [(40, 60), (3, 20000)])
def test_open_write_compact_close_in_a_loop_holds_nothing(tmp_path, small_upkeep, rounds, per_round):
    """Small rounds (checkpoints forked and committed on the way) and large
    ones (a database closed the way large ones are): after every close the
    process holds what it held before, none of it a deleted file."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        for sql in INDEXES:
            db.execute(sql)
    before = descriptors()
    n = 0
    for r in range(rounds):
        db = DB(path)
        db.execute("INSERT INTO c (_key, n, t) VALUES " + rows(n, per_round))
        db.execute(f"INSERT INTO v (_key, emb) VALUES ('v{r}', [{r}.5, 1.0, -2.0])")
        for i in range(n, n + per_round, 7):
            db.execute(f"UPDATE c SET n = {r} WHERE _key = 'k{i}'")
        db.compact()
        n += per_round
        assert db.query("SELECT COUNT(*) AS c FROM c")[0].payload == f'{{"c":{n}}}'
        db.close()
        held = descriptors()
        assert [x for x in held if x.startswith(path) and x.endswith(" (deleted)")] == []
        assert held == before, r
    # Checkpoints came between the compactions.
    with open(os.path.join(path, "manifest.json")) as f:
        assert json.load(f)["generation"] > rounds
    with DB(path) as db:
        assert db.node_count() == n + rounds


LIMITED = r"""
import json, os, resource, sys, velkora
base = sys.argv[1]
held = len(os.listdir("/proc/self/fd"))
# Room for a database's files and one compaction's, not for many.
resource.setrlimit(resource.RLIMIT_NOFILE, (held + 96, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
rows = lambda s, c: ",".join(f"('k{i}', {i % 13}, 'word{i % 17} text {i}')" for i in range(s, s + c))
db = velkora.DB(os.path.join(base, "one"))
db.execute("CREATE INDEX ON c USING gin (t)")
db.execute("INSERT INTO c (_key, n, t) VALUES " + rows(0, 2000))
for k in range(300):
    db.execute(f"UPDATE c SET n = {k} WHERE _key = 'k{k}'")
    db.compact()
count = json.loads(db.query("SELECT COUNT(*) AS c FROM c")[0].payload)["c"]
db.close()
for d in range(150):
    db = velkora.DB(os.path.join(base, f"d{d}"))
    db.execute("INSERT INTO c (_key, n, t) VALUES " + rows(0, 50))
    db.compact()
    db.execute("INSERT INTO c (_key, n, t) VALUES " + rows(50, 50))
    db.compact()
    db.close()
print(json.dumps({"count": count, "held": len(os.listdir("/proc/self/fd")) - held}))
"""


def test_compactions_in_a_row_fit_a_low_descriptor_limit(tmp_path):
    """300 compactions of one directory and two of each of 150 directories,
    back to back, under a limit a few dozen descriptors above what the
    program holds: none fails, and the program ends holding what it held."""
    out = subprocess.run([sys.executable, "-c", LIMITED, str(tmp_path)], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == '{"count": 2000, "held": 0}'


def test_a_program_started_from_the_process_holds_no_file_of_the_database(tmp_path, small_upkeep):
    """Every file the database holds open (its lock, log, payloads, vector
    file, a checkpoint's pipes) is closed at exec: a program started with
    the descriptors left open sees none of them."""
    path = str(tmp_path / "db")
    before = set(descriptors())
    db = DB(path)
    for sql in INDEXES:
        db.execute(sql)
    i = 0
    while not os.path.exists(os.path.join(path, "wal.old")) and i < 5000:
        db.execute(f"INSERT INTO c (_key, n, t) VALUES ('k{i}', {i}, 'word{i}')")
        i += 1
    db.execute("INSERT INTO v (_key, emb) VALUES ('v', [1.0, 2.0, 3.0])")
    mine = set(descriptors()) - before
    assert any(x.endswith("db.lock") for x in mine) and any(x.startswith("pipe:") for x in mine)
    out = subprocess.run(["sh", "-c", "for f in /proc/$$/fd/*; do readlink $f; done; true"], close_fds=False,
                         capture_output=True, text=True, check=True)
    assert mine & set(out.stdout.split()) == set()
    db.close()
