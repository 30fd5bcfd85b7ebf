import json
import os

from velkora import DB

REFUSAL = ("DB was opened in another process (this one is a fork of it); "
           "open the database again in this process")


def node(i, who):
    return json.dumps({"_collection": "c", "n": i, "who": who})


def run_in_child(fn):
    """Runs fn() in a forked child and returns what it returned (JSON)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            os.write(w, json.dumps(fn()).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return json.loads(data)


def outcome(call):
    try:
        call()
        return "ok"
    except OSError as e:
        return str(e)


def test_forked_child_is_refused_and_parent_keeps_its_files(tmp_path):
    path = str(tmp_path / "db")
    db = DB(path)
    mem = DB()
    db.put("c/0", node(0, "parent"))
    mem.put("c/0", node(0, "parent"))

    def child():
        seen = [outcome(call) for call in (
            lambda: db.put("c/1", node(1, "child")),
            lambda: db.get("c/0"),
            lambda: db.node_count(),
            lambda: db.link("c/0", "c/0", "t"),
            lambda: db.query("SELECT * FROM c"),
        )]
        mem.put("c/1", node(1, "child"))  # an in-memory database shares nothing on disk
        seen.append(mem.node_count())
        db.close()  # lets go of the child's copies only
        return seen

    assert run_in_child(child) == [REFUSAL] * 5 + [2]
    for i in range(1, 50):
        db.put(f"c/{i}", node(i, "parent"))
    assert json.loads(db.get("c/1"))["who"] == "parent"
    db.close()
    with DB(path) as again:
        assert again.node_count() == 50
        for i in range(50):
            stored = json.loads(again.get(f"c/{i}"))
            assert (stored["n"], stored["who"]) == (i, "parent")


def test_child_can_open_the_directory_after_the_parent_closed_it(tmp_path):
    path = str(tmp_path / "db")
    db = DB(path)
    db.put("c/0", node(0, "parent"))
    db.close()

    def child():
        with DB(path) as own:
            own.put("c/1", node(1, "child"))
            return own.node_count()

    assert run_in_child(child) == 2
    with DB(path) as again:
        assert json.loads(again.get("c/1"))["who"] == "child"
