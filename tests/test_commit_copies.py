"""Copies of a directory taken while a commit went on. A writer is stopped
right before it writes compact.pending (its temporary files synced); the
copies are then made as the commit would have left the directory at each
of its steps (the renames in their order, wal.old removed, the marker
removed), and as a copier that reached a file before its rename and its
temporary file after it would hold them. Each opens as the state the
writer left, or is refused naming a file with every file unchanged; a copy
that opens without its marker opens alike with it."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

from velkora import DB

from restore_mixtures import file_states

# The order in which a commit renames its files (the vector files first).
RENAMED = ["field_table.bin", "field_table.bin.1", "field_table.bin.2", "payloads.bin", "payloads.crc",
           "nodes.bin", "adj_fwd.bin", "adj_rev.bin", "idx.bin", "slugs.bin", "dict.bin", "spatial.bin",
           "edgemeta.bin", "collections.bin", "snapshot.json", "cells.bin", "gin.bin", "search.bin",
           "manifest.json", "wal.log"]

WRITER = textwrap.dedent("""
    import ctypes, json, os, signal, sys
    import velkora
    lib = ctypes.PyDLL(velkora.__file__)
    lib.velkora_test_set_upkeep_log_bytes.argtypes = [ctypes.c_uint64]
    lib.velkora_test_signal_at_step.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    path, upkeep = sys.argv[1], sys.argv[2]
    db = velkora.DB(path)
    db.execute("CREATE INDEX ON docs USING gin (body)")
    def put(i):
        db.execute(f"INSERT INTO docs (_key, n, body, emb) VALUES ('k{i}', {i}, 'w{i % 7} text', [{i % 5}.5, 1])")
    for i in range(40):
        put(i)
    db.compact()
    for i in range(40, 60):
        put(i)
    db.link("docs/k1", "docs/k2", "e")
    if upkeep == "compact":
        lib.velkora_test_signal_at_step(b"write compact.pending", signal.SIGKILL, 0, 0)
        db.compact()
    else:
        # The upkeep size is taken when a directory is opened.
        db.close()
        lib.velkora_test_set_upkeep_log_bytes(2048)
        db = velkora.DB(path)
        i = 60
        while not os.path.exists(os.path.join(path, "wal.old")):
            put(i); i += 1
        while not os.path.exists(os.path.join(path, "manifest.json.tmp")):
            pass
        lib.velkora_test_signal_at_step(b"write compact.pending", signal.SIGKILL, 0, 0)
        while True:
            put(i); i += 1
""")


def answers(db):
    out = {"count": db.node_count(), "edges": db.edge_count()}
    out["rows"] = [h.payload for h in db.query("SELECT _key, n, body FROM docs ORDER BY _key")]
    out["like"] = sorted(h.slug for h in db.query("SELECT _key FROM docs WHERE body LIKE 'w3%'"))
    out["near"] = [h.slug for h in db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [2.5, 1], 3)")]
    return json.dumps(out, sort_keys=True)


@pytest.fixture(scope="module", params=["compact", "checkpoint"])
def stopped(request, tmp_path_factory):
    """A directory whose writer was stopped before its marker, and the
    state it holds."""
    d = tmp_path_factory.mktemp(request.param) / "db"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", WRITER, str(d), request.param], env=env, start_new_session=True,
                          capture_output=True, timeout=300)
    assert proc.returncode == -signal.SIGKILL, proc.stderr.decode()
    assert "manifest.json.tmp" in os.listdir(d)
    # A checkpoint commits beside the log it set aside.
    assert ("wal.old" in os.listdir(d)) == (request.param == "checkpoint")
    ref = d.parent / "ref"
    shutil.copytree(d, ref)
    with DB(str(ref)) as db:
        state = answers(db)
    return d, state


def commit_step(src, dst, renamed, marker):
    """src as the commit leaves it once the files `renamed` are renamed."""
    shutil.copytree(src, dst)
    for name in ["gin.bin", "search.bin", "cells.bin"]:
        if (dst / name).exists() and not (dst / (name + ".tmp")).exists():
            (dst / name).unlink()  # removed before the marker
    for name in renamed:
        if (dst / (name + ".tmp")).exists():
            os.replace(dst / (name + ".tmp"), dst / name)
    if marker:
        vectors = sorted(n[:-4] for n in os.listdir(src) if n.startswith("vectors_") and n.endswith(".bin.tmp"))
        (dst / "compact.pending").write_text("".join(v + "\n" for v in vectors))


def open_or_refused(d):
    """The answers of d, or the refusal (with every file as it was)."""
    before = file_states(d)
    try:
        db = DB(str(d))
    except OSError as e:
        assert file_states(d) == before, f"{d.name}: a refused opening changed files ({e})"
        return None, str(e)
    try:
        return answers(db), None
    finally:
        db.close()


def test_copies_at_every_step_of_a_commit_open_as_its_state_or_change_nothing(stopped, tmp_path):
    src, state = stopped
    order = sorted(n[:-4] for n in os.listdir(src) if n.startswith("vectors_") and n.endswith(".tmp")) + RENAMED
    order = [n for n in order if (src / (n + ".tmp")).exists()]
    assert len(order) > 8
    made = opened = 0
    for step in range(len(order) + 1):
        done, pending = order[:step], order[step:]
        # The directory as the commit leaves it: the marker completes it.
        whole = tmp_path / f"whole-{step}"
        commit_step(src, whole, done, marker=True)
        got, refusal = open_or_refused(whole)
        assert got == state, (step, refusal)
        # A copier that read a file before its rename and found its
        # temporary file gone (renamed) by the time it came to it.
        for late in random.Random(step).sample(pending, min(2, len(pending))):
            for marker in (True, False):
                d = tmp_path / f"late-{step}-{late}-{marker}"
                commit_step(src, d, done, marker)
                (d / (late + ".tmp")).unlink()
                got, refusal = open_or_refused(d)
                made += 1
                if got is None:
                    assert any(n in refusal for n in os.listdir(d)), refusal
                else:
                    opened += 1
                    assert got == state, (step, late, marker)
                if marker:
                    with_marker = got
                elif got is not None:
                    assert with_marker == got, (step, late, "opens without its marker only")
    assert made > 20


def test_a_copy_taken_before_the_marker_reached_it_opens_as_before(stopped, tmp_path):
    src, state = stopped
    d = tmp_path / "copy"
    shutil.copytree(src, d)
    got, refusal = open_or_refused(d)
    assert got == state, refusal
    assert not any(n.endswith(".tmp") for n in os.listdir(d))


def missed_manifest(d):
    """A copier that found no manifest.json, and the new one, the log's
    temporary file with it, renamed before it reached them."""
    for name in ["manifest.json", "manifest.json.tmp", "wal.log.tmp"]:
        if (d / name).exists():
            (d / name).unlink()


def gin_link(d):
    if (d / "gin.bin").exists():
        (d / "gin.bin").unlink()
    os.symlink(d / "snapshot.json", d / "gin.bin")


def search_folder(d):
    if (d / "search.bin").exists():
        (d / "search.bin").unlink()
    (d / "search.bin").mkdir()


@pytest.mark.parametrize("damage, named", [(missed_manifest, None), (gin_link, "gin.bin"),
                                           (search_folder, "search.bin")])
def test_a_refusal_found_late_in_the_opening_changes_nothing(stopped, tmp_path, damage, named):
    """Copies at three steps of a commit, with and without the marker and
    without a lock file, each with a fault that only a late read finds (a
    commit renames a saved index over a bad entry): the opening answers
    the state, or is refused naming the file with every file as it was
    and no lock file left behind."""
    src, state = stopped
    order = [n for n in RENAMED if (src / (n + ".tmp")).exists()]
    refusals = 0
    for step in (0, len(order) // 2, len(order)):
        for marker in (True, False):
            d = tmp_path / f"{damage.__name__}-{step}-{marker}"
            commit_step(src, d, order[:step], marker)
            (d / "db.lock").unlink()
            damage(d)
            got, refusal = open_or_refused(d)
            if got is not None:
                assert got == state, (step, marker)
                continue
            assert any(n in refusal for n in os.listdir(d)), refusal
            assert "db.lock" not in os.listdir(d), (step, marker, refusal)
            refusals += named is not None and named in refusal
    assert named is None or refusals > 0
