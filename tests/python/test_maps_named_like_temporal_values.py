"""A user's map is a map whatever its keys: one keyed like the parts of a date, a local date-time
or a duration is never equal to such a value, never grouped with it and never made one by a list,
a CASE or a parameter."""

import pytest

import knotwright as kw

DATE_LIKE = {"epoch_day": 1}  # the parts of date('1970-01-02')

CASES = [
    # (statement, parameters, the answers of `v`)
    ("RETURN {epoch_day: 1} = date('1970-01-02') AS v", {}, [False]),
    ("RETURN {epoch_day: 1} <> date('1970-01-02') AS v", {}, [True]),
    ("RETURN [{epoch_day: 1}] = [date('1970-01-02')] AS v", {}, [False]),
    ("RETURN {a: {epoch_day: 1}} = {a: date('1970-01-02')} AS v", {}, [False]),
    ("RETURN {months: 0, days: 1, seconds: 0, nanos: 0} = duration('P1D') AS v", {}, [False]),
    ("RETURN {date: 1, time: localtime('00:00')} = localdatetime('1970-01-02T00:00') AS v", {},
     [False]),
    ("WITH {epoch_day: 1} AS m RETURN m IN [date('1970-01-02')] AS v", {}, [False]),
    ("WITH $m AS m RETURN m = date('1970-01-02') AS v", {"m": DATE_LIKE}, [False]),
    ("MATCH (n:N) WHERE n.d = $m RETURN count(*) AS v", {"m": DATE_LIKE}, [0]),
    ("MATCH (n:N) RETURN n.d = {epoch_day: 1} AS v", {}, [False]),
    ("UNWIND [{epoch_day: 1}, date('1970-01-02')] AS x RETURN count(DISTINCT x) AS v", {}, [2]),
    ("UNWIND [date('1970-01-02'), {epoch_day: 1}] AS x RETURN x = date('1970-01-02') AS v", {},
     [True, False]),
    ("UNWIND [{epoch_day: 1}, date('1970-01-02')] AS x RETURN x = {epoch_day: 1} AS v", {},
     [True, False]),
    ("RETURN [x IN [date('1970-01-02'), {epoch_day: 1}] | x = date('1970-01-02')] AS v", {},
     [[True, False]]),
    ("RETURN (CASE WHEN true THEN {epoch_day: 1} ELSE date('1970-01-02') END) = "
     "date('1970-01-02') AS v", {}, [False]),
    ("RETURN coalesce(null, date('1970-01-02'), {epoch_day: 1}) = date('1970-01-02') AS v", {},
     [True]),
]


@pytest.fixture(scope="module")
def db():
    db = kw.KnotWright()
    db.execute("CREATE (:N {d: date('1970-01-02')})")
    return db


@pytest.mark.parametrize("statement, parameters, expected", CASES)
def test_a_map_keyed_like_a_temporal_value_is_a_map(db, statement, parameters, expected):
    assert [row["v"] for row in db.execute(statement, parameters).to_pylist()] == expected
