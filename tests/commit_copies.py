"""Copies of a directory taken while a commit went on: a writer stopped
right before it writes compact.pending (its temporary files synced), and
the directory as the commit would have left it at each of its steps (the
renames in their order, wal.old removed, the marker removed), as a copier
that reached a file before its rename and its temporary file after it
would hold it. Used by tests/test_commit_copies.py and, over every step
and late file, by scripts/restore_routes.py."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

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




def stopped_writer(d, upkeep):
    """Runs the writer into `d` until it stops before its marker (upkeep
    "compact" or "checkpoint"); the state the directory holds."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", WRITER, str(d), upkeep], env=env, start_new_session=True,
                          capture_output=True, timeout=300)
    assert proc.returncode == -signal.SIGKILL, proc.stderr.decode()
    assert "manifest.json.tmp" in os.listdir(d)
    # A checkpoint commits beside the log it set aside.
    assert ("wal.old" in os.listdir(d)) == (upkeep == "checkpoint")
    ref = d.parent / (d.name + "-ref")
    shutil.copytree(d, ref)
    with DB(str(ref)) as db:
        state = answers(db)
    shutil.rmtree(ref)
    return state


def renamed_in_order(src):
    """The files the commit of src renames, in its order."""
    order = sorted(n[:-4] for n in os.listdir(src) if n.startswith("vectors_") and n.endswith(".tmp")) + RENAMED
    return [n for n in order if (src / (n + ".tmp")).exists()]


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


def check_copy(d, state, faults, label):
    """Opens the copy d: "opened" (as `state`) or "refused" (naming one of
    its files, with every file as it was and no lock file made); a fault
    is noted otherwise. The outcome and the answers."""
    had_lock = (d / "db.lock").exists()
    got, refusal = open_or_refused_noting(d, faults, label)
    if got is None:
        if refusal is not None and not any(n in refusal for n in os.listdir(d)):
            faults.append(f"{label}: refused naming no file of the copy: {refusal}")
        if not had_lock and (d / "db.lock").exists():
            faults.append(f"{label}: the refused opening left a lock file")
        return "refused", None
    if got != state:
        faults.append(f"{label}: answers as another state")
    return "opened", got


def open_or_refused_noting(d, faults, label):
    before = file_states(d)
    try:
        db = DB(str(d))
    except OSError as e:
        if file_states(d) != before:
            faults.append(f"{label}: the refused opening changed files ({e})")
        return None, str(e)
    try:
        return answers(db), None
    finally:
        db.close()


def every_commit_copy(src, state, root, rng, pairs):
    """Every step of the commit of src, with each pending file late (its
    temporary file gone, the file as it was before) and `pairs` random
    sets of two or three late files per step, each with and without the
    marker and the lock file; a copy that opens without its marker must
    open alike with it. Returns (counts, faults)."""
    order = renamed_in_order(src)
    counts = {"opened": 0, "refused": 0}
    faults = []
    made = 0
    for step in range(len(order) + 1):
        done, pending = order[:step], order[step:]
        lates = [()] + [(n,) for n in pending]
        for _ in range(pairs if len(pending) > 1 else 0):
            lates.append(tuple(rng.sample(pending, min(len(pending), rng.randint(2, 3)))))
        lates.append(("manifest.json*",))
        for late in lates:
            outcomes = {}
            for marker in (True, False):
                made += 1
                d = root / f"c{made}"
                commit_step(src, d, done, marker)
                for name in late:
                    if name == "manifest.json*":
                        missed = ["manifest.json", "manifest.json.tmp", "wal.log.tmp"]
                        for n in missed:
                            if (d / n).exists():
                                (d / n).unlink()
                    elif (d / (name + ".tmp")).exists():
                        (d / (name + ".tmp")).unlink()
                if rng.random() < 0.5:
                    (d / "db.lock").unlink()
                label = f"step {step} ({len(done)} renamed), late {list(late)}, marker {marker}"
                outcome, got = check_copy(d, state, faults, label)
                counts[outcome] += 1
                outcomes[marker] = got
                shutil.rmtree(d)
            if outcomes[False] is not None and outcomes[True] != outcomes[False]:
                faults.append(f"step {step}, late {list(late)}: opens without its marker only, or otherwise")
    return counts, faults
