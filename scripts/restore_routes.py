#!/usr/bin/env python3
"""The restores of tests/test_restores.py at larger sizes: per seed a
directory, its twin and another database taken through a longer history,
every copy opened as it stands, and many one-file swaps and random mixtures
of their copies (with and without manifest.json). Each must answer as a
noted state or be refused naming a changed file, and a refused opening must
leave every file as it was. Besides, per seed:

- two copies X and Y of one backup written on apart and compacted alike:
  every file of Y's copy of a step put into X's (and random sets of them),
  answering as X or refused (--diverged);
- the same restores on an object store (moto's S3 server), as a producer
  uploads them, with and without payloads.crc (--remote, --remote-diverged);
- once, the copies of a commit and of a checkpoint at every step, each
  pending file late (and --late-sets random sets of late files per step),
  with and without the marker and the lock file (--commit-copies).

Prints every fault and a closing count.

    PYTHONPATH=build/dev python3 scripts/restore_routes.py --seeds 10 --steps 120 --swaps 300 --mixtures 300
"""
import argparse
import contextlib
import ctypes
import pathlib
import random
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import velkora  # noqa: E402
import restore_mixtures  # noqa: E402


@contextlib.contextmanager
def object_store(wanted):
    """An S3 client, endpoint and reader key of a moto server, when wanted."""
    if not wanted:
        yield None
        return
    import boto3
    import moto_server

    with moto_server.running_server() as (endpoint, setup, key):
        s3 = boto3.client("s3", **setup)
        s3.create_bucket(Bucket="bkt")
        yield s3, endpoint, key


def commit_copies(root, rng, late_sets, totals):
    import commit_copies as cc

    for upkeep in ("compact", "checkpoint"):
        src = pathlib.Path(root) / upkeep / "db"
        src.parent.mkdir()
        state = cc.stopped_writer(src, upkeep)
        work = pathlib.Path(root) / upkeep / "copies"
        work.mkdir()
        counts, faults = cc.every_commit_copy(src, state, work, rng, late_sets)
        for fault in faults:
            print(f"{upkeep} copies: {fault[:2000]}", flush=True)
        totals["local"] += counts["opened"] + counts["refused"]
        totals["opened"] += counts["opened"]
        totals["refused"] += counts["refused"]
        totals["faults"] += len(faults)
        print(f"{upkeep} copies: {counts}, {len(faults)} faults", flush=True)


def add(totals, r, key="local"):
    totals[key] += r.made
    totals["opened"] += r.counts["opened"]
    totals["refused"] += r.counts["refused"] + r.counts.get("refused on reading", 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--first-seed", type=int, default=1000)
    ap.add_argument("--steps", type=int, default=100, help="steps of each history")
    ap.add_argument("--swaps", type=int, default=200, help="one-file swaps per seed")
    ap.add_argument("--mixtures", type=int, default=200, help="random mixtures per seed")
    ap.add_argument("--diverged", type=int, default=100, help="random swaps between diverged copies per seed")
    ap.add_argument("--remote", type=int, default=0, help="mixtures per seed put on an object store")
    ap.add_argument("--remote-diverged", type=int, default=0, help="diverged mixtures per seed on an object store")
    ap.add_argument("--commit-copies", action="store_true", help="the copies of a commit's steps, once")
    ap.add_argument("--late-sets", type=int, default=4, help="random sets of late files per step of a commit")
    ap.add_argument("--upkeep", type=int, default=4096, help="log bytes past which the upkeep runs")
    args = ap.parse_args()

    hook = ctypes.PyDLL(velkora.__file__).velkora_test_set_upkeep_log_bytes
    hook.argtypes = [ctypes.c_uint64]
    totals = {"local": 0, "remote": 0, "opened": 0, "refused": 0, "faults": 0}
    t0 = time.time()
    if args.commit_copies:
        with tempfile.TemporaryDirectory() as root:
            commit_copies(root, random.Random(args.first_seed), args.late_sets, totals)
    hook(args.upkeep)
    with object_store(args.remote or args.remote_diverged) as store:
        for seed in range(args.first_seed, args.first_seed + args.seeds):
            with tempfile.TemporaryDirectory() as root:
                rng = random.Random(seed)
                r = restore_mixtures.Restores(root, seed, args.steps)
                r.unchanged()
                r.one_file_swaps(rng, args.swaps)
                r.mixtures(rng, args.mixtures)
                add(totals, r)
                totals["local"] += len(r.own.copies) + len(r.other.copies)
                remote = None
                if store and args.remote:
                    remote = restore_mixtures.RemoteRestores(r, *store)
                    remote.mixtures(rng, args.remote)
                    add(totals, remote, "remote")
                d = None
                if args.diverged or args.remote_diverged:
                    d = restore_mixtures.Diverged(root + "/diverged", seed, args.steps)
                    if args.diverged:
                        d.swaps(rng, args.diverged)
                    add(totals, d)
                    if store and args.remote_diverged:
                        dr = restore_mixtures.RemoteRestores(d, *store)
                        dr.mixtures(rng, args.remote_diverged, diverged=True)
                        add(totals, dr, "remote")
                faults = r.faults + (d.faults if d else [])
                totals["faults"] += len(faults)
                for fault in faults:
                    print(f"seed {seed}: {fault[:2000]}", flush=True)
                print(f"seed {seed}: {r.made} restores {r.counts}"
                      + (f", {remote.made} remote {remote.counts}" if remote else "")
                      + (f", {d.made} diverged {d.counts}" if d else "")
                      + f", {len(faults)} faults", flush=True)
    print(f"{totals['local']} local and {totals['remote']} remote openings ({totals['opened']} opened, "
          f"{totals['refused']} refused), {totals['faults']} faults in {time.time() - t0:.0f} s")
    return 1 if totals["faults"] else 0


if __name__ == "__main__":
    sys.exit(main())
