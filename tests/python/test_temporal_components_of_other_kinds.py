"""A temporal component given as a text answers alike written out and passed as a parameter: a
text that spells an integer is that integer, any other text is an absent component (a duration
ignores texts altogether), never a failed conversion."""

import pytest

import knotwright as kw

CASES = [
    # (statement with {v} for the component, the component, the answer)
    ("RETURN toString(date({{year: {v}}})) AS t", "a", "1970-01-01"),
    ("RETURN toString(date({{year: {v}}})) AS t", "2020", "2020-01-01"),
    ("RETURN toString(date({{year: 2020, month: {v}}})) AS t", "x", "2020-01-01"),
    ("RETURN toString(localtime({{hour: 5, minute: {v}}})) AS t", "a", "05:00"),
    ("RETURN toString(localtime({{hour: {v}}})) AS t", "10", "10:00"),
    ("RETURN toString(time({{hour: {v}, minute: 5}})) AS t", "10", "10:05Z"),
    ("RETURN toString(time({{hour: {v}, timezone: '+01:00'}})) AS t", "a", "00:00+01:00"),
    ("RETURN toString(datetime({{year: 2020, hour: {v}}})) AS t", "a", "2020-01-01T00:00Z"),
    ("RETURN toString(localdatetime({{year: 2020, second: {v}}})) AS t", "b", "2020-01-01T00:00"),
    ("RETURN toString(date.truncate('year', date('2020-05-05'), {{month: {v}}})) AS t", "a",
     "2020-01-01"),
    ("RETURN toString(duration({{days: {v}, hours: 1}})) AS t", "a", "PT1H"),
    ("RETURN toString(duration({{days: {v}, hours: 1}})) AS t", "2", "PT1H"),
]


@pytest.mark.parametrize("form, value, expected", CASES)
def test_a_text_component_answers_as_its_literal(form, value, expected):
    engine = kw.KnotWright()
    written = engine.execute(form.format(v=repr(value))).column("t").to_pylist()
    passed = engine.execute(form.format(v="$v"), {"v": value}).column("t").to_pylist()
    assert (written, passed) == ([expected], [expected])


# A constructor given its argument as a value: each row is read as the same argument written into
# the statement would be, whether the value comes as a parameter, a variable or an unwound row.
# A value a parameter cannot carry (a temporal source) is given in the other forms only.
NO_PARAMETER = object()

WHOLE_VALUE_CASES = [
    # (constructor, [(argument written out, the same as a parameter)], the answers); the
    # arguments of a case are of one kind, so that they unwind as one column.
    ("date",
     [("{year: 2020, month: 3}", {"year": 2020, "month": 3}),
      ("{year: 2021, day: 5}", {"year": 2021, "day": 5}),
      ("{a: 5}", {"a": 5}),
      ("{year: 2020, week: 3}", {"year": 2020, "week": 3}),
      ("{year: 2021, week: 2, dayOfWeek: 3}", {"year": 2021, "week": 2, "dayOfWeek": 3}),
      ("null", None)],
     ["2020-03-01", "2021-01-05", "1970-01-01", "2020-01-13", "2021-01-13", None]),
    ("date", [("{year: 2020}", {"year": 2020}), ("{year: null}", {"year": None})],
     ["2020-01-01", "1970-01-01"]),
    ("date",
     [("{date: date('2020-02-02'), week: 3}", NO_PARAMETER),
      ("{year: 2000, week: 3}", {"year": 2000, "week": 3})],
     ["2020-01-19", "2000-01-17"]),
    ("date", [("{year: '2022', month: 'x'}", {"year": "2022", "month": "x"})], ["2022-01-01"]),
    ("date", [("'2024-01-01'", "2024-01-01"), ("null", None)], ["2024-01-01", None]),
    ("time",
     [("{hour: 10, timezone: '+01:00'}", {"hour": 10, "timezone": "+01:00"}),
      ("{minute: 5}", {"minute": 5}),
      ("{time: time('10:00+02:00'), minute: 7}", NO_PARAMETER),
      ("null", None)],
     ["10:00+01:00", "00:05Z", "10:07+02:00", None]),
    ("localtime",
     [("{time: localtime('10:00')}", NO_PARAMETER), ("{hour: 3}", {"hour": 3})],
     ["10:00", "03:00"]),
    ("localtime", [("{hour: 'x', minute: '5'}", {"hour": "x", "minute": "5"})], ["00:05"]),
    ("datetime",
     [("{year: 2020, timezone: '+01:00'}", {"year": 2020, "timezone": "+01:00"}),
      ("{year: 2021, hour: 5}", {"year": 2021, "hour": 5}),
      ("{date: date('2020-05-05'), hour: 3, timezone: 'Europe/Paris'}", NO_PARAMETER),
      ("{b: 1}", {"b": 1}),
      ("null", None)],
     ["2020-01-01T00:00+01:00", "2021-01-01T05:00Z", "2020-05-05T03:00+02:00[Europe/Paris]",
      "1970-01-01T00:00Z", None]),
    ("datetime", [("'2024-01-01T00:00Z'", "2024-01-01T00:00Z"), ("null", None)],
     ["2024-01-01T00:00Z", None]),
    ("localdatetime",
     [("{year: 2020, second: 7}", {"year": 2020, "second": 7}),
      ("{datetime: datetime('2020-05-05T10:00Z'), year: 2021}", NO_PARAMETER),
      ("{year: 2021, month: 2}", {"year": 2021, "month": 2}),
      ("null", None)],
     ["2020-01-01T00:00:07", "2021-05-05T10:00", "2021-02-01T00:00", None]),
    ("localdatetime", [("'2024-01-01T00:00'", "2024-01-01T00:00"), ("null", None)],
     ["2024-01-01T00:00", None]),
    ("duration",
     [("{days: 2}", {"days": 2}),
      ("{hours: 3, days: 1}", {"hours": 3, "days": 1}),
      ("{c: 1, hours: 1}", {"c": 1, "hours": 1}),
      ("null", None)],
     ["P2D", "P1DT3H", "PT1H", None]),
    ("duration", [("'P1D'", "P1D"), ("null", None)], ["P1D", None]),
]


def _answers(engine, statement, parameters=None):
    return engine.execute(statement, parameters or {}).column("t").to_pylist()


@pytest.mark.parametrize("function, arguments, expected", WHOLE_VALUE_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(WHOLE_VALUE_CASES)])
def test_a_value_given_whole_answers_as_written_out(function, arguments, expected):
    engine = kw.KnotWright()
    call = f"toString({function}(m)) AS t"
    written = [_answers(engine, f"RETURN toString({function}({text})) AS t")[0]
               for text, _ in arguments]
    held = [_answers(engine, f"WITH {text} AS m RETURN {call}")[0] for text, _ in arguments]
    passed = [_answers(engine, f"RETURN {call.replace('(m)', '($m)')}", {"m": value})[0]
              if value is not NO_PARAMETER else answer
              for (_, value), answer in zip(arguments, expected)]
    # One column over every row: the rows hold different keys, or a null, beside each other.
    items = ", ".join(text for text, _ in arguments)
    unwound = _answers(engine, f"UNWIND [{items}] AS m RETURN {call}")
    assert written == expected
    assert (held, passed, unwound) == (expected, expected, expected)


STORED_TEXT_CASES = [
    # (constructor, the stored text, its answer)
    ("date", "2024-01-01", "2024-01-01"),
    ("datetime", "2024-01-01T00:00Z", "2024-01-01T00:00Z"),
    ("localdatetime", "2024-01-01T00:00", "2024-01-01T00:00"),
    ("duration", "P1D", "P1D"),
]


@pytest.mark.parametrize("function, text, expected", STORED_TEXT_CASES)
def test_a_stored_property_a_node_lacks_makes_no_value(function, text, expected):
    engine = kw.KnotWright()
    engine.execute("CREATE (:P {s: $s, at: 0}), (:P {at: 1})", {"s": text})
    statement = f"MATCH (p:P) RETURN toString({function}(p.s)) AS t ORDER BY p.at"
    assert _answers(engine, statement) == [expected, None]
