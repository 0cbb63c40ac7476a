"""A UNION whose branches give a column values of different kinds keeps each row's kind, as a
list of those values does: an integer beside a float stays an integer, a text beside a number is
answered rather than refused."""

import pytest

import knotwright as kw

CASES = [
    # (statement, the answers of `x`)
    ("RETURN 1 AS x UNION ALL RETURN 2.5 AS x", [1, 2.5]),
    ("RETURN 1 AS x UNION RETURN 'a' AS x", [1, "a"]),
    ("UNWIND [1, 'a'] AS v RETURN v AS x UNION RETURN 'b' AS x", [1, "a", "b"]),
    ("RETURN [1] AS x UNION RETURN [1.5] AS x", [[1], [1.5]]),
    ("RETURN 1 AS x UNION RETURN 1.0 AS x", [1]),
    ("RETURN null AS x UNION ALL RETURN 2.5 AS x", [None, 2.5]),
    ("MATCH (n:N) RETURN n.v AS x UNION ALL MATCH (n:N) RETURN n.w AS x", [1, 2, "t", 0.5]),
]


@pytest.mark.parametrize("statement, expected", CASES)
def test_a_union_keeps_each_rows_kind(statement, expected):
    db = kw.KnotWright()
    db.execute("CREATE (:N {v: 1, w: 't'}), (:N {v: 2, w: 0.5})")
    got = [row["x"] for row in db.execute(statement).to_pylist()]
    assert got == expected
    assert [type(value) for value in got] == [type(value) for value in expected]
