"""One question written several ways gives one answer: a small sample of metamorphic.py's random statements
and their rewritings (AND orders, sources reordered, tests moved, WITH stages, quoted names), also against the
path enumerator, in memory and in a directory reopened and compacted. scripts/metamorphic_runs.py runs many
more seeds."""
import pytest

from metamorphic import SWITCHED, Tally, Workload
from match_random import LABELS
from velkora import DB


def check(db, w, tally):
    w.check(db, tally)
    assert tally.failures == [], "\n\n".join(tally.failures[:3])


@pytest.mark.parametrize("seed", range(6))
def test_rewritings_agree_in_memory(seed):
    tally = Tally()
    w = Workload(seed, statements=200)
    with DB() as db:
        w.load(db)
        check(db, w, tally)
        if seed % 2:
            for label in LABELS:
                db.execute(f"CREATE INDEX ON {label} USING btree (m)")
                db.execute(f"CREATE INDEX ON {label} USING btree (_key)")
            check(db, w, tally)
    # Every kind of rewriting was compared, and not only over empty answers.
    assert all(tally.pairs[k] > 0 for k in ("and_order", "cond_move", "with_split", "quoting", "model"))
    assert sum(tally.answered.values()) > sum(tally.pairs.values()) // 5


def test_rewritings_agree_reopened_and_compacted(tmp_path):
    tally = Tally()
    w = Workload(101, statements=150)
    path = str(tmp_path / "db")
    with DB(path) as db:
        w.load(db)
        check(db, w, tally)
    with DB(path) as db:
        check(db, w, tally)
        db.compact()
        check(db, w, tally)
    assert tally.pairs["source_order"] > 0


@pytest.mark.xfail(reason="VECTOR_NEAR order and keyword collection names are mended apart", strict=False)
@pytest.mark.parametrize("switch", SWITCHED)
def test_switched_forms(switch):
    tally = Tally()
    w = Workload(7, statements=60, switches=[switch])
    with DB() as db:
        w.load(db)
        check(db, w, tally)
    assert tally.pairs[switch] > 0
