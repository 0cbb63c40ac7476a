"""A duration built from components at the ends of the 64-bit range is exact, or refused as an
overflow; never a part lost, wrapped or held at the limit. Written out or passed as parameters,
the components answer alike."""

import pytest

import knotwright as kw

MAX, MIN = 2**63 - 1, -(2**63)
OVERFLOW = "duration arithmetic overflowed i64"


def duration(months=0, days=0, seconds=0, nanos=0):
    return {"months": months, "days": days, "seconds": seconds, "nanos": nanos}


CASES = [
    # (components, the duration, or None for the overflow refusal)
    ({"seconds": MAX, "nanoseconds": 999_999_999}, duration(seconds=MAX, nanos=999_999_999)),
    ({"seconds": MIN, "nanoseconds": 1}, duration(seconds=MIN, nanos=1)),
    ({"nanoseconds": MAX}, duration(seconds=9_223_372_036, nanos=854_775_807)),
    ({"microseconds": MAX}, duration(seconds=9_223_372_036_854, nanos=775_807_000)),
    ({"milliseconds": MAX}, duration(seconds=9_223_372_036_854_775, nanos=807_000_000)),
    ({"months": MAX, "days": MIN}, duration(months=MAX, days=MIN)),
    ({"days": 1.5}, duration(days=1, seconds=43_200)),
    ({"months": 1.5}, duration(months=1, days=15, seconds=18_873)),
    ({"seconds": MIN, "nanoseconds": -1}, None),
    ({"seconds": MAX, "milliseconds": 1000}, None),
    ({"months": MAX, "years": 1}, None),
    ({"years": MAX}, None),
    ({"weeks": MAX}, None),
    ({"hours": MAX}, None),
    ({"seconds": 1e300}, None),
    ({"days": -1e300}, None),
]


def statements(components):
    literal = ", ".join(f"{key}: {value!r}" for key, value in components.items())
    passed = ", ".join(f"{key}: ${key}" for key in components)
    return [(f"RETURN duration({{{literal}}}) AS d", {}),
            (f"RETURN duration({{{passed}}}) AS d", components)]


def answers_or_overflows(statement, parameters, expected):
    # `expected` None: the statement is refused as overflowing.
    engine = kw.KnotWright()
    if expected is None:
        with pytest.raises(kw.KnotWrightError, match=OVERFLOW):
            engine.execute(statement, parameters)
    else:
        assert engine.execute(statement, parameters).to_pylist() == [{"d": expected}], statement


@pytest.mark.parametrize("components, expected", CASES, ids=[repr(c) for c, _ in CASES])
def test_a_duration_map_at_the_limits_is_exact_or_refused(components, expected):
    for statement, parameters in statements(components):
        answers_or_overflows(statement, parameters, expected)


@pytest.mark.parametrize("text, expected", [
    ("PT9223372036854775807.999999999S", duration(seconds=MAX, nanos=999_999_999)),
    ("P9223372036854775807M", duration(months=MAX)),
    ("PT9223372036854775808S", None),
    ("P99999999999999999999M", None),
])
def test_a_duration_text_at_the_limits_is_exact_or_refused(text, expected):
    for statement, parameters in [(f"RETURN duration('{text}') AS d", {}),
                                  ("RETURN duration($t) AS d", {"t": text})]:
        answers_or_overflows(statement, parameters, expected)


FAR = "date('1970-01-01') {} duration({{days: 9000000000000000000}})"


@pytest.mark.parametrize("function", ["inSeconds", "inDays"])
def test_the_span_between_far_apart_dates_is_refused_not_wrapped(function):
    statement = f"RETURN duration.{function}({FAR.format('-')}, {FAR.format('+')}) AS d"
    with pytest.raises(kw.KnotWrightError, match=OVERFLOW):
        kw.KnotWright().execute(statement)


TOP = "duration({seconds: 9223372036854775807, nanoseconds: 999999999})"

SCALED = [
    # (duration, operator, factor, the duration, or None for the overflow refusal)
    (TOP, "*", 1.0, duration(seconds=MAX, nanos=999_999_999)),
    (TOP, "/", 1.0, duration(seconds=MAX, nanos=999_999_999)),
    (TOP, "*", -1.0, duration(seconds=MIN, nanos=1)),
    (TOP, "*", 0.5, duration(seconds=4_611_686_018_427_387_903, nanos=999_999_999)),
    ("duration({seconds: -9223372036854775808})", "*", 1.0, duration(seconds=MIN)),
    ("duration({months: 9223372036854775807, days: -9223372036854775808})", "*", 1.0,
     duration(months=MAX, days=MIN)),
    ("duration('P1M')", "*", 0.5, duration(days=15, seconds=18_873)),
    ("duration('PT1S')", "/", 3.0, duration(nanos=333_333_333)),
    ("duration('PT1S')", "*", 1e-300, duration()),
    (TOP, "*", 1.5, None),
    ("duration('P1D')", "/", 1e-300, None),
    # Small parts scale in double precision: a decimal factor as its decimal does.
    ("duration('PT10S')", "*", 0.3, duration(seconds=3)),
    ("duration('P1D')", "*", 0.6, duration(seconds=51_840)),
    ("duration('P3M')", "*", 1.0 / 3, duration(months=1)),
    ("duration('PT1H')", "*", 0.3, duration(seconds=1_080)),
    ("duration('PT10S')", "/", 10.0 / 3, duration(seconds=3)),
    ("duration('P1D')", "/", 5.0 / 3, duration(seconds=51_840)),
    ("duration('P3M')", "/", 3.0, duration(months=1)),
    ("duration('PT1H')", "/", 10.0 / 3, duration(seconds=1_080)),
]


@pytest.mark.parametrize("value, op, factor, expected", SCALED,
                         ids=[f"{v[:24]}{o}{f!r}" for v, o, f, _ in SCALED])
def test_a_duration_scaled_by_a_float_keeps_small_and_large_parts(value, op, factor, expected):
    # Written out, passed as a parameter, and beside a value of another kind.
    for statement, parameters in [(f"RETURN {value} {op} {factor!r} AS d", {}),
                                  (f"RETURN {value} {op} $f AS d", {"f": factor}),
                                  (f"UNWIND [$f, 'pad'] AS f WITH f LIMIT 1 RETURN {value} {op} f AS d",
                                   {"f": factor})]:
        answers_or_overflows(statement, parameters, expected)
