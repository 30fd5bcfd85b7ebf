import inspect
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

from velkora import DB

METHOD_SIGNATURES = [
    ("open_s3", "(url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir=None, "
                "endpoint=None, allow_http=False)"),
    ("put", "($self, key, json)"),
    ("get", "($self, key)"),
    ("remove", "($self, key)"),
    ("contains", "($self, key)"),
    ("link", "($self, from_, /, to, edge_type)"),
    ("link_meta", "($self, from_, /, to, edge_type, meta_json)"),
    ("unlink", "($self, from_, /, to, edge_type)"),
    ("query", "($self, sql, params=None)"),
    ("explain", "($self, sql, analyze=False, params=None)"),
    ("execute", "($self, sql, params=None)"),
    ("show", "($self, sql)"),
    ("collection_names", "($self)"),
    ("edge_schema", "($self)"),
    ("edge_types_from_collection", "($self, collection)"),
    ("schema_ddl", "($self, collection)"),
    ("node_count", "($self)"),
    ("edge_count", "($self)"),
    ("compact", "($self)"),
    ("close", "($self)"),
    ("__enter__", "($self)"),
    ("__exit__", "($self, _et, _ev, _tb)"),
]

DOC_STARTS = [
    ("open_s3", "Open a read-only database backed by S3.\n"),
    ("query", "Execute a SQL query. Returns a list of :class:`Hit`.\n"),
    ("explain", "Return the query plan for a ``SELECT`` / ``MATCH`` statement without running it.\n"),
    ("execute", "Run a statement other than ``SELECT`` and ``SHOW`` and return its count.\n"),
    ("show", "Execute a ``SHOW`` introspection statement.\n"),
    ("compact", "Write a snapshot of the directory database and start a new log.\n"),
    ("put", "Store a node. ``json`` is the text of a JSON object;"),
    ("link_meta", "Create a directed edge with JSON metadata.\n"),
    ("close", "Close the database:"),
    ("__enter__", "Return the handle itself"),
    ("__exit__", "Close the handle at the end of a ``with`` block."),
]

NODE = json.dumps({"_collection": "users", "name": "ann"})


def test_class_signature_and_method_table_order():
    assert DB.__text_signature__ == "(path=None)"
    assert str(inspect.signature(DB)) == "(path=None)"
    assert DB.__doc__.startswith("An embedded graph + document database.")
    names = [name for name, _ in METHOD_SIGNATURES]
    assert [n for n in vars(DB) if n in names] == names
    for name, sig in METHOD_SIGNATURES:
        assert getattr(DB, name).__text_signature__ == sig, name
        # help() shows the signature only when inspect can read it.
        inspect.signature(getattr(DB, name))
    for name, start in DOC_STARTS:
        assert getattr(DB, name).__doc__.startswith(start), name
    assert isinstance(inspect.getattr_static(DB, "open_s3"), staticmethod)


class Text(str):
    pass


@pytest.mark.parametrize("make", [DB, lambda: DB(None), lambda: DB(path=None)])
def test_in_memory_database_starts_empty(make):
    db = make()
    assert repr(db) == "DB(open)"
    assert db.node_count() == 0 and db.edge_count() == 0
    assert db.collection_names() == [] and db.edge_schema() == []
    assert db.edge_types_from_collection("users") == []
    assert db.schema_ddl("users") is None


def test_directory_database_lock_and_reopen(tmp_path):
    path = str(tmp_path / "db")
    first = DB(Text(path))  # a str subclass is a str
    first.put("users/a", NODE)
    with pytest.raises(IOError) as info:
        DB(path)
    assert type(info.value) is OSError
    assert str(info.value) == "database is locked by another process"
    assert info.value.errno is None
    first.close()
    with DB(path) as again:
        assert json.loads(again.get("users/a"))["name"] == "ann"


@pytest.mark.parametrize("as_path", [str, pathlib.Path, lambda p: os.fsencode(p), pathlib.PurePosixPath])
def test_a_path_like_opens_the_same_directory_as_its_text(tmp_path, as_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put("users/a", NODE)
    with DB(as_path(path)) as db:
        assert json.loads(db.get("users/a"))["name"] == "ann"
        db.put("users/b", NODE)
    with DB(path) as db:
        assert db.node_count() == 2
    # The lock is the directory's, whatever form named it.
    with DB(pathlib.Path(path)):
        with pytest.raises(OSError, match="locked"):
            DB(os.fsencode(path))


def test_bytes_and_surrogate_escaped_names_reach_the_same_directory(tmp_path):
    # A name that is not UTF-8: os.fsdecode gives a str with surrogates, which maps back to the bytes.
    raw = os.fsencode(str(tmp_path)) + b"/db\xff"
    with DB(raw) as db:
        db.put("k/1", "{}")
    assert os.path.isdir(raw)
    with DB(os.fsdecode(raw)) as db:
        assert db.contains("k/1")


def test_data_methods_round_trip():
    db = DB()
    db.put("users/a", NODE)
    db.put("users/b", json.dumps({"_collection": "users"}))
    db.put("posts/p", json.dumps({"_collection": "posts"}))
    stored = json.loads(db.get("users/a"))
    assert stored["name"] == "ann" and stored["_key"] == "a" and stored["_id"] == "users/a"
    assert db.get("users/zz") is None
    assert db.contains("users/a") is True and db.contains("users/zz") is False

    db.link("users/a", "users/b", "follows")
    db.link("users/a", "posts/p", "wrote")
    db.link_meta("users/b", "posts/p", "likes", '{"w": 2}')
    assert db.edge_count() == 3
    assert db.edge_schema() == [("users", "follows", "users"), ("users", "likes", "posts"),
                                ("users", "wrote", "posts")]
    assert db.edge_types_from_collection("users") == ["follows", "likes", "wrote"]
    assert db.collection_names() == ["posts", "users"]

    assert db.unlink("users/a", "users/b", "follows") is None
    assert db.edge_count() == 2
    assert db.remove("users/b") is None
    assert db.node_count() == 2 and db.edge_count() == 1 and not db.contains("users/b")
    assert db.compact() is None  # nothing to compact in memory


@pytest.mark.parametrize("call, text", [
    (lambda db: db.put("k/1", "{"), "EOF while parsing an object at line 1 column 1"),
    (lambda db: db.put("k/1", "[1]"), "payload must be a JSON object"),
    (lambda db: db.link_meta("a", "b", "t", "{x"), "key must be a string at line 1 column 2"),
])
def test_operation_errors_raise_ioerror_with_their_text(call, text):
    db = DB()
    with pytest.raises(OSError) as info:
        call(db)
    assert info.value.args == (text,)
    assert db.node_count() == 0 and db.edge_count() == 0


CLOSED_CALLS = [
    lambda db: db.put("k", "{}"),
    lambda db: db.get("k"),
    lambda db: db.remove("k"),
    lambda db: db.contains("k"),
    lambda db: db.link("a", "b", "t"),
    lambda db: db.link_meta("a", "b", "t", "{}"),
    lambda db: db.unlink("a", "b", "t"),
    lambda db: db.query("SELECT * FROM t"),
    lambda db: db.explain("SELECT * FROM t", analyze=True),
    lambda db: db.execute("DELETE FROM t", params=[1]),
    lambda db: db.show("SHOW TABLES"),
    lambda db: db.collection_names(),
    lambda db: db.edge_schema(),
    lambda db: db.edge_types_from_collection("t"),
    lambda db: db.schema_ddl("t"),
    lambda db: db.node_count(),
    lambda db: db.edge_count(),
    lambda db: db.compact(),
]


@pytest.mark.parametrize("call", CLOSED_CALLS)
def test_closed_handle_refuses_data_methods(call):
    db = DB()
    db.close()
    with pytest.raises(OSError) as info:
        call(db)
    assert info.value.args == ("DB is closed",)


@pytest.mark.parametrize("call, exc, text", [
    (lambda db: db.get(1), TypeError, "argument 'key': 'int' object cannot be converted to 'str'"),
    (lambda db: db.put("k"), TypeError, "DB.put() missing 1 required positional argument: 'json'"),
    (lambda db: db.query("x", [object()]), TypeError,
     "parameter must be str, int, float, bool, None, or list[float]"),
    (lambda db: db.explain("x", None), TypeError,
     "argument 'analyze': 'NoneType' object cannot be converted to 'bool'"),
])
def test_closed_handle_reports_argument_errors_first(call, exc, text):
    db = DB()
    db.close()
    with pytest.raises(exc) as info:
        call(db)
    assert str(info.value) == text


def test_close_enter_exit_on_closed_handle():
    db = DB()
    assert db.close() is None
    assert repr(db) == "DB(closed)"
    assert db.close() is None
    # A with block on it is refused before it runs; leaving one closes
    # again, which does nothing.
    with pytest.raises(OSError, match="^DB is closed$"):
        with db:
            raise AssertionError("the block ran on a closed handle")
    with pytest.raises(OSError, match="^DB is closed$"):
        db.__enter__()
    assert db.__exit__(None, None, None) is False


def test_with_block_binds_the_handle_and_closes_it():
    with DB() as db:
        assert repr(db) == "DB(open)"
        db.put("k/1", "{}")
    assert repr(db) == "DB(closed)"
    with pytest.raises(ValueError, match="boom"):
        with DB() as inner:
            raise ValueError("boom")
    assert repr(inner) == "DB(closed)"


@pytest.mark.parametrize("rows", [1, 20_000])
def test_close_releases_the_directory_lock(tmp_path, rows):
    # A large database is freed after close() returns: its log and lock go first.
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("INSERT INTO k (_key, i) VALUES " + ",".join(f"('{i}', {i})" for i in range(rows)))
        db.put("k/last", "{}")
    db2 = DB(path)
    assert db2.contains("k/last") and db2.node_count() == rows + 1
    del db2  # garbage collection releases the lock as close does
    db3 = DB(path)
    assert db3.node_count() == rows + 1
    db3.close()


@pytest.mark.parametrize("call, exc, text", [
    (lambda: DB(1), TypeError, "argument 'path': expected str, bytes or os.PathLike, not 'int'"),
    (lambda: DB(pathlib.Path("a\0b")), ValueError, "embedded null byte"),
    (lambda: DB(b""), ValueError, None),
    (lambda: DB(".", "x"), TypeError, "DB() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: DB(pth="."), TypeError, "DB() got an unexpected keyword argument 'pth'"),
    (lambda: DB().put("k", "{}", "x"), TypeError, "DB.put() takes 2 positional arguments but 3 were given"),
    (lambda: DB().put("k", key="k"), TypeError, "DB.put() got multiple values for argument 'key'"),
    (lambda: DB().link(), TypeError,
     "DB.link() missing 3 required positional arguments: 'from', 'to', and 'edge_type'"),
    (lambda: DB().link_meta("a", "b", "t", meta_json=1), TypeError,
     "argument 'meta_json': 'int' object cannot be converted to 'str'"),
    (lambda: DB().node_count(1), TypeError, "DB.node_count() takes 0 positional arguments but 1 was given"),
    (lambda: DB().__exit__(None, None), TypeError, "DB.__exit__() missing 1 required positional argument: '_tb'"),
    (lambda: DB().explain("x", analyze=1), TypeError,
     "argument 'analyze': 'int' object cannot be converted to 'bool'"),
    (lambda: DB().query("x", "ab"), TypeError,
     "argument 'params': a str is not taken as a sequence of parameters; pass a list"),
    (lambda: DB().execute("x", {"a": 1}), TypeError,
     "argument 'params': 'dict' object cannot be converted to 'Sequence'"),
    (lambda: DB().query("x", (i for i in [1])), TypeError,
     "argument 'params': 'generator' object cannot be converted to 'Sequence'"),
    (lambda: DB.put(1, "k", "{}"), TypeError,
     "descriptor 'put' for 'velkora.DB' objects doesn't apply to a 'int' object"),
    (lambda: DB.open_s3("s3://b/p", "id", "secret", "eu", -1), OverflowError, None),
    (lambda: DB.open_s3("s3://b/p", "id", "secret", "eu", 2**64), OverflowError, None),
    (lambda: DB.open_s3("s3://b/p", "id", "secret", "eu", "1"), TypeError,
     "argument 'cache_budget_bytes': 'str' object cannot be interpreted as an integer"),
    (lambda: DB.open_s3("s3://b/p", "id", "secret", "eu", 1, allow_http=None), TypeError,
     "argument 'allow_http': 'NoneType' object cannot be converted to 'bool'"),
    (lambda: DB().put("k\ud800", "{}"), UnicodeEncodeError, None),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_db_subclass_has_a_dict_and_db_has_none(tmp_path):
    class MyDB(DB):
        def __init__(self, path=None):
            self.label = "mine"

    db = MyDB()
    assert type(db) is MyDB and db.label == "mine" and repr(db) == "DB(open)"
    db.put("k/1", "{}")
    assert db.node_count() == 1
    with pytest.raises(AttributeError):
        DB().label = "x"
    with MyDB(str(tmp_path / "d")) as sub:
        assert sub.node_count() == 0


# Every argument is converted first; a URL of another scheme is then refused
# before any request is made, with the URL as given.
@pytest.mark.parametrize("url", ["S3://bucket/prefix", "s3:/", "https://bucket/prefix"])
def test_open_s3_refuses_other_urls_offline(url):
    with pytest.raises(OSError) as info:
        DB.open_s3(url, "id", "top-secret", "eu-west-1", 1 << 20, None, None, False)
    assert str(info.value) == f"expected s3:// URL, got: {url}"


class Reenter:
    """Calls into the handle while a method converts its parameters (as an
    item of a vector, the one place where a conversion runs Python code)."""

    def __init__(self, inner, seen):
        self.inner, self.seen = inner, seen

    def __float__(self):
        try:
            self.inner()
            self.seen.append("ok")
        except RuntimeError as e:
            self.seen.append(str(e))
        return 1.0


# Parameters are converted before the handle is borrowed: whatever their
# conversion calls finds the handle free.
@pytest.mark.parametrize("outer, inner", [
    ("execute", lambda db: db.get("k")),
    ("execute", lambda db: repr(db)),
    ("execute", lambda db: db.put("k", "{}")),
    ("query", lambda db: db.put("k", "{}")),
    ("query", lambda db: db.get("k")),
    ("query", lambda db: db.__enter__()),
])
def test_parameter_conversion_runs_before_the_borrow(outer, inner):
    db = DB()
    seen = []
    with pytest.raises(OSError):
        getattr(db, outer)("SELECT 1", [[Reenter(lambda: inner(db), seen)]])  # a vector item
    assert seen == ["ok"]
    db.put("k/1", "{}")  # every borrow was released
    assert repr(db) == "DB(open)"


def test_handle_closed_during_conversion_is_seen_as_closed():
    db = DB()
    seen = []
    with pytest.raises(OSError, match="DB is closed"):
        db.query("SELECT * FROM c", [[Reenter(db.close, seen)]])
    assert seen == ["ok"] and repr(db) == "DB(closed)"


def test_a_thread_converting_parameters_does_not_block_writers():
    db = DB()
    converting, go_on = threading.Event(), threading.Event()

    class Waits:
        def __float__(self):
            converting.set()
            assert go_on.wait(60)
            return 7.0

    rows = []
    # The parameter is a vector: its items' conversion runs Python code.
    reader = threading.Thread(target=lambda: rows.extend(db.query("SELECT n FROM c WHERE n != $1", [[Waits()]])))
    reader.start()
    try:
        assert converting.wait(60)
        db.put("c/1", json.dumps({"_collection": "c", "n": 7}))
        db.link("c/1", "c/1", "self")
    finally:
        go_on.set()
        reader.join()
    assert [json.loads(h.payload) for h in rows] == [{"n": 7}]
    assert db.edge_count() == 1


FATAL_SCRIPT = textwrap.dedent("""
    import os, resource, signal, sys
    import velkora
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    path = sys.argv[1]
    db = velkora.DB(path)
    db.put("a/1", '{"x": 1}')
    biggest = max(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
    resource.setrlimit(resource.RLIMIT_FSIZE, (biggest + 16, resource.RLIM_INFINITY))
    try:
        db.put("a/2", '{"x": "' + "y" * 4096 + '"}')
    except Exception as e:
        print("Exception", type(e).__name__)
    except BaseException as e:
        panic = type(e)
        print("BaseException", panic.__name__, e)
    for call in (lambda: db.get("a/1"), lambda: db.node_count()):
        try:
            call()
        except OSError as e:
            print("OSError", e)
    print(repr(db))
    db.close()
    print(repr(db), hasattr(velkora, panic.__name__))
""")


def test_fatal_failure_raises_the_panic_exception_then_refuses(tmp_path):
    out = subprocess.run([sys.executable, "-c", FATAL_SCRIPT, str(tmp_path / "db")],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("BaseException PanicException velkora: ")
    fatal = lines[0].split(" ", 2)[2]
    refusal = f"OSError database must be reopened after a fatal storage failure ({fatal})"
    assert lines[1:] == [refusal, refusal, "DB(open)", "DB(closed) False"]


FRAME_LIMIT = 64 << 20


def test_write_over_the_frame_limit_is_refused_and_the_handle_stays_usable(tmp_path):
    path = str(tmp_path / "db")
    huge = "x" * FRAME_LIMIT
    with DB(path) as db:
        db.put("c/1", json.dumps({"_collection": "c", "n": 1}))
        db.link("c/1", "c/1", "t")
        refused = [
            lambda: db.put("c/2", json.dumps({"_collection": "c", "t": huge})),
            lambda: db.link("c/1", huge, "t"),
            lambda: db.link_meta("c/1", "c/1", "t", json.dumps({"t": huge})),
            lambda: db.unlink(huge, "c/1", "t"),
            lambda: db.remove(huge),
        ]
        for call in refused:
            with pytest.raises(ValueError, match=f"frame limit of {FRAME_LIMIT} bytes"):
                call()
        assert db.get("c/2") is None and db.node_count() == 1 and db.edge_count() == 1
        db.put("c/3", json.dumps({"_collection": "c", "n": 3}))
    with DB(path) as db:
        assert sorted(db.collection_names()) == ["c"]
        assert db.node_count() == 2 and db.edge_count() == 1
        assert json.loads(db.get("c/1"))["n"] == 1


def test_in_memory_database_has_no_frame_limit():
    db = DB()
    db.put("c/1", json.dumps({"_collection": "c", "t": "x" * FRAME_LIMIT}))
    assert len(json.loads(db.get("c/1"))["t"]) == FRAME_LIMIT
