import decimal
import math
import uuid

import numpy as np
import pytest

import knotwright
from knotwright import _knotwright_rs as native
from knotwright import _knotwright_test_hooks as hooks

U = uuid.UUID("0190a3f2-7c1e-7d3a-9b1c-2f4e5d6c7b8a")

PARAM_CASES = [
    (None, ("null", None)),
    (True, ("bool", True)),
    (np.bool_(False), ("bool", False)),
    (1, ("int", 1)),
    (-(2**63), ("int", -(2**63))),
    (np.int64(7), ("int", 7)),
    (np.int32(-3), ("int", -3)),
    (1.0, ("float", 1.0)),
    (np.float64(2.5), ("float", 2.5)),
    (decimal.Decimal("1.25"), ("float", 1.25)),
    ("ada", ("str", "ada")),
    (str(U), ("str", str(U))),
    (U, ("uuid", U.bytes)),
    ([1, [None, "x"]], ("list", [("int", 1), ("list", [("null", None), ("str", "x")])])),
    # A map's entries in byte order of their keys, as a map written out holds them.
    ({"b": 1, "a": {"u": U}}, ("map", [("a", ("map", [("u", ("uuid", U.bytes))])), ("b", ("int", 1))])),
]


@pytest.mark.parametrize("value,expected", PARAM_CASES, ids=lambda v: repr(v)[:30])
def test_query_parameter_kinds(value, expected):
    assert hooks._test_query_params({"p": value}) == {"p": expected}


def test_nan_passes_parameter_and_property_conversion():
    assert math.isnan(hooks._test_query_params({"p": math.nan})["p"][1])
    assert math.isnan(hooks._test_property_map({"p": math.nan})["p"][1])


class ShortUuid(uuid.UUID):
    @property
    def bytes(self):
        return b"\x00" * 15


PARAM_FAILURES = [
    ((1,), TypeError, "unsupported query parameter type (expected None/bool/int/float/str/uuid.UUID/list/dict)"),
    ({1, 2}, TypeError, "unsupported query parameter type"),
    (b"x", TypeError, "unsupported query parameter type"),
    ([1, (2,)], TypeError, "unsupported query parameter type"),
    ({1: "x"}, TypeError, "'int' object is not an instance of 'str'"),
    (2**63, OverflowError, None),
    (ShortUuid(int=1), TypeError, "uuid.UUID bytes must contain exactly 16 bytes"),
    ("\ud800", TypeError, "unsupported query parameter type"),
]


@pytest.mark.parametrize("value,exc,message", PARAM_FAILURES, ids=lambda v: repr(v)[:30])
def test_query_parameter_failures(value, exc, message):
    with pytest.raises(exc) as info:
        hooks._test_query_params({"p": value})
    if message is not None:
        assert message in str(info.value)


PROPERTY_FAILURES = [{"a": 1}, (1,), U, b"x", [1, {"a": 1}]]


@pytest.mark.parametrize("value", PROPERTY_FAILURES, ids=repr)
def test_property_values_refuse_maps_tuples_and_uuids(value):
    with pytest.raises(TypeError, match=r"unsupported node property type \(expected None/bool/int/float/str/list\)"):
        hooks._test_property_map({"p": value})


def test_property_kinds():
    assert hooks._test_property_map({"a": True, "b": np.int64(2), "c": [1.5, None]}) == {
        "a": ("bool", True),
        "b": ("int", 2),
        "c": ("list", [("float", 1.5), ("null", None)]),
    }


def test_non_text_parameter_key():
    with pytest.raises(TypeError, match="not an instance of 'str'"):
        hooks._test_query_params({1: 1})


def test_dict_changed_while_its_values_convert():
    # A value whose conversion empties and refills the dict it sits in: the conversion reads
    # a snapshot of the entries, so no freed entry is reached and the old values convert.
    params = {}

    class Mutator:
        def __index__(self):
            params.clear()
            for i in range(100):
                params[f"k{i}"] = "x" * 100
            return 5

    params["a"] = Mutator()
    params["b"] = "kept"
    assert hooks._test_query_params(params) == {"a": ("int", 5), "b": ("str", "kept")}
    props = {"a": Mutator(), "b": 1}
    assert hooks._test_property_map(props) == {"a": ("int", 5), "b": ("int", 1)}


class Mutating:
    """A float whose conversion empties the dictionary and list that hold it."""

    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder.clear()
        return 2.5


def test_json_values_round_trip():
    cases = [
        (None, None),
        (True, True),
        (np.bool_(False), False),
        (0, 0),
        (-(2**63), -(2**63)),
        (2**63 - 1, 2**63 - 1),
        (1.5, 1.5),
        ("", ""),
        ("é\x00z", "é\x00z"),
        ([1, [2, None], {"k": "v"}], [1, [2, None], {"k": "v"}]),
        ({"b": 1, "a": {"d": [], "c": {}}}, {"a": {"c": {}, "d": []}, "b": 1}),
    ]
    for value, expected in cases:
        back = hooks._test_json_round_trip(value)
        assert back == expected and type(back) is type(expected), value
    # Objects come back with their keys in byte order.
    assert list(hooks._test_json_round_trip({"b": 1, "a": 2, "B": 3})) == ["B", "a", "b"]


def test_json_value_refusals():
    cases = [
        (float("nan"), TypeError, "^JSON numbers must be finite$"),
        (float("inf"), TypeError, "^JSON numbers must be finite$"),
        (2**63, OverflowError, r"^integer outside the 64-bit range \(-9223372036854775808 to "
         r"9223372036854775807\): got 9223372036854775808; pass str\(value\) to keep it exactly$"),
        ((1, 2), TypeError, r"^unsupported JSON value \(expected None/bool/int/float/str/list/dict\)$"),
        (b"x", TypeError, r"^unsupported JSON value"),
        ({1: "x"}, TypeError, "str"),
        ([{"k": {1}}], TypeError, r"^unsupported JSON value"),
    ]
    for value, exc, message in cases:
        with pytest.raises(exc, match=message):
            hooks._test_json_round_trip(value)


def test_json_containers_changed_while_converting():
    # A dict emptied by one of its own values is refused; its entries stay alive meanwhile.
    holder = {}
    holder["a"] = Mutating(holder)
    holder["b"] = "kept"
    with pytest.raises(BaseException, match="^dictionary changed size during iteration$"):
        hooks._test_json_round_trip(holder)
    # A list is read up to its current length: what left it is not read.
    items = []
    items.extend([Mutating(items), "kept"])
    assert hooks._test_json_round_trip(items) == [2.5]


def test_json_nesting_is_bounded():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        hooks._test_json_round_trip(deep)


def test_nested_parameter_and_property_lists_are_bounded():
    # Deep nesting is refused at the value-nesting bound instead of exhausting the native stack.
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(knotwright.ValidationError, match="deeper than 200 levels"):
        hooks._test_query_params({"p": deep})
    with pytest.raises(knotwright.ValidationError, match="deeper than 200 levels"):
        hooks._test_property_map({"p": deep})
    nested = {"m": 1}
    for _ in range(100_000):
        nested = {"m": nested}
    with pytest.raises(knotwright.ValidationError, match="deeper than 200 levels"):
        hooks._test_query_params({"p": nested})
