"""One question written several ways gives one answer: a small sample of metamorphic.py's random statements
and their rewritings (AND orders, sources reordered, tests moved, WITH stages, quoted names, VECTOR_NEAR in
either order, keyword collection names), also against the path enumerator and numpy, in memory and in a
directory reopened and compacted. scripts/metamorphic_runs.py runs many more seeds."""
import pytest

from metamorphic import EXTRA_FORMS, KINDS, Tally, Workload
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
    assert all(tally.pairs[k] > 0 for k in KINDS if k != "source_order")
    assert sum(tally.answered.values()) > sum(tally.pairs.values()) // 5


def test_rewritings_agree_reopened_and_compacted(tmp_path):
    tally = Tally()
    w = Workload(101, statements=150)
    # One workload in two databases, as scripts/metamorphic_runs.py loads it: the model must not count twice.
    with DB() as db:
        w.load(db)
        check(db, w, tally)
    path = str(tmp_path / "db")
    with DB(path) as db:
        w.load(db)
        check(db, w, tally)
    with DB(path) as db:
        check(db, w, tally)
        db.compact()
        check(db, w, tally)
    assert tally.pairs["source_order"] > 0


@pytest.mark.parametrize("form", EXTRA_FORMS)
def test_extra_forms_alone(form):
    tally = Tally()
    w = Workload(7, statements=60, forms=[form])
    with DB() as db:
        w.load(db)
        check(db, w, tally)
    assert tally.pairs[form] > 0 and tally.answered[form] > 0
