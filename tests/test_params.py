"""The conversion of `params` (query, execute) into the JSON values bound to $1, $2, ..."""
import ctypes
import math
from decimal import Decimal
from fractions import Fraction

import pytest

import velkora

ELEMENT_ERROR = "parameter must be str, int, float, bool, None, or list[float]"


def bound_json(params):
    """The compact JSON text of what `params` binds, through the module's test hook."""
    hook = ctypes.PyDLL(velkora.__file__).velkora_test_params_json
    hook.restype = ctypes.py_object
    hook.argtypes = [ctypes.py_object]
    return hook(params)


class Index:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 0.25


class Text(str):
    pass


class RaisingIndex:
    def __index__(self):
        raise ArithmeticError("no value here")


class RaisingFloat:
    def __float__(self):
        raise ArithmeticError("no value here")


@pytest.mark.parametrize("params, want", [
    (None, None),
    ([], "[]"),
    ([True, 1, 1.5, "a", None], '[true,1,1.5,"a",null]'),
    ([False, 0, -5, 2.0], "[false,0,-5,2.0]"),           # an integral float stays a float
    ([2**63 - 1, -2**63], "[9223372036854775807,-9223372036854775808]"),
    ([2**63, 2**64 - 1], "[9223372036854775808,18446744073709551615]"),  # unsigned 64-bit
    ([2**64, -2**63 - 1, -10**30], "[18446744073709551616,-9223372036854775809,-1000000000000000000000000000000]"),
    ([Text("t\u00e9")], '["t\u00e9"]'),
    ([[0.5, 1]], "[[0.5,1.0]]"),
    ([[]], "[[]]"),
    ([[0.1]], "[[0.10000000149011612]]"),                  # narrowed to 32 bits
    ([(True, 3, Floaty())], "[[1.0,3.0,0.25]]"),
    # Items a 32-bit float cannot hold keep their value (NaN prints as null)
    # for the statement to refuse as it refuses the literal.
    ([[1e39, -1e39, math.nan, 3.4028235e38]], "[[1e+39,-1e+39,null,3.4028234663852886e+38]]"),
    ([[1, 2.5], (3,)], "[[1.0,2.5],[3.0]]"),               # a list or a tuple of numbers
    ((1, "x"), '[1,"x"]'),                                  # a tuple
    (range(3), "[0,1,2]"),                                  # a range
])
def test_element_rule(params, want):
    assert bound_json(params) == want


@pytest.mark.parametrize("params, text", [
    ([math.nan], "parameter $1: nan is not a finite number"),
    ([1, math.inf, math.nan], "parameter $2: inf is not a finite number"),
    (["x", "y", -math.inf], "parameter $3: -inf is not a finite number"),
])
def test_a_float_that_is_not_finite_names_its_parameter(params, text):
    with pytest.raises(ValueError) as info:
        bound_json(params)
    assert str(info.value) == text


@pytest.mark.parametrize("params", [
    [b"ab"],  # binary data and ranges are no vectors
    [bytearray(b"ab")],
    [range(2)],
    [[b"ab"]],
    [["x"]],
    [[0.5, "x"]],
    [[None]],
    [[[1.0]]],
    [{"a": 1}],
    [{1.0}],
    [object()],
    [1, "ok", object(), 2],  # a failing element in the middle
    # Numbers of other types than int and float would not be stored as written.
    [Index()],
    [Floaty()],
    [RaisingIndex()],
    [RaisingFloat()],
    [Decimal("1.5")],
    [Fraction(1, 3)],
])
def test_elements_no_rule_accepts(params):
    with pytest.raises(TypeError) as info:
        bound_json(params)
    assert str(info.value) == ELEMENT_ERROR


class RaisingSequence(list):
    def __iter__(self):
        raise ArithmeticError("no value here")


@pytest.mark.parametrize("params, cause, text", [
    (["\ud800"], UnicodeEncodeError, "surrogates not allowed"),
    ([[0.5, RaisingFloat()]], ArithmeticError, "no value here"),
    ([RaisingSequence([1.0])], ArithmeticError, "no value here"),
    ([2**1100], OverflowError, "int too large to convert to float"),
])
def test_a_conversion_that_raises_is_reported_as_the_cause(params, cause, text):
    with pytest.raises(TypeError) as info:
        bound_json(params)
    assert isinstance(info.value.__cause__, cause) and text in str(info.value.__cause__)
    assert str(info.value) == f"parameter could not be converted: {cause.__name__}: {info.value.__cause__}"


@pytest.mark.parametrize("params", ["abc", Text("x"), b"x", bytearray(b"x"), memoryview(b"x"), {"a": 1}, {1, 2},
                                    (x for x in [1]), 5])
def test_params_must_be_a_non_text_sequence(params):
    with pytest.raises(TypeError, match=r"^argument 'params': "):
        bound_json(params)


@pytest.mark.parametrize("params, kind", [(b"x", "bytes"), (bytearray(b"x"), "bytearray"),
                                          (memoryview(b"x"), "memoryview"), ("x", "str")])
def test_text_and_bytes_are_refused_as_params_by_every_method(params, kind):
    """A bytes-like object would bind its bytes as numbers ($1 = 120 for
    b"x"); every method that takes parameters refuses it before running."""
    db = velkora.DB()
    db.execute("INSERT INTO k (_key, a) VALUES ('1', 120)")
    text = f"argument 'params': a {kind} is not taken as a sequence of parameters; pass a list"
    calls = [
        lambda: db.query("SELECT _key FROM k WHERE a = $1", params),
        lambda: db.query("SELECT _key FROM k WHERE a = $1", params=params),
        lambda: db.execute("DELETE FROM k WHERE a = $1", params),
        lambda: db.explain("SELECT _key FROM k WHERE a = $1", params),
        lambda: db.explain("SELECT _key FROM k WHERE a = $1", True, params),
    ]
    for call in calls:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
    assert db.node_count() == 1


def test_list_emptied_during_conversion_is_read_safely():
    params = []

    class Clearer:
        def __float__(self):
            params.clear()
            return 1.0

    params[:] = [[Clearer()], 2.0, 3.0]
    assert bound_json(params) == "[[1.0]]"  # the items removed under the conversion are not read
    params[:] = [Clearer(), 2.0, 3.0]
    assert bound_json([params]) == "[[1.0]]"


def test_query_and_execute_convert_params_before_anything_else():
    db = velkora.DB()
    db.put("k/1", "{}")
    for method in (db.query, db.execute):
        with pytest.raises(TypeError) as info:
            method("DELETE FROM k", [1, [2.0, "x"], 3])
        assert str(info.value) == ELEMENT_ERROR
    assert db.node_count() == 1
