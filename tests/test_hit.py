"""The result classes. Their representations are covered by the C++ tests of
the debug-form functions (no method returns a Hit before the SQL layer)."""
import pytest

from velkora import EdgeHit, Hit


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
    (EdgeHit, ["from_slug", "to_slug", "edge_type", "meta_json"],
     "A resolved edge from a graph query or edge inspection call."),
])
def test_read_only_attributes_and_docs(cls, attrs, doc):
    assert cls.__doc__.startswith(doc + "\n\nAttributes:\n")
    assert [n for n in vars(cls) if not n.startswith("__")] == attrs
    for name in attrs:
        descriptor = vars(cls)[name]
        assert type(descriptor).__name__ == "getset_descriptor"
        want = "Raw JSON string \u2014 call json.loads() on the Python side." if name == "payload" else None
        assert descriptor.__doc__ == want
