"""An operator that runs through another one underneath (unary minus over a value of mixed kinds,
a duration scaled by a factor, a list slice whose bound is known only per row) is refused in the
name of the operator the query wrote, never in the name of the one it runs through."""

import math

import pytest

import knotwright as kw

GRAPH = "CREATE (:P {v: 1}), (:P {v: 'a'})"

CASES = [
    # (statement, the refusal's message)
    ("MATCH (n:P) RETURN -n.v AS v", 'unary minus requires a numeric operand, got String'),
    ("UNWIND [1, 'a'] AS x RETURN -x AS v",
     'unary minus requires a numeric operand, got String'),
    ("WITH [2, 'a'] AS l UNWIND [0, 1] AS i RETURN -l[i] AS v",
     'unary minus requires a numeric operand, got String'),
    ("UNWIND [1, [1]] AS x RETURN -x AS v", "unary minus requires a numeric operand, got List<Any>"),
    ("UNWIND [-9223372036854775807 - 1, 'a'] AS x RETURN -x AS v", "integer overflow in -"),
    ("RETURN duration('P1D') * 'a' AS v",
     '* requires a numeric operand beside a duration, got String'),
    ("UNWIND [1, 'a'] AS x RETURN duration('P1D') / x AS v",
     '/ requires a numeric operand beside a duration, got String'),
    ("UNWIND [1, 'a'] AS x RETURN x * duration('P1D') AS v",
     '* requires a numeric operand beside a duration, got String'),
    ("UNWIND [1, 'a'] AS i RETURN [1, 2, 3][0..i] AS v",
     'list slice bound must be an integer, got String'),
    ("UNWIND [1, 'a'] AS i RETURN [1, 2, 3][i..] AS v",
     'list slice bound must be an integer, got String'),
]


@pytest.mark.parametrize("statement, message", CASES)
def test_a_refusal_names_the_operator_written(statement, message):
    db = kw.KnotWright()
    db.execute(GRAPH)
    with pytest.raises(kw.ExecutionError) as refused:
        db.execute(statement)
    assert str(refused.value) == message


# A value of the wrong kind among values of mixed kinds is refused when its row comes, in the
# words the typed operator or function refuses the same value in when the statement is planned.
TYPED_AND_MIXED = [
    ("RETURN 'a' - 2 AS v", "UNWIND [1, 'a'] AS x RETURN x - 2 AS v"),
    ("RETURN 2 * 'a' AS v", "UNWIND [1, 'a'] AS x RETURN 2 * x AS v"),
    ("RETURN {a: 1} / 2 AS v", "UNWIND [1, {a: 1}] AS x RETURN x / 2 AS v"),
    ("RETURN 'a' % 2 AS v", "UNWIND [1, 'a'] AS x RETURN x % 2 AS v"),
    ("RETURN true + 2 AS v", "UNWIND [1, true] AS x RETURN x + 2 AS v"),
    ("RETURN abs('a') AS v", "UNWIND [1, 'a'] AS x RETURN abs(x) AS v"),
    ("RETURN sqrt(true) AS v", "UNWIND [1, true] AS x RETURN sqrt(x) AS v"),
    ("RETURN round('a', 2) AS v", "UNWIND [1, 'a'] AS x RETURN round(x, 2) AS v"),
    ("RETURN log(2, {a: 1}) AS v", "UNWIND [1, {a: 1}] AS x RETURN log(2, x) AS v"),
]


@pytest.mark.parametrize("typed, mixed", TYPED_AND_MIXED)
def test_a_value_of_mixed_kinds_is_refused_as_the_typed_road_refuses_it(typed, mixed):
    db = kw.KnotWright()
    with pytest.raises(kw.PlanError) as planned:
        db.execute(typed)
    with pytest.raises(kw.ExecutionError) as ran:
        db.execute(mixed)
    # What the typed road knows when planning; the row's refusal adds the kinds it met.
    typed_text = str(planned.value)
    for prefix in ("unsupported expression: ", "invalid argument type: "):
        typed_text = typed_text.removeprefix(prefix)
    assert str(ran.value).startswith(typed_text)
    assert "(" not in str(ran.value).removeprefix(typed_text)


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
