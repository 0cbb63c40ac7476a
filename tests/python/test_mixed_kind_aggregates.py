"""Sums and averages over a property that holds texts on other labels: a scan answers over the
values it meets, and an aggregate refuses only a value it meets that is no number."""

import pytest

import knotwright as kw

GRAPH = ("CREATE (:L {a: 1}), (:L {a: 2}), (:L {a: 2}), (:M {a: 'text'}), (:F {a: 1.5}), "
         "(:F {a: 2}), (:O {a: 9223372036854775807}), (:O {a: 1})")

CASES = [
    ("MATCH (n:L) RETURN sum(n.a) AS x", [{"x": 5}]),
    ("MATCH (n:L) RETURN avg(n.a) AS x", [{"x": 5 / 3}]),
    ("MATCH (n:L) RETURN sum(DISTINCT n.a) AS x", [{"x": 3}]),
    ("MATCH (n:L) RETURN avg(DISTINCT n.a) AS x", [{"x": 1.5}]),
    ("MATCH (n:F) RETURN sum(n.a) AS x", [{"x": 3.5}]),
    ("MATCH (n:F) RETURN avg(n.a) AS x", [{"x": 1.75}]),
    ("MATCH (n) WHERE n:L OR n:F RETURN labels(n)[0] AS l, sum(n.a) AS x ORDER BY l",
     [{"l": "F", "x": 3.5}, {"l": "L", "x": 5}]),
    ("MATCH (n:Z) RETURN sum(n.a) AS x, avg(n.a) AS y", [{"x": 0, "y": None}]),
    ("MATCH (n:L) WHERE n.a > 5 RETURN sum(n.a) AS x", [{"x": 0}]),
    ("MATCH (n:O) RETURN avg(n.a) AS x", [{"x": 2.0**63 / 2}]),
    ("MATCH (n:O) RETURN sum(n.a) AS x", "ExecutionError: integer overflow in sum"),
    ("MATCH (n) RETURN sum(n.a) AS x", "ExecutionError: sum() requires numbers, got String"),
    ("MATCH (n:M) RETURN avg(n.a) AS x", "ExecutionError: avg() requires numbers, got String"),
]


@pytest.fixture(scope="module")
def engine():
    engine = kw.KnotWright()
    engine.execute(GRAPH)
    return engine


@pytest.mark.parametrize("statement,expected", CASES, ids=[c[0] for c in CASES])
def test_an_aggregate_over_mixed_kinds_answers_over_the_values_it_meets(engine, statement,
                                                                        expected):
    try:
        got = engine.execute(statement).to_pylist()
    except kw.KnotWrightError as error:
        got = f"{type(error).__name__}: {error}"
    assert got == expected
