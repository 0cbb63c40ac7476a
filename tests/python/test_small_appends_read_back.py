"""Statements that each add a few rows to a label: every row reads back as written, in one
engine and after the project is opened again, also when a later statement brings a property
the earlier ones lacked, leaves one out, or changes a row stored before."""

import pytest

from knotwright import _knotwright_rs as native

ADD = "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name})"
READ = "MATCH (p:Person) RETURN p.id AS id, p.name AS name, p.age AS age ORDER BY id"


def batch(first, count):
    return (ADD, {"rows": [{"id": i, "name": f"p{i}"} for i in range(first, first + count)]})


# Each case: the statements in order, then what READ gives besides the plain rows of the batches.
CASES = [
    pytest.param([batch(0, 3), batch(3, 3), batch(6, 2), batch(8, 3)], {}, id="batches only"),
    pytest.param(
        [batch(0, 3), batch(3, 3),
         ("UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age})",
          {"rows": [{"id": 6, "name": "p6", "age": 40}]}),
         batch(7, 3)],
        {6: {"age": 40}}, id="a new property between batches"),
    pytest.param(
        [batch(0, 3), batch(3, 3), ("CREATE (:Person {id: 6})", {}), batch(7, 2)],
        {6: {"name": None}}, id="a property left out between batches"),
    pytest.param(
        [batch(0, 3), batch(3, 3), batch(6, 3),
         ("MATCH (p:Person) WHERE p.id IN [1, 7] SET p.name = 'set'", {}), batch(9, 2)],
        {1: {"name": "set"}, 7: {"name": "set"}}, id="stored rows changed between batches"),
]


def expected_rows(statements, changes):
    rows = {}
    for statement, params in statements:
        for row in params.get("rows", []):
            rows[row["id"]] = {"id": row["id"], "name": row.get("name"), "age": row.get("age")}
        if statement.startswith("CREATE"):
            rows[6] = {"id": 6, "name": None, "age": None}
    for key, change in changes.items():
        rows[key].update(change)
    return [rows[key] for key in sorted(rows)]


@pytest.mark.parametrize("statements,changes", CASES)
def test_rows_added_a_few_at_a_time_read_back_whole(tmp_path, statements, changes):
    engine = native.KnotWright(str(tmp_path))
    for statement, params in statements:
        engine.execute(statement, params=params)
    expected = expected_rows(statements, changes)
    assert engine.execute(READ).to_pylist() == expected
    del engine
    assert native.KnotWright(str(tmp_path)).execute(READ).to_pylist() == expected
