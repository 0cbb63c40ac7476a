"""Refusals of operators and sums name a map or a temporal value by its kind, as the query
wrote it, never by the columns that carry it."""

import pytest

import knotwright as kw

CASES = [
    # Operators over a user's map, typed at planning.
    ("RETURN {a: 1} + 1 AS x", "PlanError", "+ cannot be applied to Map and Int64"),
    ("RETURN 1 - {a: 1} AS x", "PlanError", "- cannot be applied to Int64 and Map"),
    ("RETURN {} * 2 AS x", "PlanError", "* cannot be applied to Map and Int64"),
    ("WITH {a: date('2020-01-01')} AS m RETURN m / 2.0 AS x", "PlanError",
     "/ cannot be applied to Map and Float64"),
    # Sums and means of values that are no numbers.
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
    assert "Struct" not in text and "Failed to parse" not in text

