"""A temporal value held among values of other kinds (a property that is a date on some nodes and
a text on others, a list of a date and a map) answers its parts as it does when read alone."""

import pytest

import knotwright as kw

CASES = [
    # (statement, the rows)
    ("MATCH (n:N) WHERE n.i = 1 RETURN n.d.year AS a, n.d.month AS b, n.d.day AS c",
     [(2020, 3, 4)]),
    ("MATCH (n:N) WHERE n.i = 4 RETURN n.d.timezone AS a, n.d.hour AS b, n.d.epochSeconds AS c",
     [("+02:00", 7, 1620277689)]),
    ("MATCH (n:N) WHERE n.i = 5 RETURN n.d.months AS a, n.d.years AS b, n.d.days AS c",
     [(14, 1, 0)]),
    ("MATCH (n:N) WHERE n.i = 6 RETURN n.d.hour AS a, n.d.minute AS b, n.d.second AS c",
     [(10, 11, 0)]),
    ("MATCH (n:N) WHERE n.i IN [1, 4, 5] RETURN n.d.year AS a, n.d.months AS b, n.i AS c "
     "ORDER BY c", [(2020, None, 1), (2021, None, 4), (None, 14, 5)]),
    ("UNWIND [date('1970-01-02'), {a: 1}] AS x RETURN x.year AS a, x.a AS b, 0 AS c",
     [(1970, None, 0), (None, 1, 0)]),
    ("UNWIND [date('1970-01-02'), {year: 7}, {epoch_day: 1}] AS x "
     "RETURN x.year AS a, 0 AS b, 0 AS c", [(1970, 0, 0), (7, 0, 0), (None, 0, 0)]),
    ("RETURN [x IN [date('1970-01-02'), datetime('2000-01-01T00:00Z')] | x.year] AS a, "
     "0 AS b, 0 AS c", [([1970, 2000], 0, 0)]),
    ("RETURN (CASE WHEN false THEN {epoch_day: 1} ELSE date('1970-01-02') END).year AS a, "
     "0 AS b, 0 AS c", [(1970, 0, 0)]),
]


@pytest.fixture(scope="module")
def db():
    db = kw.KnotWright()
    db.execute(
        "CREATE (:N {d: date('2020-03-04'), i: 1}), (:N {d: 'x', i: 2}), (:N {d: 5, i: 3}), "
        "(:N {d: datetime('2021-05-06T07:08:09+02:00'), i: 4}), (:N {d: duration('P1Y2M'), i: 5}), "
        "(:N {d: localtime('10:11'), i: 6})")
    return db


@pytest.mark.parametrize("statement, rows", CASES)
def test_a_temporal_value_among_other_kinds_answers_its_parts(db, statement, rows):
    got = db.execute(statement).to_pylist()
    assert [(r["a"], r["b"], r["c"]) for r in got] == rows
