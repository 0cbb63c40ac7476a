"""A variable may bear any name, one the engine uses for its own columns too: a list
comprehension or quantifier reads the variable's value, never its own element under that name."""

import pytest

import knotwright as kw

ROW = "UNWIND [[1, 2]] AS l WITH l, 5 AS `__kw_elem`, 6 AS `__kw_elem_1` "

CASES = [
    ("RETURN [v IN l | v + `__kw_elem`] AS r", [6, 7]),
    ("RETURN [v IN l WHERE v > 1 | `__kw_elem`] AS r", [5]),
    ("RETURN all(v IN l WHERE v < `__kw_elem`) AS r", True),
    ("RETURN any(v IN l WHERE v = `__kw_elem`) AS r", False),
    ("RETURN [v IN l | [w IN l | v + w + `__kw_elem_1`]] AS r", [[8, 9], [9, 10]]),
]


@pytest.mark.parametrize("tail, expected", CASES)
def test_loops_read_the_outer_variable(tail, expected):
    assert kw.KnotWright().execute(ROW + tail).column("r").to_pylist() == [expected]
