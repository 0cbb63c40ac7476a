"""A temporal component given as a text answers alike written out and passed as a parameter: a
text that spells an integer is that integer, any other text is an absent component (a duration
ignores texts altogether), never a failed conversion. A constructor's whole argument answers
alike written, passed, held by a variable or unwound; what it cannot read is refused by kind."""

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


# A constructor's argument answers alike written into the query, passed as a parameter, held by
# a variable and unwound from values of mixed kinds; a map with no component the constructor
# knows and a value of a kind it cannot read are refused in the same words each way.
OTHER_ROW = {  # a text the constructor reads, so the unwound column holds values of mixed kinds
    "date": "'2021-02-03'", "time": "'12:00'", "localtime": "'12:00'",
    "datetime": "'2021-02-03T12:00Z'", "localdatetime": "'2021-02-03T12:00'",
    "duration": "'P1D'",
}
ARGUMENTS = [
    # (constructor, the argument as written, as a parameter, the answer or the refusal)
    ("date", "{year: 2020, month: 3, day: 4}", {"year": 2020, "month": 3, "day": 4}, "2020-03-04"),
    ("date", "{year: 2020, week: 2}", {"year": 2020, "week": 2}, "2020-01-06"),
    ("date", "{year: 2020, Month: 2}", {"year": 2020, "Month": 2}, "2020-01-01"),
    ("date", "{date: date('2015-07-21'), day: 3}", {"date": "2015-07-21", "day": 3},
     "2015-07-03"),
    ("date", "{year: 2021, month: 2, day: 30}", {"year": 2021, "month": 2, "day": 30}, None),
    ("date", "{a: 5}", {"a": 5},
     "invalid argument type: date() cannot be called with (Map): unknown component `a`"),
    ("date", "[1]", [1], "invalid argument type: date() cannot be called with (List<Integer>)"),
    ("date", "1", 1, "invalid argument type: date() cannot be called with (Integer)"),
    ("time", "{hour: 12, timezone: '+01:00'}", {"hour": 12, "timezone": "+01:00"}, "12:00+01:00"),
    ("time", "{foo: 1}", {"foo": 1},
     "invalid argument type: time() cannot be called with (Map): unknown component `foo`"),
    ("time", "1.5", 1.5, "invalid argument type: time() cannot be called with (Float)"),
    ("localtime", "{hour: 3, minute: 4}", {"hour": 3, "minute": 4}, "03:04"),
    ("localtime", "true", True,
     "invalid argument type: localtime() cannot be called with (Boolean)"),
    ("datetime", "{year: 2020, hour: 3, timezone: '+02:00'}",
     {"year": 2020, "hour": 3, "timezone": "+02:00"}, "2020-01-01T03:00+02:00"),
    ("datetime", "{foo: 1}", {"foo": 1},
     "invalid argument type: datetime() cannot be called with (Map): unknown component `foo`"),
    ("localdatetime", "{year: 2020, hour: 3}", {"year": 2020, "hour": 3}, "2020-01-01T03:00"),
    ("localdatetime", "{a: 1, b: 2}", {"a": 1, "b": 2},
     "invalid argument type: localdatetime() cannot be called with (Map): unknown component `a`"),
    ("duration", "{days: 2, hours: 1.5}", {"days": 2, "hours": 1.5}, "P2DT1H30M"),
    ("duration", "{weeks_typo: 1}", {"weeks_typo": 1},
     "invalid argument type: duration() cannot be called with (Map): unknown component "
     "`weeks_typo`"),
]
FORMS = {
    "written": lambda f, a: (f"RETURN toString({f}({a})) AS t", {}),
    "parameter": lambda f, a: (f"RETURN toString({f}($a)) AS t", None),
    "variable": lambda f, a: (f"WITH {a} AS a RETURN toString({f}(a)) AS t", {}),
    "unwound": lambda f, a: (f"UNWIND [{a}, {OTHER_ROW[f]}] AS a RETURN toString({f}(a)) AS t",
                             {}),
}


@pytest.mark.parametrize("form", sorted(FORMS))
@pytest.mark.parametrize("function, written, passed, expected", ARGUMENTS)
def test_a_constructor_argument_answers_alike_in_every_form(form, function, written, passed,
                                                            expected):
    statement, parameters = FORMS[form](function, written)
    engine = kw.KnotWright()

    def run():
        return engine.execute(statement, {"a": passed} if parameters is None else parameters)

    if expected is not None and expected.startswith("invalid argument type"):
        refusal = kw.ExecutionError if form == "unwound" else kw.PlanError
        with pytest.raises(refusal) as refused:
            run()
        assert str(refused.value) == expected
    else:
        assert run().column("t").to_pylist()[0] == expected


COLUMNS_OF_MAPS = [
    # (statement over a column of maps with different keys, the answers or the refusal)
    ("UNWIND [{date: date('2015-07-21'), day: 3}, {year: 2020}] AS m RETURN toString(date(m)) AS t",
     ["2015-07-03", "2020-01-01"]),
    ("UNWIND [{year: 2020, week: 2}, {year: 2020, week: 2, dayOfWeek: 3}] AS m "
     "RETURN toString(date(m)) AS t", ["2020-01-06", "2020-01-08"]),
    ("UNWIND [{hour: 1}, {time: localtime('05:06'), minute: 7}] AS m "
     "RETURN toString(localtime(m)) AS t", ["01:00", "05:07"]),
    ("UNWIND [{days: 1}, {hours: 2}] AS m RETURN toString(duration(m)) AS t", ["P1D", "PT2H"]),
    ("OPTIONAL MATCH (n) WITH CASE WHEN n IS NULL THEN null ELSE {year: 1} END AS m "
     "RETURN toString(datetime(m)) AS t", [None]),
    ("UNWIND [{year: 2020}, {a: 1}] AS m RETURN date(m) AS t",
     "invalid argument type: date() cannot be called with (Map): unknown component `a`"),
]


@pytest.mark.parametrize("statement, expected", COLUMNS_OF_MAPS)
def test_each_map_of_a_column_is_read_with_its_own_keys(statement, expected):
    engine = kw.KnotWright()
    if isinstance(expected, str):
        with pytest.raises(kw.ExecutionError) as refused:
            engine.execute(statement)
        assert str(refused.value) == expected
    else:
        assert engine.execute(statement).column("t").to_pylist() == expected
