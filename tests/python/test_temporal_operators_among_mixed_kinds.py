"""A temporal value held among values of other kinds (an unwound list of a date and a text, a
property that is a date on some nodes and a text on others, a CASE of a date and a map) answers
each operator as the same value in a plain typed column does; a row of another kind is refused as
the typed operator refuses it, naming the operator and the kinds as a query knows them. Arithmetic
past the 64-bit fields is an error, never a wrapped, saturated or missing value."""

import datetime

import pytest

import knotwright as kw

# Where the value of mixed kinds comes from, `{v}` being the temporal value. The row of the other
# kind is left out before the expression runs; the column keeps its mixed kind all the same.
SOURCES = {
    "list": "UNWIND [{v}, 'a'] AS x WITH x LIMIT 1",
    "property": "MATCH (n:P) WHERE n.k = 1 WITH n.v AS x",
    "case": "UNWIND [1, 2] AS i WITH CASE WHEN i = 1 THEN {v} ELSE {{a: 1}} END AS x LIMIT 1",
}

ANSWERS = [
    # (the temporal value, the expression over it)
    ("date('2020-01-31')", "x - duration({days: 1})"),
    ("date('2020-01-31')", "x + duration('P1M')"),
    ("date('2020-01-31')", "duration('PT36H') + x"),
    ("localtime('23:00')", "x + duration('PT2H')"),
    ("time('10:00+01:00')", "x - duration('PT11H')"),
    ("localdatetime('2020-01-31T23:00')", "x + duration('P1MT2H')"),
    ("datetime('2021-03-27T12:00[Europe/Paris]')", "x + duration('P1D')"),
    ("duration('P1M2DT3H')", "x - duration('PT4H')"),
    ("duration('P1M2DT3H')", "x * 2"),
    ("duration('P1M2DT3H')", "0.5 * x"),
    ("duration('P1M2DT3H')", "x / 2"),
    ("duration('P1M2DT3H')", "date('2020-01-31') + x"),
    ("date('2020-01-31')", "duration.between(x, date('2020-03-01'))"),
    ("datetime('2020-01-31T12:00+01:00')", "duration.inSeconds(date('2020-01-01'), x)"),
    ("date('2020-01-31')", "date.truncate('month', x)"),
    ("date('2020-01-31')", "x.hour"),
    ("datetime('2021-03-27T12:00[Europe/Paris]')", "localdatetime(x)"),
]

REFUSALS = [
    # (the statement up to the expression, the value the row holds, the expression, the message)
    ("UNWIND [date('2020-01-31'), 'a'] AS x WITH x SKIP 1", "'a'", "x - duration({days: 1})",
     "- cannot be applied to String and Duration"),
    ("MATCH (n:P) WHERE n.k = 2 WITH n.v AS x", "'a'", "x + duration('P1D')",
     "+ cannot be applied to String and Duration"),
    ("UNWIND [1, 2] AS i WITH CASE WHEN i = 1 THEN date('2020-01-31') ELSE {a: 1} END AS x SKIP 1",
     "{a: 1}", "duration('P1D') + x", "+ cannot be applied to Duration and Map"),
    ("UNWIND [date('2020-01-31'), {epoch_day: 1}] AS x WITH x SKIP 1", "{epoch_day: 1}",
     "x - duration('P1D')", "- cannot be applied to Map and Duration"),
    ("MATCH (n:P) WHERE n.k = 1 WITH n.v AS x", "date('2020-01-31')", "x + 1",
     "+ cannot be applied to Date and Integer"),
    ("MATCH (n:P) WHERE n.k = 1 WITH n.v AS x", "date('2020-01-31')", "x - date('2020-01-01')",
     "- cannot be applied to Date and Date"),
    ("MATCH (n:P) WHERE n.k = 1 WITH n.v AS x", "date('2020-01-31')", "-x",
     "unary minus requires a numeric operand, got Date"),
    ("MATCH (n:P) WHERE n.k = 3 WITH n.v AS x", "duration('P1D')", "1 / x",
     "/ cannot be applied to Integer and Duration"),
    ("MATCH (n:P) WHERE n.k = 3 WITH n.v AS x", "duration('P1D')", "x * 'a'",
     '* requires a numeric operand beside a duration, got String'),
    ("MATCH (n:P) WHERE n.k = 3 WITH n.v AS x", "duration('P1D')", "x % 2",
     "% requires numeric operands, got Duration and Integer"),
]

MIXED_GRAPH = ("CREATE (:P {k: 1, v: date('2020-01-31')}), (:P {k: 2, v: 'a'}), "
               "(:P {k: 3, v: duration('P1D')})")

OVERFLOW = (kw.ExecutionError, "duration arithmetic overflowed i64")
DAY_MAX = "duration({days: 9223372036854775807})"
SECONDS_MIN = "duration({seconds: -9223372036854775808})"

EXTREMES = [
    # (the expression, its value or (the error's class, its message))
    (f"date('2020-01-01') + {DAY_MAX}", OVERFLOW),
    ("date('2020-01-01') + duration({months: 9223372036854775807})", OVERFLOW),
    (f"localdatetime('2020-01-01T00:00') + {DAY_MAX}", OVERFLOW),
    (f"datetime('2020-01-01T00:00Z') + {DAY_MAX}", OVERFLOW),
    (f"datetime('2020-01-01T00:00[Europe/Paris]') + {DAY_MAX}", OVERFLOW),
    ("datetime('2020-01-01T00:00[Europe/Paris]') + duration({years: 300000})",
     (kw.ExecutionError,
      "duration arithmetic moved a date-time in zone Europe/Paris outside years -262143 to 262142")),
    (f"{DAY_MAX} * 2", OVERFLOW),
    (f"{DAY_MAX} / 0.5", OVERFLOW),
    ("duration({seconds: 10000000000}) * 3",
     {"months": 0, "days": 0, "seconds": 30000000000, "nanos": 0}),
    ("duration({seconds: 10000000000}) * 2.5",
     {"months": 0, "days": 0, "seconds": 25000000000, "nanos": 0}),
    ("duration({days: 1}) * (0.0 / 0.0)",
     (kw.ExecutionError, "* requires a finite number beside a duration, got NaN")),
    # Subtracting the least seconds adds 2^63 of them: 106751991167300 whole days, and
    # 2^63 mod 86400 = 55808 seconds past noon.
    (f"date('2020-01-01') - {SECONDS_MIN}", {"epoch_day": 18262 + 106751991167300}),
    (f"localtime('12:00') - {SECONDS_MIN}", datetime.time(3, 30, 8)),
    ("localtime('12:00') - localtime('11:00')",
     (kw.PlanError, "unsupported expression: - cannot be applied to LocalTime and LocalTime")),
    ("date('2020-01-02') - date('2020-01-01')",
     (kw.PlanError, "unsupported expression: - cannot be applied to Date and Date")),
]


def typed_answer(value, expression):
    return kw.KnotWright().execute(f"WITH {value} AS x RETURN {expression} AS r").to_pylist()


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("value, expression", ANSWERS)
def test_a_temporal_value_among_other_kinds_answers_as_a_typed_one(source, value, expression):
    db = kw.KnotWright()
    db.execute(f"CREATE (:P {{k: 1, v: {value}}}), (:P {{k: 2, v: 'a'}})")
    statement = SOURCES[source].format(v=value) + f" RETURN {expression} AS r"
    assert db.execute(statement).to_pylist() == typed_answer(value, expression)


def kind_prefix_removed(message):
    for prefix in ("unsupported expression: ", "invalid argument type: "):
        message = message.removeprefix(prefix)
    return message


@pytest.mark.parametrize("statement, value, expression, message", REFUSALS)
def test_a_row_the_typed_operator_refuses_is_refused_naming_its_kinds(statement, value, expression,
                                                                      message):
    db = kw.KnotWright()
    db.execute(MIXED_GRAPH)
    with pytest.raises(kw.ExecutionError) as mixed:
        db.execute(f"{statement} RETURN {expression} AS r")
    assert str(mixed.value) == message
    with pytest.raises(kw.KnotWrightError) as typed:
        typed_answer(value, expression)
    assert message.startswith(kind_prefix_removed(str(typed.value)))


@pytest.mark.parametrize("expression, expected", EXTREMES)
def test_temporal_arithmetic_at_the_extremes_answers_exactly_or_refuses(expression, expected):
    db = kw.KnotWright()
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as refused:
            db.execute(f"RETURN {expression} AS r")
        assert str(refused.value) == expected[1]
    else:
        assert db.execute(f"RETURN {expression} AS r").to_pylist() == [{"r": expected}]
