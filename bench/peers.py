"""The installed peers a benchmark script compares velkora against.

A script names them in PEERS (module -> its requirements file in bench/),
imports them only in the functions that run them, and takes --velkora-only
to run without them: velkora's side alone, beside the peers that come with
Python (sqlite3) or are always installed (numpy). bench/smoke.py reads PEERS
to choose, before it runs a script, which of the two forms it runs.
"""
import importlib.util
import sys


def add_flag(parser, peers):
    parser.add_argument("--velkora-only", action="store_true",
                        help=f"run without {', '.join(peers)}: velkora's side and the built-in peers only")


def missing(peers):
    """The modules among `peers` that are not installed."""
    return [name for name in peers if importlib.util.find_spec(name) is None]


def wanted(peers, velkora_only):
    """Whether the script runs its peers: not with --velkora-only; otherwise
    every peer must be installed, or the script ends here saying how to
    install it."""
    if velkora_only:
        return False
    absent = missing(peers)
    if absent:
        files = " ".join(f"-r bench/{peers[name]}" for name in absent)
        sys.exit(f"{', '.join(absent)} not installed: pip install {files}, or run with --velkora-only")
    return True
