"""A list built of expressions and nulls is a list of the expressions' kind with missing items,
as the same list written out with constants is, not a list of values of mixed kinds."""

import pytest

import knotwright as kw

CASES = [
    # (statement, parameters, the answer, the column's type as the same list of constants has it)
    ("UNWIND [1, 2] AS x RETURN [x, null] AS v", {}, [{"v": [1, None]}, {"v": [2, None]}],
     "list<item: int64>"),
    ("RETURN [1.0 / 0.0, 1.0, null] AS v", {}, [{"v": [float("inf"), 1.0, None]}],
     "list<item: double>"),
    ("RETURN [$a, $b] AS v", {"a": 1.5, "b": None}, [{"v": [1.5, None]}], "list<item: double>"),
    ("UNWIND [$a, $b, 'x'] AS v RETURN v", {"a": None, "b": "y"},
     [{"v": None}, {"v": "y"}, {"v": "x"}], "string"),
    # An empty list beside lists of one kind is a list of that kind, not a value of mixed kinds.
    ("RETURN [[], [1], null] AS v", {}, [{"v": [[], [1], None]}], "list<item: list<item: int64>>"),
    ("RETURN [[[]], [[1]]] AS v", {}, [{"v": [[[]], [[1]]]}],
     "list<item: list<item: list<item: int64>>>"),
    ("WITH [] AS e, [1] AS o RETURN [e, o] AS v", {}, [{"v": [[], [1]]}],
     "list<item: list<item: int64>>"),
    ("UNWIND [[], [1]] AS l RETURN l + 2 AS v", {}, [{"v": [2]}, {"v": [1, 2]}],
     "list<item: int64>"),
    ("WITH [1] AS a RETURN coalesce(null, a, []) + 2 AS v", {}, [{"v": [1, 2]}],
     "list<item: int64>"),
    ("RETURN CASE WHEN rand() < 2 THEN [] ELSE [1] END + 3 AS v", {}, [{"v": [3]}],
     "list<item: int64>"),
]


def test_a_list_grown_row_by_row_from_an_empty_one():
    db = kw.KnotWright()
    db.execute("CREATE (:C)")
    got = db.execute("UNWIND [1, 2, 3] AS i MATCH (n:C) SET n.l = coalesce(n.l, []) + i "
                     "RETURN n.l AS v").to_pylist()
    assert got == [{"v": [1]}, {"v": [1, 2]}, {"v": [1, 2, 3]}]


@pytest.mark.parametrize("statement, parameters, expected, column_type", CASES)
def test_null_items_take_the_kind_of_the_others(statement, parameters, expected, column_type):
    table = kw.KnotWright().execute(statement, parameters)
    assert table.to_pylist() == expected
    assert str(table.schema.field("v").type) == column_type
