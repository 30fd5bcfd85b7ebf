"""One random workload on an in-memory and a directory database: every answer
the two give must agree live, and the directory database must answer exactly
as it did live after reopening, after compact(), and after reopening the
compacted database. scripts/state_differential.py runs the same with more
seeds and steps."""
import pytest

from velkora import DB
from state_workload import Workload, answers


def diff(a, b):
    """The first question two answer sets disagree on, for the message."""
    for k in a:
        if a[k] != b.get(k):
            return k, a[k], b.get(k)
    return None


def run_states(path, seed, steps):
    mem = DB()
    disk = DB(str(path))
    work = Workload(seed, [mem, disk])
    work.run(steps)
    live = answers(disk, work)
    assert answers(mem, work, stamps=False) == answers(disk, work, stamps=False), diff(
        answers(mem, work, stamps=False), answers(disk, work, stamps=False))
    disk.close()

    disk = DB(str(path))
    assert answers(disk, work) == live, ("reopened",) + diff(live, answers(disk, work))
    disk.compact()
    assert answers(disk, work) == live, ("compacted",) + diff(live, answers(disk, work))
    disk.close()

    disk = DB(str(path))
    assert answers(disk, work) == live, ("compacted, reopened",) + diff(live, answers(disk, work))
    # More writes on top of the compacted state, then the log replays onto it.
    work.dbs = [mem, disk]
    work.run(steps // 2)
    live = answers(disk, work)
    assert answers(mem, work, stamps=False) == answers(disk, work, stamps=False)
    disk.close()
    disk = DB(str(path))
    assert answers(disk, work) == live, ("replayed onto compacted",) + diff(live, answers(disk, work))
    disk.close()
    mem.close()


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_memory_and_directory_agree_in_every_state(tmp_path, seed):
    run_states(tmp_path / "db", seed, 160)
