import array
import math
import uuid

import numpy as np
import pytest

import knotwright
from knotwright import _knotwright_rs as native
from knotwright import _knotwright_test_hooks as hooks

STR_FOR_SEQUENCE = "Can't extract `str` to `Vec`"
NOT_SEQUENCE = r"object is not an instance of 'Sequence'"
OUT_OF_RANGE = "out of range integral type conversion attempted"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


SEQUENCE_CASES = [
    # (kind, mode, value, expected)
    ("text", "list", ["a", "é", ""], ["a", "é", ""]),
    ("text", "list", ("x", "y"), ["x", "y"]),
    ("text", "sequence", "ab", ["a", "b"]),  # the bare building block reads a str too
    ("u8", "list", [0, 255, Index(7), True], [0, 255, 7, 1]),
    ("u8", "list", range(3), [0, 1, 2]),
    ("f32", "list", (1, 2, True), [1.0, 2.0, 1.0]),
    ("f32", "list", [0.1], [float(np.float32(0.1))]),
    ("f32", "list", [1e39, -1e39], [math.inf, -math.inf]),
    ("f32", "list", [np.float64(2.5), Index(3)], [2.5, 3.0]),
    ("f32", "list", [], []),
    ("f64", "list", [0.1, 2**80], [0.1, float(2**80)]),
    ("i128", "list", [-1, 2**64, 2**127 - 1, -(2**127)], [-1, 2**64, 2**127 - 1, -(2**127)]),
    ("i128", "list", [np.int64(-5)], [-5]),
    ("text", "optional", None, None),
    ("text", "optional", ["u"], ["u"]),
    ("f32", "optional", None, None),
    ("f32", "optional", array.array("d", [0.5]), [0.5]),
]


@pytest.mark.parametrize("kind,mode,value,expected", SEQUENCE_CASES, ids=repr)
def test_sequence_values(kind, mode, value, expected):
    assert hooks._test_sequence(kind, mode, value) == expected


def test_float32_rounding_at_the_edge_of_the_range():
    largest = float(np.finfo(np.float32).max)
    half_step = 2.0 ** (127 - 24)
    got = hooks._test_sequence("f32", "list", [largest, largest + half_step / 2, largest + half_step])
    assert got == [largest, largest, math.inf]
    nan = hooks._test_sequence("f32", "list", [math.nan])[0]
    assert math.isnan(nan)


SEQUENCE_FAILURES = [
    ("text", "list", "ab", TypeError, STR_FOR_SEQUENCE),
    ("f32", "list", "0.5", TypeError, STR_FOR_SEQUENCE),
    ("f32", "optional", "0.5", TypeError, STR_FOR_SEQUENCE),
    ("text", "optional", "a", TypeError, STR_FOR_SEQUENCE),
    ("f32", "list", {0.5}, TypeError, "'set' " + NOT_SEQUENCE),
    ("f32", "list", {"a": 0.5}, TypeError, "'dict' " + NOT_SEQUENCE),
    ("f32", "list", (x for x in [1.0]), TypeError, "'generator' " + NOT_SEQUENCE),
    ("f32", "list", 1.0, TypeError, "'float' " + NOT_SEQUENCE),
    ("text", "list", ["a", 1], TypeError, "'int' object is not an instance of 'str'"),
    ("text", "list", ["a", None], TypeError, "'None' is not an instance of 'str'"),
    ("text", "list", ["\ud800"], UnicodeEncodeError, None),
    ("u8", "list", [256], OverflowError, OUT_OF_RANGE),
    ("u8", "list", [-1], OverflowError, OUT_OF_RANGE),
    ("u8", "list", [1.0], TypeError, None),
    ("f32", "list", [1.0, "2"], TypeError, None),
    ("f64", "list", [None], TypeError, None),
    ("f32", "list", [2**1024], OverflowError, None),
    ("i128", "list", [2**127], OverflowError, None),
    ("i128", "list", [-(2**127) - 1], OverflowError, None),
    ("i128", "list", [1.5], TypeError, None),
]


@pytest.mark.parametrize("kind,mode,value,exc,message", SEQUENCE_FAILURES, ids=repr)
def test_sequence_value_failures(kind, mode, value, exc, message):
    with pytest.raises(exc) as info:
        hooks._test_sequence(kind, mode, value)
    if message is not None:
        assert str(info.value) == message


def test_iteration_errors_pass_through():
    class Broken:
        def __len__(self):
            raise ValueError("no length")

        def __getitem__(self, i):
            if i == 1:
                raise KeyError("boom")
            return 1.0

    # A length that cannot be had is ignored; the iteration's own error is raised unchanged.
    with pytest.raises(KeyError, match="boom"):
        hooks._test_sequence("f32", "list", Broken())


U1 = "0190a3f2-7c1e-7d3a-9b1c-2f4e5d6c7b8a"
U2 = "0190a3f2-7c1e-7d3a-9b1c-2f4e5d6c7b8b"


def test_caller_embedding_rows_convert_in_order():
    kw = native.KnotWright()
    handle = kw.add_node("Doc", name="d")
    rows = [
        {"node": U1, "vector": (1, 2, True)},
        {"vector": [], "node": handle},
        {"node": {"label": "Doc", "property": "name", "value": "d"}, "vector": [1e39]},
        {"node": uuid.UUID(U2), "vector": [0.5]},
    ]
    assert hooks._test_caller_embedding_rows(rows) == [
        (("uuid", U1), [1.0, 2.0, 1.0]),
        (("handle", handle.uuid), []),
        (("property", "Doc", "name", ("str", "d")), [math.inf]),
        (("uuid", U2), [0.5]),
    ]
    assert hooks._test_caller_embedding_rows([]) == []


ROW_FAILURES = [
    ((U1, [1.0]), TypeError, "^caller embedding rows must be dictionaries$"),
    ({"node": U1, "vector": [1.0], "x": 1}, TypeError,
     "^caller embedding row must contain exactly node and vector$"),
    ({"node": U1}, TypeError, "^caller embedding row must contain exactly node and vector$"),
    ({"node": U1, "vectors": [1.0]}, TypeError, "^caller embedding row requires vector$"),
    ({"nodes": U1, "vector": [1.0]}, TypeError, "^caller embedding row requires node$"),
    ({"node": U1, "vector": "0.5"}, TypeError, STR_FOR_SEQUENCE),
    ({"node": U1, "vector": {0.5}}, TypeError, "'set' " + NOT_SEQUENCE),
    ({"node": None, "vector": [1.0]}, TypeError,
     "^node selector must be a UUID string, NodeHandle, or label/property/value dict$"),
    # Wrong in both: the vector is read first.
    ({"node": None, "vector": "x"}, TypeError, STR_FOR_SEQUENCE),
    ({"node": {"label": "Doc", "property": "name"}, "vector": [1.0]}, TypeError,
     "property selector must contain exactly label, property, and value"),
]


@pytest.mark.parametrize("row,exc,message", ROW_FAILURES, ids=repr)
def test_caller_embedding_row_failures(row, exc, message):
    # The failing row comes third: the whole conversion fails with its error.
    rows = [{"node": U1, "vector": [1.0]}, {"node": U2, "vector": [2.0]}, row]
    with pytest.raises(exc, match=message if message.startswith("^") else None) as info:
        hooks._test_caller_embedding_rows(rows)
    if not message.startswith("^"):
        assert message in str(info.value)


def test_caller_embedding_row_with_a_bad_uuid_is_a_validation_error():
    with pytest.raises(knotwright.ValidationError) as info:
        hooks._test_caller_embedding_rows([{"node": "not-a-uuid", "vector": [1.0]}])
    assert info.value.code == "KW_VALIDATION"
    assert str(info.value) == 'invalid node UUID "not-a-uuid"'


def test_caller_embedding_rows_read_a_list_that_shrinks():
    rows = []

    class Shrinking:
        def __float__(self):
            rows.clear()
            return 4.0

    rows.extend([{"node": U1, "vector": [Shrinking()]}, {"node": U2, "vector": [1.0]}])
    # The second row left the list while the first converted: reading stops at the current end.
    assert hooks._test_caller_embedding_rows(rows) == [(("uuid", U1), [4.0])]


def test_string_maps_come_out_in_byte_order():
    source = {}
    source["b"] = "2"
    source["a"] = "1"
    source["B"] = "3"
    source["é"] = "4"
    source["ab"] = "5"
    assert hooks._test_string_map(source) == [
        ("B", "3"), ("a", "1"), ("ab", "5"), ("b", "2"), ("é", "4")]
    assert hooks._test_string_map({}) == []


@pytest.mark.parametrize("mapping,message", [
    ({"a": 1}, "'int' object is not an instance of 'str'"),
    ({1: "a"}, "'int' object is not an instance of 'str'"),
    ({"a": None}, "'None' is not an instance of 'str'"),
], ids=repr)
def test_string_map_refusals(mapping, message):
    with pytest.raises(TypeError, match=message):
        hooks._test_string_map(mapping)


class Resizing:
    """A float whose conversion adds an entry to the dict that holds it."""

    def __init__(self, holder, remove=False):
        self.holder = holder
        self.remove = remove

    def __float__(self):
        if self.remove:
            del self.holder["a"]
        self.holder["new"] = 1
        return 1.0


def test_json_objects_changed_while_converting_are_refused():
    grown = {"a": Resizing(None), "b": 2}
    grown["a"].holder = grown
    with pytest.raises(BaseException, match="^dictionary changed size during iteration$") as info:
        hooks._test_json_round_trip(grown)
    assert type(info.value).__name__ == "PanicException"
    # The entry being converted is swapped for another: the size stays, and the visit sees more
    # entries than the dict had at the start (the value itself is kept alive while it converts).
    swapped = {"a": Resizing(None, remove=True), "z": 2}
    swapped["a"].holder = swapped
    with pytest.raises(BaseException, match="^dictionary keys changed during iteration$"):
        hooks._test_json_round_trip(swapped)


ASSERTION_STATUSES = ["hypothesis", "supported", "refuted", "disputed", "retracted", "superseded"]
CAPABILITIES = ["document_embeddings", "query_embeddings", "candidate_reranking"]


def test_named_value_lists():
    assert hooks._test_assertion_statuses(ASSERTION_STATUSES + ["supported"]) == [0, 1, 2, 3, 4, 5, 1]
    assert hooks._test_provider_capabilities(CAPABILITIES[::-1]) == [2, 1, 0]
    assert hooks._test_nonnegative_integers([0, 2**64 - 1, True], "graphsage", "sample_sizes") == [
        0, 2**64 - 1, 1]
    assert hooks._test_uuid_texts([U1, U2, "00000000-0000-0000-0000-000000000000"]) == [
        U1, U2, "00000000-0000-0000-0000-000000000000"]
    assert hooks._test_assertion_statuses([]) == []
    assert hooks._test_uuid_texts([]) == []


NAMED_VALUE_FAILURES = [
    (hooks._test_assertion_statuses, (["supported", "Supported"],),
     "included_statuses contains an unknown status"),
    (hooks._test_assertion_statuses, ([" supported"],), "included_statuses contains an unknown status"),
    (hooks._test_provider_capabilities, (["query_embeddings", "rerank"],),
     'unknown provider capability "rerank"'),
    (hooks._test_provider_capabilities, (['a"\n'],), 'unknown provider capability "a\\"\\n"'),
    (hooks._test_nonnegative_integers, ([3, -1], "graphsage", "sample_sizes"),
     "graphsage sample_sizes values must be nonnegative"),
    (hooks._test_nonnegative_integers, ([2**64], "graphsage", "sample_sizes"),
     "graphsage sample_sizes values must be nonnegative"),
    (hooks._test_uuid_texts, ([U1, U1.upper()],), f'invalid UUID "{U1.upper()}"'),
    (hooks._test_uuid_texts, ([U1.replace("-", "")],), f'invalid UUID "{U1.replace("-", "")}"'),
    (hooks._test_uuid_texts, (["{" + U1[1:] + "}"],), None),
]


@pytest.mark.parametrize("hook,args,message", NAMED_VALUE_FAILURES, ids=repr)
def test_named_value_failures(hook, args, message):
    with pytest.raises(knotwright.ValidationError) as info:
        hook(*args)
    assert info.value.code == "KW_VALIDATION"
    if message is not None:
        assert str(info.value) == message


def test_property_selector_value_outlives_its_dict():
    # The selector's value empties the selector dict while it converts: the value stays held.
    selector = {"label": "Doc", "property": "tags"}

    class Emptying:
        def __index__(self):
            selector.clear()
            return 5

    selector["value"] = [Emptying(), 6]
    rows = hooks._test_caller_embedding_rows([{"node": selector, "vector": []}])
    assert rows == [(("property", "Doc", "tags", ("list", [("int", 5), ("int", 6)])), [])]
