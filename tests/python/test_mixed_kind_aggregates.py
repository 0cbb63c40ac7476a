"""Sums, averages and percentiles over a property that holds texts on other labels, or integers
beside floats: a scan answers over the values it meets, and an aggregate refuses only a value it
meets that is no number."""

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
    # Integers beside floats are numbers; the discrete percentile answers the value it picks, of
    # its own kind.
    ("MATCH (n:F) RETURN percentileDisc(n.a, 0.5) AS d, percentileCont(n.a, 0.5) AS c",
     [{"d": 1.5, "c": 1.75}]),
    ("MATCH (n) WHERE n:L OR n:F RETURN percentileDisc(n.a, 0.5) AS d, "
     "percentileDisc(n.a, 0.3) AS e, percentileCont(n.a, 0.25) AS c",
     [{"d": 2, "e": 1.5, "c": 1.5}]),
    ("MATCH (n) WHERE n:L OR n:F RETURN labels(n)[0] AS l, percentileDisc(n.a, 0) AS d ORDER BY l",
     [{"l": "F", "d": 1.5}, {"l": "L", "d": 1}]),
    ("MATCH (n) RETURN percentileDisc(n.a, 0.5) AS x",
     "ExecutionError: percentile value expression must be numeric, got Utf8"),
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


MIXED_NUMBERS = [[1, 2.5, 3], [1, 2, 3.5], [3.5, None, 1, 2], [2.5], [-1, -0.5, 7, 0]]


@pytest.mark.parametrize("values", MIXED_NUMBERS, ids=repr)
@pytest.mark.parametrize("fraction", [0, 0.25, 0.5, 0.9, 1])
def test_percentiles_over_integers_and_floats_answer_alike_written_passed_and_as_one_kind(
        values, fraction):
    engine = kw.KnotWright()
    written = engine.execute(
        f"UNWIND {values!r} AS x RETURN percentileDisc(x, {fraction}) AS d, "
        f"percentileCont(x, {fraction}) AS c".replace("None", "null")).to_pylist()
    passed = engine.execute("UNWIND $xs AS x RETURN percentileDisc(x, $p) AS d, "
                            "percentileCont(x, $p) AS c", {"xs": values, "p": fraction}).to_pylist()
    # The same numbers all as floats: the percentile picks the same place.
    floats = engine.execute("UNWIND $xs AS x RETURN percentileDisc(x, $p) AS d, "
                            "percentileCont(x, $p) AS c",
                            {"xs": [None if v is None else float(v) for v in values],
                             "p": fraction}).to_pylist()
    assert written == passed
    assert written[0]["c"] == floats[0]["c"]
    assert written[0]["d"] == floats[0]["d"]
    assert any(type(v) is type(written[0]["d"]) and v == written[0]["d"] for v in values)
