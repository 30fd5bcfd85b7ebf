"""The documents' examples print what the documents say they print, and the SQL
reference names every keyword of the lexer and every function the parser and
the function table know (read from the sources, so a new one fails here until
it is documented). The example format is described in doc_examples.py."""
import pathlib
import re

import pytest

import doc_examples

ROOT = pathlib.Path(__file__).resolve().parent.parent

DOCS = ["docs/sql.md", "docs/python.md", "README.md"]


def sections():
    for doc in DOCS:
        for section in doc_examples.parse((ROOT / doc).read_text(encoding="utf-8")):
            yield pytest.param(section, id=f"{doc}:{section.title}")


def compaction_writes_manifest(tmp_path):
    from velkora import DB

    with DB(str(tmp_path / "probe")) as db:
        db.put("c/1", '{"_collection": "c"}')
        db.compact()
    return (tmp_path / "probe" / "manifest.json").exists()


@pytest.mark.parametrize("section", list(sections()))
def test_examples_print_what_the_document_shows(section, tmp_path):
    if section.s3:
        pytest.importorskip("boto3")
        pytest.importorskip("moto.server")
        # The object-store sections upload what compaction leaves in the
        # directory, manifest included.
        if not compaction_writes_manifest(tmp_path):
            pytest.skip("this build's compaction writes no manifest.json")
    failures = []
    for ex, got in doc_examples.run_section(section, str(tmp_path)):
        where = f"line {ex.block.start + 1}"
        if got.startswith("EXCEPTION\n"):
            failures.append(f"{where}: the example raised\n{got}")
        elif ex.output is not None and not doc_examples.outputs_match(ex.output.text, got):
            failures.append(f"{where}:\n{ex.block.text}\n-- the document shows:\n{ex.output.text}\n-- it printed:\n{got}")
    assert not failures, "\n\n".join(failures)


def test_format_reader_pairs_examples_with_their_output():
    doc = "\n".join(
        [
            "## A",
            "```sql",
            "SELECT 1",
            "```",
            "",
            "```output",
            "x <...> z",
            "```",
            "```python",
            "print(1)",
            "```",
            "some prose",
            "```output",
            "1",
            "```",
        ]
    )
    with pytest.raises(ValueError, match="output block without its example"):
        doc_examples.parse(doc)
    (section,) = doc_examples.parse(doc.replace("some prose\n", ""))
    assert [(e.block.kind, e.output.text) for e in section.examples] == [("sql", "x <...> z"), ("python", "1")]
    assert doc_examples.outputs_match("x <...> z\n", "x anything at all z\n")
    assert not doc_examples.outputs_match("x <...> z\n", "x y z\nextra\n")
    assert not doc_examples.outputs_match("x <...> z\n", "x y q\n")


def anchors(text):
    """The link targets of a Markdown file's headings, as GitHub makes them."""
    seen = {}
    out = set()
    in_fence = False
    for line in text.split("\n"):
        if line.startswith("```"):
            in_fence = not in_fence
        m = None if in_fence else re.match(r"#+ (.*)", line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def test_links_between_the_documents_lead_somewhere():
    broken = []
    for doc in DOCS:
        text = (ROOT / doc).read_text(encoding="utf-8")
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if target.startswith("http"):
                continue
            file, _, anchor = target.partition("#")
            path = (ROOT / doc).parent / file if file else ROOT / doc
            if not path.exists():
                broken.append(f"{doc}: {target}")
            elif anchor and anchor not in anchors(path.read_text(encoding="utf-8")):
                broken.append(f"{doc}: {target}")
    assert not broken, broken


def read(path):
    return (ROOT / path).read_text(encoding="utf-8")


def lexer_keywords():
    table = read("src/sql/token.cc").split("kKeywords[kKeywordCount] = {", 1)[1].split("};", 1)[0]
    return re.findall(r'\{"([A-Z_]+)", "', table)


def function_names():
    """The names the function table dispatches, the select-list, score and
    spatial functions, and the path functions of graph selects."""
    builtins = read("src/scalar/builtins.cc").split("flat_hash_map<std::string_view, Fn>{", 1)[1].split("};", 1)[0]
    names = set(re.findall(r'\{"([A-Z0-9_]+)",', builtins))
    item_table = read("src/sql/parse_select_item.cc").split("kFunctions[] = {", 1)[1].split("};", 1)[0]
    names |= set(re.findall(r'\{"([A-Z0-9_]+)", Shape::', item_table))
    scores = read("src/sql/parse_select_item.cc").split("kScoreFunctions[] = {", 1)[1].split("};", 1)[0]
    names |= set(re.findall(r'"([A-Z0-9_]+)"', scores))
    spatial = read("src/sql/parse_where.cc").split("kSpatial = {", 1)[1].split("};", 1)[0]
    names |= set(re.findall(r'"([A-Z0-9_]+)"', spatial))
    names |= set(re.findall(r'upper == "(PATH_[A-Z]+)"', read("src/sql/parse_match_return.cc")))
    return names


def test_reference_names_every_keyword_and_function():
    keywords = lexer_keywords()
    functions = function_names()
    # The readers above still find the tables they read.
    assert len(keywords) == 73 and {"SELECT", "VECTOR_NEAR", "COMPACT"} <= set(keywords)
    assert {"UPPER", "JSON_ARRAY_LENGTH", "ST_ASGEOJSON", "BM25_NORM", "ST_DWITHIN", "PATH_PRODUCT"} <= functions
    doc = read("docs/sql.md")
    missing = sorted(n for n in set(keywords) | functions if not re.search(rf"(?<![A-Za-z0-9_]){n}(?![A-Za-z0-9_])", doc))
    assert not missing, f"docs/sql.md does not name: {', '.join(missing)}"
