"""Refusals of operators and sums name a value by its kind, as the query wrote it (Integer,
String, List<Integer>, Map, Date, ...), never by the columns that carry it."""

import pytest

import knotwright as kw

CASES = [
    # Operators over a user's map, typed at planning.
    ("RETURN {a: 1} + 1 AS x", "PlanError", "+ cannot be applied to Map and Integer"),
    ("RETURN 1 - {a: 1} AS x", "PlanError", "- cannot be applied to Integer and Map"),
    ("RETURN {} * 2 AS x", "PlanError", "* cannot be applied to Map and Integer"),
    ("WITH {a: date('2020-01-01')} AS m RETURN m / 2.0 AS x", "PlanError",
     "/ cannot be applied to Map and Float"),
    # Operators over lists, texts and numbers, typed at planning, name them as the lowering does.
    ("RETURN [1] - 1 AS x", "PlanError", "- cannot be applied to List<Integer> and Integer"),
    ("RETURN 1 - 'a' AS x", "PlanError", "- cannot be applied to Integer and String"),
    ("RETURN [[1.5]] * true AS x", "PlanError",
     "* cannot be applied to List<List<Float>> and Boolean"),
    ("RETURN duration('P1D') * 'a' AS x", "ExecutionError",
     "* requires a numeric operand beside a duration, got String"),
    ("CREATE (n:N) WITH n RETURN CASE WHEN true THEN n ELSE [1] END AS x", "PlanError",
     "CASE branches have incompatible types Node and List<Integer>"),
    ("CREATE (n:N) WITH n RETURN coalesce(n, 1) AS x", "PlanError",
     "coalesce arguments have incompatible types Node and Integer"),
    ("RETURN abs([1]) AS x", "PlanError", "abs() requires a number, got List<Integer>"),
    # Sums and means of values that are no numbers.
    ("UNWIND [[1], [2]] AS l RETURN sum(l) AS x", "PlanError",
     "sum() requires numbers, got List<Integer>"),
    ("UNWIND ['a'] AS t RETURN avg(t) AS x", "PlanError", "avg() requires numbers, got String"),
    ("UNWIND [duration('P1D'), duration('PT2H')] AS d RETURN sum(d) AS x", "PlanError",
     "sum() requires numbers, got Duration"),
    ("UNWIND [duration('P1D')] AS d RETURN avg(DISTINCT d) AS x", "PlanError",
     "avg() requires numbers, got Duration"),
    ("UNWIND [date('2020-01-01')] AS d RETURN sum(d) AS x", "PlanError",
     "sum() requires numbers, got Date"),
    ("UNWIND [{a: 1}] AS m RETURN avg(m) AS x", "PlanError", "avg() requires numbers, got Map"),
    ("UNWIND [1, duration('P1D')] AS d RETURN sum(d) AS x", "ExecutionError",
     "sum() requires numbers, got Duration"),
    ("UNWIND [1, {a: 1}] AS d RETURN avg(d) AS x", "ExecutionError",
     "avg() requires numbers, got Map"),
]


@pytest.mark.parametrize("statement,error,message", CASES, ids=[c[0] for c in CASES])
def test_a_refusal_names_the_kind_of_the_value(statement, error, message):
    with pytest.raises(getattr(kw, error)) as raised:
        kw.KnotWright().execute(statement)
    text = str(raised.value)
    assert message in text
    for internal in ("Struct", "Failed to parse", "Int64", "Float64", "Utf8", '"item"'):
        assert internal not in text

