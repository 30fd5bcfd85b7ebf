"""The differential test of tests/test_state_differential.py at a larger size:
many seeds and longer workloads, each run against an in-memory and a
directory database and compared live, reopened, compacted, compacted and
reopened, and replayed onto the compacted state. Stops at the first seed
that disagrees and names the question.

    PYTHONPATH=build/dev python3 scripts/state_differential.py [--seeds 50] [--steps 1500]
"""
import argparse
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from test_state_differential import run_states  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--first-seed", type=int, default=1000)
    ap.add_argument("--steps", type=int, default=1500)
    args = ap.parse_args()
    t0 = time.perf_counter()
    for seed in range(args.first_seed, args.first_seed + args.seeds):
        with tempfile.TemporaryDirectory(prefix="velkora_diff_") as tmp:
            try:
                run_states(pathlib.Path(tmp) / "db", seed, args.steps)
            except AssertionError as e:
                print(f"seed {seed}: {str(e)[:2000]}")
                return 1
    print(f"{args.seeds} passed, 0 failed ({time.perf_counter() - t0:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
