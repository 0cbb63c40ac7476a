"""One value answers alike whether the statement writes it out or passes it as `$p`, also where
the written form is no constant (a NaN is an expression, a map may hold a variable)."""

import math

import pytest

import knotwright as kw

NAN = float("nan")

# (written statement, the statement with `$p`, the value of `$p`)
PAIRS = [
    ("RETURN [1, 2] + size(null) AS x", "RETURN [1, 2] + size($p) AS x", None),
    ("RETURN size(null) + [1, 2] AS x", "RETURN size($p) + [1, 2] AS x", None),
    ("UNWIND [1, null] AS i RETURN [0] + i AS x", "UNWIND $p AS i RETURN [0] + i AS x", [1, None]),
    ("RETURN [null, 'a'][0].v AS x", "RETURN $p[0].v AS x", [None, "a"]),
    ("RETURN [null, 'a'][1].v AS x", "RETURN $p[1].v AS x", [None, "a"]),
    ("RETURN [{v: 1}, null][1].v AS x", "RETURN $p[1].v AS x", [{"v": 1}, None]),
    ("UNWIND [{v: 0.0 / 0.0}, {v: 1.0}] AS r RETURN keys(r) AS x",
     "UNWIND $p AS r RETURN keys(r) AS x", [{"v": NAN}, {"v": 1.0}]),
    ("UNWIND [{v: 0.0 / 0.0}, {v: 1.0}] AS r RETURN properties(r) AS x",
     "UNWIND $p AS r RETURN properties(r) AS x", [{"v": NAN}, {"v": 1.0}]),
    ("WITH 'a' AS s UNWIND [{v: 1}, {v: s}] AS r RETURN keys(r) AS x",
     "UNWIND $p AS r RETURN keys(r) AS x", [{"v": 1}, {"v": "a"}]),
    ("WITH 'a' AS s UNWIND [{v: 1}, {v: s}, null] AS r RETURN properties(r) AS x",
     "UNWIND $p AS r RETURN properties(r) AS x", [{"v": 1}, {"v": "a"}, None]),
    ("WITH 2 AS s UNWIND [{v: 1}, s] AS r RETURN keys(r) AS x",
     "UNWIND $p AS r RETURN keys(r) AS x", [{"v": 1}, 2]),
    ("WITH 2 AS s UNWIND [{v: 1}, s] AS r RETURN properties(r) AS x",
     "UNWIND $p AS r RETURN properties(r) AS x", [{"v": 1}, 2]),
]


def readable(value):
    """NaN equals no value, itself included: it is compared by name."""
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, list):
        return [readable(item) for item in value]
    if isinstance(value, dict):
        return {key: readable(item) for key, item in value.items()}
    return value


def answer(text, params):
    try:
        return "answer", readable(kw.KnotWright().execute(text, params).to_pylist())
    except kw.KnotWrightError as error:
        return "refused", type(error).__name__


@pytest.mark.parametrize("written,passed,value", PAIRS, ids=[p[0] for p in PAIRS])
def test_a_value_written_answers_as_the_value_passed(written, passed, value):
    assert answer(written, {}) == answer(passed, {"p": value})
