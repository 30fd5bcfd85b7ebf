"""The result classes Hit and EdgeHit. Rows reach Python through DB.show here;
the debug forms and EdgeHit's representation are covered by the C++ tests of
util/debug_str."""
import json

import pytest

from velkora import DB, EdgeHit, Hit


@pytest.mark.parametrize("cls, name", [(Hit, "Hit"), (EdgeHit, "EdgeHit")])
def test_not_constructible_and_not_subclassable(cls, name):
    for make in (lambda: cls(), lambda: cls("k", "{}"), lambda: cls.__new__(cls)):
        with pytest.raises(TypeError) as info:
            make()
        assert str(info.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError, match="object.__new__"):
        object.__new__(cls)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls, attrs, doc", [
    (Hit, ["slug", "payload"], "A single result row from a query."),
    (EdgeHit, ["from_slug", "to_slug", "edge_type", "meta_json"], "An edge: its two ends, its type and its metadata."),
])
def test_read_only_attributes_and_docs(cls, attrs, doc):
    assert cls.__doc__.startswith(doc + "\n\n")
    assert "\nAttributes:\n" in cls.__doc__
    assert [n for n in vars(cls) if not n.startswith("__")] == attrs
    for name in attrs:
        descriptor = vars(cls)[name]
        assert type(descriptor).__name__ == "getset_descriptor"
        if name == "payload":
            assert descriptor.__doc__ == "Raw JSON string \u2014 call json.loads() on the Python side."
    assert "No ``DB`` method returns one" in EdgeHit.__doc__


def test_show_rows_are_hits_with_compact_json():
    db = DB()
    db.put("users/a", json.dumps({"_collection": "users", "b": 1, "a": "\u00e9"}))
    rows = db.show("SHOW users")
    assert all(type(h) is Hit and h.slug == "" for h in rows)
    assert [json.loads(h.payload)["field"] for h in rows] == ["_key", "a", "b"]
    (tables,) = db.show("SHOW TABLES")
    assert tables.payload.startswith('{"count":1,"name":"users",')  # keys sorted, no spaces
    assert tables.payload is not tables.payload  # a new str on every read
    with pytest.raises(AttributeError):
        tables.slug = "x"
    with pytest.raises(AttributeError):
        tables.payload = None
    db.close()
    assert tables.slug == "" and json.loads(tables.payload)["name"] == "users"  # outlives the handle


PREFIX = '{"ddl":"-- no CREATE TABLE declared for \''  # 41 bytes before the name


@pytest.mark.parametrize("name, shown", [
    ("x" * 36, PREFIX + "x" * 36 + "'\"}"),                 # 80 bytes: whole
    ("x" * 37, PREFIX + "x" * 37 + "'\""),                  # 81 bytes: first 80
    ("x" * 38 + "\u00e9" + "y" * 20, PREFIX + "x" * 38),    # bytes 79..80 are one character
])
def test_hit_repr_cuts_the_payload_at_80_bytes(name, shown):
    (row,) = DB().show(f"SHOW CREATE TABLE '{name}'")
    assert repr(row) == f'Hit(slug="", payload={shown})'


def test_show_errors_raise_ioerror():
    with pytest.raises(OSError) as info:
        DB().show("SELECT 1")
    assert type(info.value) is OSError and len(info.value.args) == 1 and info.value.args[0]
