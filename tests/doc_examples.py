"""Runs the examples of the documents under docs/ and compares what they print
with the text written under them.

The format, in a Markdown file:

- Each `## ` heading starts a fresh namespace: `db` (an empty in-memory
  `velkora.DB()`), `json`, `velkora` and `tmp` (a new empty directory, as a
  str). `### ` and deeper headings keep the namespace of their `## ` section.
- A fenced block tagged `python` is run in the namespace.
- A fenced block tagged `sql` holds one statement, run by its first word:
  SELECT through `db.query`, SHOW through `db.show`, anything else through
  `db.execute`. What it gives is printed: one line per row as the hit's slug
  and payload (the slug left out when it is empty), `(no rows)` for none;
  the count `db.execute` returns; for an exception, its type name and message
  (`OSError: ...`), and the next blocks run on.
- A fenced block tagged `output` right after a `python` or `sql` block (only
  blank lines between) is what that block prints, compared line by line after
  trailing blanks are cut. `<...>` in it stands for any text within one line.
  Without an `output` block the example must run without an exception.
- A section holding the line `<!-- doc-test: s3 -->` also gets `endpoint`,
  `key_id`, `secret`, `region` and `setup` (boto3 client settings of a user
  that may create buckets) of moto's S3 server on loopback; it is skipped where
  boto3 or moto are not installed.
- Other fenced blocks (grammar, shell) are not run.

`python3 tests/doc_examples.py --update docs/x.md` writes what each example
prints into its `output` block (only where the block exists), for a reviewer to
read before committing.
"""
import contextlib
import io
import re
import sys
import tempfile
import traceback

FENCE = re.compile(r"^```(\S*)\s*(.*)$")
S3_MARK = "<!-- doc-test: s3 -->"
WILDCARD = "<...>"


class Block:
    def __init__(self, kind, start, end, text):
        self.kind = kind  # the fence's tag
        self.start = start  # line index of the opening fence
        self.end = end  # line index of the closing fence
        self.text = text


class Example:
    def __init__(self, block, output):
        self.block = block
        self.output = output  # the output Block, or None


class Section:
    def __init__(self, title, line):
        self.title = title
        self.line = line
        self.examples = []
        self.s3 = False


def parse(text):
    """The `## ` sections of a document with their examples."""
    lines = text.split("\n")
    sections = [Section("(top)", 0)]
    blocks = []  # (section, Block)
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            sections.append(Section(line[3:].strip(), i))
        elif line.strip() == S3_MARK:
            sections[-1].s3 = True
        m = FENCE.match(line)
        if m:
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            if j == len(lines):
                raise ValueError(f"line {i + 1}: fenced block without its closing fence")
            blocks.append((sections[-1], Block(m.group(1), i, j, "\n".join(lines[i + 1 : j]))))
            i = j
        i += 1
    for k, (section, block) in enumerate(blocks):
        if block.kind == "output":
            prev = blocks[k - 1][1] if k > 0 else None
            between = lines[prev.end + 1 : block.start] if prev else ["x"]
            if prev is None or prev.kind not in ("python", "sql") or any(s.strip() for s in between):
                raise ValueError(f"line {block.start + 1}: output block without its example right above")
            continue
        if block.kind not in ("python", "sql"):
            continue
        nxt = blocks[k + 1][1] if k + 1 < len(blocks) else None
        output = None
        if nxt is not None and nxt.kind == "output":
            if not any(s.strip() for s in lines[block.end + 1 : nxt.start]):
                output = nxt
        section.examples.append(Example(block, output))
    return [s for s in sections if s.examples]


def format_hits(hits):
    if not hits:
        return "(no rows)\n"
    out = []
    for h in hits:
        payload = h.payload if h.payload is not None else "None"
        out.append(f"{h.slug} {payload}" if h.slug else payload)
    return "\n".join(out) + "\n"


def run_sql(db, statement):
    words = statement.split()
    first = words[0].upper() if words else ""
    try:
        if first == "SELECT":
            return format_hits(db.query(statement))
        if first == "SHOW":
            return format_hits(db.show(statement))
        return f"{db.execute(statement)}\n"
    except Exception as e:  # the reference shows errors as values
        return f"{type(e).__name__}: {e}\n"


def new_namespace(tmp_root):
    import json

    import velkora

    return {
        "__name__": "__doc__",
        "db": velkora.DB(),
        "json": json,
        "velkora": velkora,
        "tmp": tempfile.mkdtemp(dir=tmp_root),
    }


def run_example(example, ns):
    """What the example prints; raises when a python block fails."""
    block = example.block
    if block.kind == "sql":
        return run_sql(ns["db"], block.text.strip())
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        exec(compile(block.text, f"<doc line {block.start + 2}>", "exec"), ns)
    return buf.getvalue()


def _line_matches(expected, got):
    if WILDCARD not in expected:
        return expected == got
    parts = [re.escape(p) for p in expected.split(WILDCARD)]
    return re.fullmatch(".*".join(parts), got) is not None


def outputs_match(expected, got):
    exp = [s.rstrip() for s in expected.rstrip("\n").split("\n")]
    act = [s.rstrip() for s in got.rstrip("\n").split("\n")]
    return len(exp) == len(act) and all(_line_matches(e, a) for e, a in zip(exp, act))


@contextlib.contextmanager
def s3_names():
    from moto_server import REGION, running_server

    with running_server() as (endpoint, setup, key):
        yield {
            "endpoint": endpoint,
            "key_id": key["AccessKeyId"],
            "secret": key["SecretAccessKey"],
            "region": REGION,
            "setup": setup,
        }


def run_section(section, tmp_root):
    """(example, what it printed) for each example; stops at the first python
    block that raises, with the traceback as its print."""
    results = []
    with contextlib.ExitStack() as stack:
        ns = new_namespace(tmp_root)
        if section.s3:
            ns.update(stack.enter_context(s3_names()))
        try:
            for ex in section.examples:
                try:
                    results.append((ex, run_example(ex, ns)))
                except Exception:
                    results.append((ex, "EXCEPTION\n" + traceback.format_exc()))
                    break
        finally:
            ns["db"].close()
    return results


def update(path):
    text = open(path, encoding="utf-8").read()
    lines = text.split("\n")
    replacements = []
    with tempfile.TemporaryDirectory() as tmp_root:
        for section in parse(text):
            for ex, got in run_section(section, tmp_root):
                if got.startswith("EXCEPTION\n"):
                    print(f"{path}:{ex.block.start + 1}: {got}", file=sys.stderr)
                elif ex.output is not None and not outputs_match(ex.output.text, got):
                    replacements.append((ex.output, got.rstrip("\n").split("\n")))
    for block, new in sorted(replacements, key=lambda r: -r[0].start):
        lines[block.start + 1 : block.end] = new
    open(path, "w", encoding="utf-8").write("\n".join(lines))
    print(f"{path}: {len(replacements)} output blocks rewritten")


if __name__ == "__main__":
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    if len(sys.argv) < 3 or sys.argv[1] != "--update":
        sys.exit("usage: doc_examples.py --update FILE.md ...")
    for p in sys.argv[2:]:
        update(p)
