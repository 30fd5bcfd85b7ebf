"""Vector search after most of a member's vectors were taken away: every
route that takes one, every measure, and every state a graph gets there in
(live, reopened, saved by a compaction or a checkpoint, saved by an earlier
build) finds what numpy finds over the vectors that remain.

The runs come from tests/vector_removal.py; scripts/vector_removal_recall.py
runs them larger.
"""
import ctypes
import os
import pathlib
import subprocess
import time

import numpy as np
import pytest

import velkora
from velkora import DB

import vector_removal
from vector_removal import clustered, fill, lit, recalls, warm

# Goals whatever share of the rows was taken: recall@1 of each row's own
# vector, recall@10 of fresh queries.
ONE, TEN = 0.99, 0.95
N, DIM = 300, 16


def assert_goals(got, label):
    for state, measures in got.items():
        for name, (one, ten) in measures.items():
            assert one >= ONE and ten >= TEN, (label, state, name, one, ten)


@pytest.mark.parametrize("route", vector_removal.ROUTES)
def test_every_measure_finds_the_remaining_rows(tmp_path, route):
    run = vector_removal.Removal(route, tmp_path, n=N, dim=DIM)
    try:
        for share in vector_removal.SHARES:
            assert_goals(run.step(share), f"{route}, {share:.0%} taken")
    finally:
        run.close()


def deleted_rows(n=N):
    """`n` vectors, the positions of 80 % of them, and the rows left (key ->
    vector)."""
    base = clustered(n, 5, DIM)
    gone = [int(i) for i in np.random.default_rng(6).permutation(n)[: n * 4 // 5]]
    return base, gone, {f"t/{i}": base[i] for i in range(n) if i not in set(gone)}


UPKEEP_HOOK = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
UPKEEP_HOOK.argtypes = [ctypes.c_uint64]


def checkpoint_after_deletes(path, base, gone, rows, queries):
    """Deletes the rows at `gone`, then writes until a checkpoint forks, and
    closes once its child is done, which commits it. The recalls live and
    once reopened, or none when the close had to stop the child."""
    # The directory runs its upkeep past 64 KiB of log: not within the
    # deletes, but soon after.
    UPKEEP_HOOK(64 << 10)
    try:
        db = DB(path)
    finally:
        UPKEEP_HOOK(0)
    fill(db, base)
    # Live payloads outweigh the dead ones the deletes leave, so that the
    # upkeep checkpoints rather than compacts.
    db.execute("INSERT INTO other (_key, s) VALUES " + ", ".join(f"('{i}', '{'x' * 1000}')" for i in range(60)))
    db.compact()
    warm(db, queries[0])
    for at in range(0, len(gone), 10):
        db.execute(f"DELETE FROM t WHERE n IN ({', '.join(map(str, gone[at:at + 10]))})")
    got = {"live": recalls(db, rows, queries)}
    writes = 0
    while not os.path.exists(os.path.join(path, "wal.old")):
        db.execute(f"INSERT INTO other (_key) VALUES ('w{writes}')")
        writes += 1
    for _ in range(200):
        if os.path.exists(os.path.join(path, "manifest.json.tmp")):
            break
        time.sleep(0.05)
    time.sleep(0.3)
    db.close()
    if os.path.exists(os.path.join(path, "wal.old")):
        return None
    # Nothing to replay: the graph is the one the child saved.
    db = DB(path)
    got["saved by a checkpoint"] = recalls(db, rows, queries)
    db.close()
    return got


def test_a_checkpoint_saves_the_mended_graph(tmp_path):
    base, gone, rows = deleted_rows()
    queries = clustered(30, 77, DIM)
    for attempt in range(4):
        got = checkpoint_after_deletes(str(tmp_path / f"db{attempt}"), base, gone, rows, queries)
        if got is not None:
            break
    assert got is not None, "no checkpoint committed"
    assert_goals(got, "checkpoint")


OLD_ROWS = 1000
OLD_BUILDER = f"""
import sys
sys.path.insert(0, sys.argv[2])
from test_vector_removal import deleted_rows
from vector_removal import fill, warm
from velkora import DB
base, gone, _ = deleted_rows({OLD_ROWS})
db = DB(sys.argv[1])
fill(db, base)
warm(db, base[0])
for at in range(0, len(gone), 25):
    db.execute(f"DELETE FROM t WHERE n IN ({{', '.join(map(str, gone[at:at + 25]))}})")
db.compact()
db.close()
"""


def test_a_graph_an_earlier_build_saved_after_removals(tmp_path):
    """Built by the build named in VELKORA_OLD_PYTHON (a python whose velkora
    is an earlier build); skipped without it. Its compaction saved the graph
    with 80 % of the rows deleted, their lists left without their links (one
    link in ten leads to a deleted row). The directory opens here, and the
    graph it answers with (built again from the vectors) finds the rows,
    also once compacted here and reopened."""
    old_python = os.environ.get("VELKORA_OLD_PYTHON")
    if not old_python:
        pytest.skip("VELKORA_OLD_PYTHON names no python with an earlier build")
    path = str(tmp_path / "old")
    subprocess.run([old_python, "-c", OLD_BUILDER, path, str(pathlib.Path(__file__).parent)], check=True)
    _, _, rows = deleted_rows(OLD_ROWS)
    queries = clustered(30, 77, DIM)
    db = DB(path)
    got = {"opened": recalls(db, rows, queries)}
    db.compact()
    db.close()
    db = DB(path)
    got["compacted and reopened"] = recalls(db, rows, queries)
    db.close()
    assert_goals(got, "earlier build")
