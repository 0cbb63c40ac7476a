"""A list of Python dicts passed as `$rows`: made into columns in one pass where it can be, and
answering, or refused, exactly as the same rows converted value by value."""

import datetime
import decimal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import knotwright as kw
from knotwright import _knotwright_test_hooks as hooks

UNWOUND = "UNWIND $rows AS r RETURN r AS r"


class Key(str):
    pass


class Row(dict):
    pass


def outcome(engine, text, params):
    try:
        return ("answer", engine.execute(text, params).to_pylist())
    except (kw.KnotWrightError, TypeError, OverflowError) as error:
        return ("refused", type(error).__name__, str(error))


# A value inside a row is taken or refused as the same value alone in a map: the rows' column
# road may only leave a list to the value-by-value road, never answer it otherwise.
CELLS = {
    "bytes": b"x",
    "date": datetime.date(2024, 1, 2),
    "datetime": datetime.datetime(2024, 1, 2, 3, 4),
    "tuple": (1, 2),
    "set": {1},
    "integer past 64 bits": 2**63,
    "integer below 64 bits": -(2**63) - 1,
    "lone surrogate": "\ud800",
    "numpy integer": np.int64(7),
    "numpy float": np.float64(0.25),
    "numpy boolean": np.bool_(True),
    "decimal": decimal.Decimal("1.5"),
    "text subclass": Key("t"),
    "nested map": {"a": 1},
    "nested list": [1, None],
}


@pytest.mark.parametrize("cell", CELLS.values(), ids=CELLS.keys())
@pytest.mark.parametrize("at", [0, 2], ids=["first row", "last row"])
def test_a_cell_in_rows_answers_as_in_one_map(cell, at):
    engine = kw.KnotWright()
    rows = [{"id": 0, "v": 1}, {"id": 1}, {"id": 2, "v": 3}]
    rows[at] = {"id": at, "v": cell}
    # The refusal names the parameter the value came in: both come in as `rows`.
    alone = outcome(engine, "WITH $rows AS r RETURN r.v AS v", {"rows": {"v": cell}})
    unwound = outcome(engine, "UNWIND $rows AS r WITH r WHERE r.id = $at RETURN r.v AS v",
                      {"rows": rows, "at": at})
    assert unwound == alone


# Rows whose keys or rows are not of the plain types take the value-by-value road, which reads
# them as their plain equivalents or refuses them.
SHAPES = [
    ("text subclass key", [{Key("id"): 1}], [{"id": 1}]),
    ("dict subclass row", [{"id": 1}, Row(id=2)], [{"id": 1}, {"id": 2}]),
    ("numpy integer", [{"id": np.int64(1)}, {"id": 2}], [{"id": 1}, {"id": 2}]),
]


@pytest.mark.parametrize("name,rows,plain", SHAPES, ids=[s[0] for s in SHAPES])
def test_rows_of_other_types_answer_as_their_plain_equivalent(name, rows, plain):
    engine = kw.KnotWright()
    assert outcome(engine, UNWOUND, {"rows": rows}) == outcome(engine, UNWOUND, {"rows": plain})


REFUSED_KEYS = [
    ("integer key", [{"id": 1}, {1: 2}]),
    ("integer key in the first row", [{1: 2}, {"id": 1}]),
    ("none key", [{"id": 1}, {None: 2}]),
]


@pytest.mark.parametrize("name,rows", REFUSED_KEYS, ids=[r[0] for r in REFUSED_KEYS])
def test_a_row_with_a_key_not_text_is_refused(name, rows):
    with pytest.raises(TypeError, match="is not an instance of 'str'"):
        kw.KnotWright().execute(UNWOUND, {"rows": rows})


def test_lists_of_rows_take_the_column_road_and_others_do_not():
    roads = {
        "rows": [{"a": 1, "b": "x"}, None, {"b": "y", "c": True}],
        "rows nested in a map": {"m": [{"a": 1.5}]},
        "a key of two kinds": [{"a": 1}, {"a": 1.5}],
        "a list in a row": [{"a": [1]}],
        "a list of two kinds in a row": [{"a": [1, "x"]}],
        "rows read as an entity": [{"a": 1}, {"labels": "x"}],
        "items": [1, 2],
    }
    converted = hooks._test_query_params(roads)
    assert converted["rows"] == (
        "rows",
        [
            ("map", [("a", ("int", 1)), ("b", ("str", "x")), ("c", ("null", None))]),
            ("null", None),
            ("map", [("a", ("null", None)), ("b", ("str", "y")), ("c", ("bool", True))]),
        ],
    )
    assert converted["rows nested in a map"] == (
        "map", [("m", ("rows", [("map", [("a", ("float", 1.5))])]))])
    assert converted["a key of two kinds"][0] == "list"
    assert converted["a list in a row"] == (
        "rows", [("map", [("a", ("list", [("int", 1)]))])])
    assert converted["a list of two kinds in a row"][0] == "list"
    assert converted["rows read as an entity"][0] == "list"
    assert converted["items"][0] == "list"


# One engine runs the statement over rows of one shape, then another: the kept plan of the first
# never answers the second, which must answer as on a fresh engine.
SEQUENCES = [
    ("integers then texts", [{"v": 1}], [{"v": "x"}]),
    ("integers then floats", [{"v": 1}], [{"v": 0.5}]),
    ("one key then two", [{"v": 1}], [{"v": 2, "w": True}]),
    ("keys in turns", [{"v": 1, "w": 2}], [{"w": 3, "v": 4}]),
    ("nulls then booleans", [{"v": None}], [{"v": False}]),
    ("rows then mixed kinds", [{"v": 1}], [{"v": 1}, {"v": "x"}]),
    ("lists then lists of other items", [{"v": [1]}], [{"v": ["x"]}]),
    ("mixed lists, then other kinds", [{"v": [1, 2.5]}], [{"v": [1, "x"]}]),
    ("mixed lists, kinds in turns", [{"v": [1, "x"]}], [{"v": ["x", 1]}]),
    ("like lists, then one other", [{"v": [1]}, {"v": [2]}], [{"v": [1]}, {"v": [2.5]}]),
    ("maps, then maps of other keys", [{"v": {"x": 1}}], [{"v": {"x": 1}}, {"v": {"y": 1}}]),
    ("a map, then one keyed like a date", [{"v": {"x": 1}}, {"v": 1}],
     [{"v": {"epoch_day": 1}}, {"v": 1}]),
]


@pytest.mark.parametrize("name,first,second", SEQUENCES, ids=[s[0] for s in SEQUENCES])
def test_rows_of_another_shape_after_a_statement(name, first, second):
    forms = [UNWOUND, "UNWIND $rows AS r RETURN r.v AS v, r.w AS w"]
    for form in forms:
        engine = kw.KnotWright()
        engine.execute(form, {"rows": first})
        after = outcome(engine, form, {"rows": second})
        assert after == outcome(kw.KnotWright(), form, {"rows": second}), form


# Lists and maps passed alone: a kept plan answers only values its own was made for.
VALUE_SEQUENCES = [
    ("kinds in turns", [1, 2.5], [2.5, 1]),
    ("runs of one kind", [1, 1, 2.5], [1, 2.5, 2.5]),
    ("maps of other keys", [{"x": 1}, {"x": 1}], [{"x": 1}, {"y": 1}]),
    ("nested lists", [[1], [1]], [[1], ["a"]]),
    ("empty then full", [[], [1]], [[None], ["a"]]),
    ("a list in a map", {"a": [1]}, {"a": ["x"]}),
]


@pytest.mark.parametrize("name,first,second", VALUE_SEQUENCES, ids=[s[0] for s in VALUE_SEQUENCES])
def test_a_value_of_another_shape_after_a_statement(name, first, second):
    for form in ["RETURN $p AS p", "UNWIND [$p] AS x RETURN x"]:
        engine = kw.KnotWright()
        engine.execute(form, {"p": first})
        after = answered(engine, form, {"p": second})
        assert after == answered(kw.KnotWright(), form, {"p": second}), form


CAPPED = textwrap.dedent(
    """
    import resource, sys
    import knotwright as kw

    rows_count, headroom = int(sys.argv[1]), int(sys.argv[2]) << 20
    engine = kw.KnotWright()
    statement = "UNWIND $rows AS r RETURN count(*) AS c, sum(r.x) AS x"
    engine.execute(statement, {"rows": [{"x": 1.0}]})
    rows = [{"id": i, "x": 1.0, "s": f"n{i}"} for i in range(rows_count)]
    with open("/proc/self/status") as status:
        used = next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
    try:
        row = engine.execute(statement, {"rows": rows}).to_pylist()[0]
        print(row["c"], row["x"])
    except (MemoryError, kw.KnotWrightError) as error:
        print(type(error).__name__, error)
    """
)


@pytest.mark.parametrize(
    "headroom_mib,expected",
    [(64, "400000 400000.0"), (1, "out of memory")],
    ids=["room for the columns", "no room"],
)
def test_many_rows_under_an_address_space_cap(headroom_mib, expected):
    # 400,000 rows as a value per cell need far more than 64 MiB beside the dicts; as columns
    # they fit. Without room the statement is refused as out of memory, never a crash.
    done = subprocess.run(
        [sys.executable, "-c", CAPPED, "400000", str(headroom_mib)],
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert expected in done.stdout.lower(), done.stdout


# Rows holding lists and maps: the column road builds list and struct columns for the shapes it
# can type and answers as the value-by-value road does (the same rows with their first one a
# dict subclass take that road); other shapes leave it.
NESTED_SHAPES = [
    ("two-item lists", True, [{"id": 0, "s": [1, 2]}, {"id": 1, "s": [3, 4]}]),
    ("a list missing in a row", True, [{"id": 0, "s": [1]}, {"id": 1}, {"id": 2, "s": [2]}]),
    ("a list keyed late", True, [{"id": 0}, {"id": 1, "s": ["a", "b"]}]),
    ("a list that is None", True, [{"id": 0, "s": None}, {"id": 1, "s": [1.5]}]),
    ("lists of None", True, [{"id": 0, "s": [None]}, {"id": 1, "s": [None, None]}]),
    ("None beside integers", True, [{"id": 0, "s": [1, None]}, {"id": 1, "s": [None]}]),
    ("empty then integers", True, [{"id": 0, "s": []}, {"id": 1, "s": [7]}]),
    ("only empty lists", True, [{"id": 0, "s": []}, {"id": 1, "s": []}]),
    ("booleans", True, [{"id": 0, "s": [True, False]}, {"id": 1, "s": [False]}]),
    ("None rows", True, [None, {"id": 1, "s": [1]}, None]),
    ("maps", True, [{"id": 0, "m": {"x": 1, "y": "a"}}, {"id": 1, "m": {"y": "b", "x": 2}}]),
    ("maps holding None", True, [{"id": 0, "m": {"x": None}}, {"id": 1, "m": {"x": 1}}]),
    # A None one row holds beside a key another lacks: one struct cannot keep the two apart.
    ("a map None or missing", False, [{"id": 0, "m": None}, {"id": 1}, {"id": 2, "m": {"x": 1}}]),
    ("empty maps", True, [{"id": 0, "m": {}}, {"id": 1, "m": {}}]),
    ("a list beside a map", True, [{"id": 0, "s": [1], "m": {"x": "t"}}]),
    ("integer beside float in a list", False, [{"id": 0, "s": [1, 2.5]}]),
    ("integer and float lists", False, [{"id": 0, "s": [1]}, {"id": 1, "s": [2.5]}]),
    ("boolean beside integer", False, [{"id": 0, "s": [True, 1]}]),
    ("boolean and integer lists", False, [{"id": 0, "s": [True]}, {"id": 1, "s": [1]}]),
    ("a list and a scalar", False, [{"id": 0, "s": [1]}, {"id": 1, "s": 1}]),
    ("a map and a list", False, [{"id": 0, "s": [1]}, {"id": 1, "s": {"x": 1}}]),
    ("nested empty lists", False, [{"id": 0, "s": [[]]}, {"id": 1, "s": [[], [1]]}]),
    ("a list of dates", False, [{"id": 0, "s": [datetime.date(2024, 1, 2)]}]),
    ("a list past 64 bits", False, [{"id": 0, "s": [2**63]}]),
    ("maps of other keys", False, [{"id": 0, "m": {"x": 1}}, {"id": 1, "m": {"x": 1, "y": 2}}]),
    ("maps of two kinds", False, [{"id": 0, "m": {"x": 1}}, {"id": 1, "m": {"x": "a"}}]),
    ("a map holding a list", False, [{"id": 0, "m": {"x": [1]}}]),
    ("a map keyed like a date", False, [{"id": 0, "m": {"epoch_day": 5}}]),
    ("a list keyed like an entity", False, [{"id": 0, "labels": ["x"]}]),
]

NESTED_STATEMENTS = [
    UNWOUND,
    "UNWIND $rows AS r RETURN r.id AS id, r.s AS s, r.m AS m",
    "UNWIND $rows AS r RETURN size(r.s) AS n, r.s[0] AS first, r.m.x AS x",
    "UNWIND $rows AS r RETURN keys(r) AS k",
    "UNWIND $rows AS r UNWIND r.s AS v RETURN v",
    "UNWIND $rows AS r WITH r WHERE r.s IS NOT NULL RETURN count(*) AS c",
    "UNWIND $rows AS r CREATE (n:N {id: r.id, s: r.s}) RETURN n.s AS s",
    "UNWIND $rows AS r MERGE (n:M {id: r.id}) SET n.s = r.s RETURN n.id AS id, n.s AS s",
]


def answered(engine, text, params):
    try:
        table = engine.execute(text, params)
        return ("answer", str(table.schema.remove_metadata()), repr(table.to_pylist()))
    except (kw.KnotWrightError, TypeError, OverflowError) as error:
        return ("refused", type(error).__name__, str(error))


@pytest.mark.parametrize("name,typed,rows", NESTED_SHAPES, ids=[s[0] for s in NESTED_SHAPES])
def test_rows_holding_lists_and_maps_answer_as_value_by_value(name, typed, rows):
    by_value = [Row(rows[0]) if rows[0] is not None else None] + rows[1:]
    if rows[0] is None:
        by_value = [rows[0], Row(rows[1])] + rows[2:]
    try:
        road = hooks._test_query_params({"rows": rows})["rows"][0]
    except (TypeError, OverflowError) as error:
        road = type(error).__name__
    assert (road == "rows") == typed
    for text in NESTED_STATEMENTS:
        columns = answered(kw.KnotWright(), text, {"rows": rows})
        values = answered(kw.KnotWright(), text, {"rows": by_value})
        assert columns == values, text
