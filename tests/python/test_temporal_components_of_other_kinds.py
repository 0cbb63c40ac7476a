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
