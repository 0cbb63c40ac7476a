"""A variable may bear any name, one the engine uses for its own columns too: a list
comprehension or quantifier reads the variable's value, never its own element under that name,
and a WITH that carries the order of the rows before it keeps both the order and the variable."""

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


ORDERED = "UNWIND [1, 2, 3] AS x WITH x ORDER BY x DESC "

KEPT_ORDER = [
    ("WITH x, 1 AS `__kw_input_order_0` RETURN collect(x) AS c, collect(`__kw_input_order_0`) AS d",
     {"c": [3, 2, 1], "d": [1, 1, 1]}),
    ("WITH x, x * 10 AS `__kw_input_order_0`, 2 AS `__kw_input_order_0_` "
     "RETURN collect(`__kw_input_order_0`) AS c, collect(`__kw_input_order_0_`) AS d",
     {"c": [30, 20, 10], "d": [2, 2, 2]}),
    ("WITH x, 9 AS `__kw_input_order_0` WHERE x > 1 "
     "RETURN collect(x) AS c, collect(`__kw_input_order_0`) AS d", {"c": [3, 2], "d": [9, 9]}),
]


@pytest.mark.parametrize("tail, expected", KEPT_ORDER)
def test_a_with_keeps_the_order_and_the_variable(tail, expected):
    assert kw.KnotWright().execute(ORDERED + tail).to_pylist() == [expected]
