import inspect

import velkora


def test_module_holds_exactly_the_three_classes():
    assert velkora.__doc__ == ""
    public = [name for name in vars(velkora) if not name.startswith("__")]
    assert public == ["DB", "Hit", "EdgeHit"]
    for cls in (velkora.DB, velkora.Hit, velkora.EdgeHit):
        assert inspect.isclass(cls)
        assert cls.__module__ == "velkora"
