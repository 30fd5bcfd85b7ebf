#!/usr/bin/env bash
# Checks that the folders of src/ (and python/) include only downwards, in the order
#
#   util -> storage -> engine, indexes (vector bm25 search text_index geo) -> plan
#        -> scalar -> sql, query -> graph -> core -> python
#
# A folder may include its own headers and those of any lower level. Folders of one level
# (the indexes; sql and query) do not include each other. scalar sits below sql and query:
# the scalar functions are called by the executors and by core and need only util/.
# The executors (query/, graph/) borrow the database object: they may include
# core/core_db.h and the headers declared with it (core/hit.h, its result row;
# core/shortest_path.h, its path search; core/value_cache.h, its typed value columns).
# Prints every other include, and exits non-zero if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
${PYTHON:-python3} - <<'EOF'
import os, re, sys

LEVELS = [
    ["util"],
    ["storage"],
    ["engine", "vector", "bm25", "search", "text_index", "geo"],
    ["plan"],
    ["scalar"],
    ["sql", "query"],
    ["graph"],
    ["core"],
    ["python"],
]
# (including folder, included header): the allowed exceptions.
ALLOWED = {
    (f, h) for f in ("query", "graph")
    for h in ("core/core_db.h", "core/hit.h", "core/shortest_path.h", "core/value_cache.h")
}
# The fuzzy-search index splits words as the BM25 index does.
ALLOWED.add(("search", "bm25/tokenizer.h"))

level = {f: i for i, fs in enumerate(LEVELS) for f in fs}
inc = re.compile(r'^\s*#\s*include\s+"([^"/]+)/([^"]+)"')
bad = []
roots = [("src", None), ("python", "python")]
for root, fixed in roots:
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            path = os.path.join(dirpath, name)
            if not name.endswith((".h", ".cc")):
                continue
            folder = fixed or path.split(os.sep)[1]
            if folder not in level:
                bad.append(f"{path}: folder '{folder}' has no place in the layering")
                continue
            with open(path, encoding="utf-8") as fh:
                for n, line in enumerate(fh, 1):
                    m = inc.match(line)
                    if not m or m.group(1) == folder or m.group(1) not in level:
                        continue
                    target, header = m.group(1), f"{m.group(1)}/{m.group(2)}"
                    if (folder, header) in ALLOWED:
                        continue
                    if level[target] > level[folder]:
                        bad.append(f"{path}:{n}: {folder} includes {header} (a higher layer)")
                    elif level[target] == level[folder]:
                        bad.append(f"{path}:{n}: {folder} includes {header} (a folder of the same layer)")
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
EOF
