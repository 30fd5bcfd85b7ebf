#!/usr/bin/env python3
"""The random runs of tests/test_replay_state.py and tests/test_key_condition.py
at larger sizes: more seeds, longer write sequences. Prints one line per
failing seed (the question and the last writes) and a closing count.

    PYTHONPATH=build/dev python3 scripts/replay_state.py --seeds 50 --steps 300
    PYTHONPATH=build/dev python3 scripts/replay_state.py --only keys --seeds 200
"""
import argparse
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import key_check  # noqa: E402
import replay_check  # noqa: E402
import seed_runs  # noqa: E402


def run_replay(seed, steps):
    with tempfile.TemporaryDirectory(prefix="velkora_replay_") as d:
        replay_check.Replay(seed, pathlib.Path(d) / "db").run(steps)


def run_keys(seed, steps):
    key_check.KeyRun(seed).run(steps)
    with tempfile.TemporaryDirectory(prefix="velkora_keys_") as d:
        key_check.KeyRun(seed, pathlib.Path(d) / "db").run(steps)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--first-seed", type=int, default=1000)
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--only", choices=["replay", "keys"])
    args = ap.parse_args()

    kinds = {"replay": run_replay, "keys": run_keys}
    return seed_runs.run_kinds({name: (lambda s, fn=fn: fn(s, args.steps)) for name, fn in kinds.items()}, args)


if __name__ == "__main__":
    sys.exit(main())
