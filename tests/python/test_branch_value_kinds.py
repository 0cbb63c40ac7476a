"""A CASE or coalesce() whose branches give integers on some rows and floats on others answers
each row's value in its own kind, as a list holding both does: 2 stays 2, never 2.0."""

import pytest

import knotwright as kw

CASES = [
    ("UNWIND [1, 2] AS x RETURN CASE WHEN x > 1 THEN x ELSE 0.5 END AS v", [0.5, 2]),
    ("UNWIND [1, 2] AS x RETURN toString(CASE WHEN x > 1 THEN x ELSE 0.5 END) AS v", ["0.5", "2"]),
    ("UNWIND [1, 2, 3] AS x RETURN CASE x WHEN 1 THEN 1 WHEN 2 THEN 2.0 ELSE x END AS v",
     [1, 2.0, 3]),
    ("UNWIND [null, 2] AS x RETURN coalesce(x, 2.5) AS v", [2.5, 2]),
    ("UNWIND [1, 2] AS x WITH CASE WHEN x > 1 THEN x ELSE 0.5 END AS c RETURN c + 1 AS v",
     [1.5, 3]),
]


@pytest.mark.parametrize("statement, values", CASES)
def test_each_row_keeps_its_kind(statement, values):
    rows = kw.KnotWright().execute(statement).column("v").to_pylist()
    assert [(type(v), v) for v in rows] == [(type(v), v) for v in values]
