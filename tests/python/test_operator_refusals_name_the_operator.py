"""An operator that runs through another one underneath (unary minus over a value of mixed kinds,
a duration scaled by a factor, a list slice whose bound is known only per row) is refused in the
name of the operator the query wrote, never in the name of the one it runs through."""

import math

import pytest

import knotwright as kw

GRAPH = "CREATE (:P {v: 1}), (:P {v: 'a'})"

CASES = [
    # (statement, the refusal's message)
    ("MATCH (n:P) RETURN -n.v AS v", 'unary minus requires a numeric operand, got Utf8("a")'),
    ("UNWIND [1, 'a'] AS x RETURN -x AS v",
     'unary minus requires a numeric operand, got Utf8("a")'),
    ("WITH [2, 'a'] AS l UNWIND [0, 1] AS i RETURN -l[i] AS v",
     'unary minus requires a numeric operand, got Utf8("a")'),
    ("UNWIND [1, [1]] AS x RETURN -x AS v", "unary minus requires a numeric operand, got List(Any)"),
    ("UNWIND [-9223372036854775807 - 1, 'a'] AS x RETURN -x AS v", "integer overflow in -"),
    ("RETURN duration('P1D') * 'a' AS v",
     '* requires a numeric operand beside a duration, got String'),
    ("UNWIND [1, 'a'] AS x RETURN duration('P1D') / x AS v",
     '/ requires a numeric operand beside a duration, got String'),
    ("UNWIND [1, 'a'] AS x RETURN x * duration('P1D') AS v",
     '* requires a numeric operand beside a duration, got String'),
    ("UNWIND [1, 'a'] AS i RETURN [1, 2, 3][0..i] AS v",
     'list slice bound must be an integer, got Utf8("a")'),
    ("UNWIND [1, 'a'] AS i RETURN [1, 2, 3][i..] AS v",
     'list slice bound must be an integer, got Utf8("a")'),
]


@pytest.mark.parametrize("statement, message", CASES)
def test_a_refusal_names_the_operator_written(statement, message):
    db = kw.KnotWright()
    db.execute(GRAPH)
    with pytest.raises(kw.ExecutionError) as refused:
        db.execute(statement)
    assert str(refused.value) == message


def test_unary_minus_over_mixed_kinds_keeps_each_value_kind():
    rows = kw.KnotWright().execute(
        "UNWIND [3, 2.5, 0.0, null, 'a'] AS x WITH x LIMIT 4 RETURN -x AS v").column("v")
    values = rows.to_pylist()
    assert values[:2] == [-3, -2.5] and type(values[0]) is int and values[3] is None
    assert values[2] == 0.0 and math.copysign(1.0, values[2]) == -1.0


def test_a_slice_bound_of_mixed_kinds_slices_by_its_integer_rows():
    rows = kw.KnotWright().execute(
        "UNWIND [1, -1, null, 'a'] AS i WITH i LIMIT 3 RETURN [1, 2, 3][..i] AS v").to_pylist()
    assert rows == [{"v": [1]}, {"v": [1, 2]}, {"v": None}]
