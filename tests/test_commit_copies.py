"""Copies of a directory taken while a commit went on. A writer is stopped
right before it writes compact.pending (its temporary files synced); the
copies are then made as the commit would have left the directory at each
of its steps (the renames in their order, wal.old removed, the marker
removed), and as a copier that reached a file before its rename and its
temporary file after it would hold them. Each opens as the state the
writer left, or is refused naming a file with every file unchanged; a copy
that opens without its marker opens alike with it."""
import os
import random
import shutil

import pytest

from commit_copies import commit_step, open_or_refused, renamed_in_order, stopped_writer


@pytest.fixture(scope="module", params=["compact", "checkpoint"])
def stopped(request, tmp_path_factory):
    """A directory whose writer was stopped before its marker, and the
    state it holds."""
    d = tmp_path_factory.mktemp(request.param) / "db"
    return d, stopped_writer(d, request.param)


def test_copies_at_every_step_of_a_commit_open_as_its_state_or_change_nothing(stopped, tmp_path):
    src, state = stopped
    order = renamed_in_order(src)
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
    order = renamed_in_order(src)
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
