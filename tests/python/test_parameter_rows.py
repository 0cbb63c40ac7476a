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
    alone = outcome(engine, "WITH $m AS r RETURN r.v AS v", {"m": {"v": cell}})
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
    assert converted["a list in a row"][0] == "list"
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
]


@pytest.mark.parametrize("name,first,second", SEQUENCES, ids=[s[0] for s in SEQUENCES])
def test_rows_of_another_shape_after_a_statement(name, first, second):
    forms = [UNWOUND, "UNWIND $rows AS r RETURN r.v AS v, r.w AS w"]
    for form in forms:
        engine = kw.KnotWright()
        engine.execute(form, {"rows": first})
        after = outcome(engine, form, {"rows": second})
        assert after == outcome(kw.KnotWright(), form, {"rows": second}), form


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
