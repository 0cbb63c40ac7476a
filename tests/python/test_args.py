import collections
import collections.abc
import uuid

import pytest

import knotwright
from knotwright import _knotwright_test_hooks as hooks

KEY = "6f1d2a3c-4b5e-4f60-8a7b-9c0d1e2f3a4b"
parse = hooks._test_parse_arguments
strict = hooks._test_parse_strict
collecting = hooks._test_parse_collecting


def error_of(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    return info.value


BINDING_ERRORS = [
    (parse, ("t", None, None, 4), {"key": KEY},
     "_test_parse_arguments() takes from 1 to 3 positional arguments but 4 were given"),
    (strict, (1, 2, 3, 4), {"x": 1, "y": 2, "z": 3},
     "_test_parse_strict() takes 3 positional arguments but 4 were given"),
    (hooks._test_panic, ("a", "b"), {},
     "_test_panic() takes from 0 to 1 positional arguments but 2 were given"),
    (parse, ("t",), {"key": KEY, "bogus": 1},
     "_test_parse_arguments() got an unexpected keyword argument 'bogus'"),
    (parse, ("t",), {"text": "u", "key": KEY},
     "_test_parse_arguments() got multiple values for argument 'text'"),
    (parse, (), {"key": KEY},
     "_test_parse_arguments() missing 1 required positional argument: 'text'"),
    # Positional parameters are reported before the keyword-only ones.
    (strict, (), {},
     "_test_parse_strict() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (strict, (1, 2), {"x": 1},
     "_test_parse_strict() missing 1 required positional argument: 'c'"),
    (strict, (1, 2, 3), {"z": 1},
     "_test_parse_strict() missing 2 required keyword arguments: 'x' and 'y'"),
    (parse, ("t",), {}, "_test_parse_arguments() missing 1 required keyword argument: 'key'"),
    (collecting, ("a", "b"), {},
     "_test_parse_collecting() takes 1 positional arguments but 2 were given"),
    (collecting, ("a",), {"label": "b"},
     "_test_parse_collecting() got multiple values for argument 'label'"),
]


@pytest.mark.parametrize("fn,args,kwargs,message", BINDING_ERRORS)
def test_binding_errors(fn, args, kwargs, message):
    exc = error_of(fn, *args, **kwargs)
    assert type(exc) is TypeError
    assert str(exc) == message
    assert not hasattr(exc, "code")


def test_keywords_fill_positional_slots():
    assert strict(1, 2, c=3, z=6, x=4, y=5) == (1, 2, 3, 4, 5, 6)
    assert strict(c=3, b=2, a=1, x=4, y=5, z=6) == (1, 2, 3, 4, 5, 6)


def test_collecting_binder_keeps_unknown_keywords_in_call_order():
    assert collecting("Person", flag=True, zeta=1, alpha="a") == (
        "Person", True, {"zeta": 1, "alpha": "a"})
    label, flag, props = collecting(label="Person", b=2, a=1)
    assert (label, flag, list(props)) == ("Person", False, ["b", "a"])
    assert collecting("Person") == ("Person", False, None)


DEFAULTS = {
    "text": "t", "params": None, "items": None, "limit": 100, "directed": True, "names": None,
    "payload": None, "weight": None, "offset": None, "key": KEY,
}


class StrSubclass(str):
    pass


class IndexOnly:
    def __index__(self):
        return 7


class RegisteredSequence:
    """Iterable only; a Sequence by registration, not by the C sequence protocol."""

    def __init__(self, items):
        self._items = items

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


collections.abc.Sequence.register(RegisteredSequence)


@pytest.mark.parametrize(
    "kwargs,expected",
    [
        ({}, {}),
        # None stands for "absent" where the default is None.
        ({"params": None, "items": None, "names": None, "weight": None}, {}),
        ({"text": StrSubclass("sub")}, {"text": "sub"}),
        ({"params": collections.OrderedDict(a=1), "items": [1]},
         {"params": {"a": 1}, "items": [1]}),
        ({"limit": True}, {"limit": 1}),
        ({"limit": IndexOnly()}, {"limit": 7}),
        ({"limit": 4294967295}, {"limit": 4294967295}),
        ({"directed": False}, {"directed": False}),
        ({"names": ("a", "b")}, {"names": ["a", "b"]}),
        ({"names": RegisteredSequence(["x"])}, {"names": ["x"]}),
        ({"payload": b"\x00\xff"}, {"payload": b"\x00\xff"}),
        ({"payload": bytearray(b"ab")}, {"payload": b"ab"}),
        ({"payload": [0, 255]}, {"payload": b"\x00\xff"}),
        ({"weight": 3}, {"weight": 3.0}),
        ({"offset": -2147483648}, {"offset": -2147483648}),
        ({"key": uuid.UUID(KEY)}, {"key": KEY}),
    ],
)
def test_accepted_values(kwargs, expected):
    call = {"key": KEY, **kwargs}
    text = call.pop("text", "t")
    assert parse(text, **call) == {**DEFAULTS, **expected}


def test_numpy_booleans_count_as_bools():
    np = pytest.importorskip("numpy")
    assert parse("t", directed=np.bool_(False), key=KEY)["directed"] is False


OUT_OF_RANGE = "out of range integral type conversion attempted"

# argument, value, exception type, exact message (None: the interpreter's own text)
CONVERSION_ERRORS = [
    ("text", 1, TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
    ("text", None, TypeError, "argument 'text': 'None' is not an instance of 'str'"),
    ("text", "\ud800", UnicodeEncodeError, None),
    ("params", [], TypeError, "argument 'params': 'list' object is not an instance of 'dict'"),
    ("items", (1,), TypeError, "argument 'items': 'tuple' object is not an instance of 'list'"),
    ("limit", None, TypeError,
     "argument 'limit': 'NoneType' object cannot be interpreted as an integer"),
    ("limit", 1.5, TypeError,
     "argument 'limit': 'float' object cannot be interpreted as an integer"),
    ("limit", -1, OverflowError, None),
    ("limit", 2**64, OverflowError, None),
    ("limit", 2**32, OverflowError, OUT_OF_RANGE),
    ("directed", 1, TypeError, "argument 'directed': 'int' object is not an instance of 'bool'"),
    ("directed", None, TypeError,
     "argument 'directed': 'NoneType' object is not an instance of 'bool'"),
    ("names", "abc", TypeError, "argument 'names': Can't extract `str` to `Vec`"),
    ("names", 5, TypeError, "argument 'names': 'int' object is not an instance of 'Sequence'"),
    ("names", {"a": 1}, TypeError,
     "argument 'names': 'dict' object is not an instance of 'Sequence'"),
    ("names", ["a", 1], TypeError, "argument 'names': 'int' object is not an instance of 'str'"),
    ("payload", "ab", TypeError, "argument 'payload': Can't extract `str` to `Vec`"),
    ("payload", [1, 256], OverflowError, OUT_OF_RANGE),
    ("payload", [1, "a"], TypeError,
     "argument 'payload': 'str' object cannot be interpreted as an integer"),
    ("weight", "x", TypeError, "argument 'weight': must be real number, not str"),
    ("offset", 2**31, OverflowError, OUT_OF_RANGE),
]


@pytest.mark.parametrize("name,value,exc_type,message", CONVERSION_ERRORS)
def test_conversion_errors(name, value, exc_type, message):
    call = {"text": "t", "key": KEY, name: value}
    exc = error_of(parse, call.pop("text"), **call)
    assert type(exc) is exc_type
    assert not hasattr(exc, "code")
    if message is not None:
        assert str(exc) == message
    else:
        assert not str(exc).startswith("argument ")


def test_prefixed_error_keeps_the_original_cause():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("not today") from inner

    exc = error_of(parse, "t", limit=Bad(), key=KEY)
    assert str(exc) == "argument 'limit': not today"
    assert isinstance(exc.__cause__, KeyError)


def test_conversion_runs_in_parameter_order_before_value_checks():
    # `limit` precedes `directed`; both precede the UUID-like key, which a method body reads.
    exc = error_of(parse, "t", directed=1, limit=None, key="nope")
    assert str(exc).startswith("argument 'limit': ")
    exc = error_of(parse, "t", directed=1, key="nope")
    assert str(exc).startswith("argument 'directed': ")


@pytest.mark.parametrize(
    "text,message",
    [
        (KEY.upper(), f'invalid UUID "{KEY.upper()}"'),
        ("{" + KEY + "}", f'invalid UUID "{{{KEY}}}"'),
        ("urn:uuid:" + KEY, f'invalid UUID "urn:uuid:{KEY}"'),
        (KEY.replace("-", ""), f'invalid UUID "{KEY.replace("-", "")}"'),
        ("abc", 'invalid UUID "abc"'),
        ("", 'invalid UUID ""'),
        ("g" + KEY[1:], f'invalid node UUID "g{KEY[1:]}"'),
        (KEY[:-1] + "\n", 'invalid node UUID "' + KEY[:-1] + '\\n"'),
    ],
)
def test_uuid_text_must_be_canonical(text, message):
    with pytest.raises(knotwright.ValidationError) as info:
        hooks._test_parse_uuid(text)
    assert (str(info.value), info.value.code) == (message, "KW_VALIDATION")


def test_canonical_uuid_texts_pass():
    nil = "00000000-0000-0000-0000-000000000000"
    assert hooks._test_parse_uuid(nil) == nil
    assert hooks._test_parse_uuid(KEY) == KEY


def test_uuid_text_parameter_refuses_uuid_objects():
    exc = error_of(hooks._test_parse_uuid, uuid.UUID(KEY))
    assert str(exc) == "argument 'text': 'UUID' object is not an instance of 'str'"


class StrRaises:
    def __str__(self):
        raise ValueError("no text")


class StrNotText:
    def __str__(self):
        return 5


class StrSurrogate:
    def __str__(self):
        return "\udcff"


@pytest.mark.parametrize(
    "key,message",
    [
        (StrRaises(), "ValueError: no text"),
        (StrNotText(), "TypeError: __str__ returned non-string (type int)"),
        (12, 'invalid UUID "12"'),
    ],
)
def test_uuid_like_objects_go_through_str(key, message):
    with pytest.raises(knotwright.ValidationError) as info:
        parse("t", key=key)
    assert (str(info.value), info.value.code) == (message, "KW_VALIDATION")


def test_uuid_like_object_whose_str_is_not_utf8():
    with pytest.raises(knotwright.ValidationError) as info:
        parse("t", key=StrSurrogate())
    assert str(info.value).startswith("UnicodeEncodeError: ")


def test_bulk_uuid_value_error():
    assert hooks._test_bulk_uuid("source_uuid", KEY) == uuid.UUID(KEY).bytes
    exc = error_of(hooks._test_bulk_uuid, "source_uuid", "zz")
    assert type(exc) is TypeError
    assert str(exc) == (
        "bulk source_uuid value is not a UUID: ValueError: badly formed hexadecimal UUID string")


def test_borrows_conflict_without_waiting_and_are_released_on_every_path():
    borrow = hooks._test_borrow
    assert borrow("shared", lambda: borrow("shared", lambda: "both")) == "both"

    exc = error_of(borrow, "shared", lambda: borrow("exclusive", lambda: None))
    assert (type(exc), str(exc)) == (RuntimeError, "Already borrowed")
    exc = error_of(borrow, "exclusive", lambda: borrow("shared", lambda: None))
    assert (type(exc), str(exc)) == (RuntimeError, "Already mutably borrowed")
    exc = error_of(borrow, "exclusive", lambda: borrow("exclusive", lambda: None))
    assert (type(exc), str(exc)) == (RuntimeError, "Already borrowed")

    def fail():
        raise KeyError("inside")

    with pytest.raises(KeyError):
        borrow("exclusive", fail)
    assert borrow("exclusive", lambda: "free again") == "free again"
