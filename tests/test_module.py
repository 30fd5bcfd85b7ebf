import velkora


def test_module_imports():
    assert isinstance(velkora.__version__, str)
