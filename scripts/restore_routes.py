#!/usr/bin/env python3
"""The restores of tests/test_restores.py at larger sizes: per seed a
directory, its twin and another database taken through a longer history,
every copy opened as it stands, and many one-file swaps and random mixtures
of their copies (with and without manifest.json). Each must answer as a
noted state or be refused naming a changed file, and a refused opening must
leave every file as it was. Prints every fault and a closing count.

    PYTHONPATH=build/dev python3 scripts/restore_routes.py --seeds 10 --steps 120 --swaps 300 --mixtures 300
"""
import argparse
import ctypes
import pathlib
import random
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import velkora  # noqa: E402
import restore_mixtures  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--first-seed", type=int, default=1000)
    ap.add_argument("--steps", type=int, default=100, help="steps of each history")
    ap.add_argument("--swaps", type=int, default=200, help="one-file swaps per seed")
    ap.add_argument("--mixtures", type=int, default=200, help="random mixtures per seed")
    ap.add_argument("--upkeep", type=int, default=4096, help="log bytes past which the upkeep runs")
    args = ap.parse_args()

    hook = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
    hook.argtypes = [ctypes.c_uint64]
    hook(args.upkeep)
    totals = {"restores": 0, "opened": 0, "refused": 0, "faults": 0}
    t0 = time.time()
    for seed in range(args.first_seed, args.first_seed + args.seeds):
        with tempfile.TemporaryDirectory() as root:
            r = restore_mixtures.Restores(root, seed, args.steps)
            r.unchanged()
            rng = random.Random(seed)
            r.one_file_swaps(rng, args.swaps)
            r.mixtures(rng, args.mixtures)
            for fault in r.faults:
                print(f"seed {seed}: {fault[:2000]}", flush=True)
            totals["restores"] += r.made + len(r.own.copies) + len(r.other.copies)
            totals["opened"] += r.counts["opened"]
            totals["refused"] += r.counts["refused"] + r.counts.get("refused on reading", 0)
            totals["faults"] += len(r.faults)
            print(f"seed {seed}: {r.made} restores, {r.counts}, {len(r.faults)} faults", flush=True)
    print(f"{totals['restores']} openings ({totals['opened']} mixtures opened, {totals['refused']} refused), "
          f"{totals['faults']} faults in {time.time() - t0:.0f} s")
    return 1 if totals["faults"] else 0


if __name__ == "__main__":
    sys.exit(main())
