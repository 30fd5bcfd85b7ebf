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
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import key_check  # noqa: E402
import replay_check  # noqa: E402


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
    passed = failed = 0
    for name, fn in kinds.items():
        if args.only and name != args.only:
            continue
        t0 = time.time()
        for seed in range(args.first_seed, args.first_seed + args.seeds):
            try:
                fn(seed, args.steps)
                passed += 1
            except AssertionError as e:
                failed += 1
                print(f"{name} seed {seed}: {str(e)[:2000]}")
        print(f"{name}: {args.seeds} seeds in {time.time() - t0:.1f} s")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
