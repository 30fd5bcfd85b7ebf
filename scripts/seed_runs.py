"""The loop the random-run scripts share: each kind of run over a range of
seeds, one line per failing seed, a summary, and an exit code."""

import time


def run_kinds(kinds, args):
    """Runs `kinds` (name -> function of a seed) for args.seeds seeds from
    args.first_seed, only args.only when set; 1 when any run failed."""
    passed = failed = 0
    for name, fn in kinds.items():
        if args.only and name != args.only:
            continue
        t0 = time.time()
        for seed in range(args.first_seed, args.first_seed + args.seeds):
            try:
                fn(seed)
                passed += 1
            except Exception as e:  # noqa: BLE001 - every failure is reported with its seed
                failed += 1
                print(f"{name} seed {seed}: {type(e).__name__}: {str(e)[:2000]}", flush=True)
        print(f"{name}: {args.seeds} seeds in {time.time() - t0:.1f} s", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0
