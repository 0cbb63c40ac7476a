"""round(x, digits[, mode]) rounds the decimal a number prints as, in each of its modes, as
Python's decimal module rounds that same text."""

import decimal

import pytest

import knotwright

MODES = {
    "UP": decimal.ROUND_UP,
    "DOWN": decimal.ROUND_DOWN,
    "CEILING": decimal.ROUND_CEILING,
    "FLOOR": decimal.ROUND_FLOOR,
    "HALF_UP": decimal.ROUND_HALF_UP,
    "HALF_DOWN": decimal.ROUND_HALF_DOWN,
    "HALF_EVEN": decimal.ROUND_HALF_EVEN,
}

# Halves at every kept position and of both signs, values whose nearest binary fraction lies
# on the other side of the half (2.675, 9.075, 1.005), carries through nines, and values far
# from the kept position on both sides.
VALUES = [2.5, -2.5, 3.5, -3.5, 0.5, -0.5, 0.125, -0.125, 0.375, 2.675, -2.675, 9.075, 1.005,
          51.55, -18.95, 0.285, 9.995, -9.995, 99.95, 999.5, 15.0, 25.0, -25.0, 1234.5678,
          1e-7, -1e-7, 123456789.125, 4503599627370497.0, 1.7976931348623157e308, 3.0, -7.0]


def expected(x, digits, mode):
    with decimal.localcontext() as ctx:
        ctx.prec = 1000
        exponent = decimal.Decimal(1).scaleb(-digits)
        return float(decimal.Decimal(repr(x)).quantize(exponent, rounding=MODES[mode]))


@pytest.fixture(scope="module")
def kw():
    engine = knotwright.KnotWright()
    yield engine
    engine.close()


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("digits", [0, 1, 2, -1, -2])
def test_each_mode_rounds_as_the_decimal_module(kw, mode, digits):
    got = kw.execute("UNWIND $xs AS x RETURN round(x, $digits, $mode) AS r",
                     {"xs": VALUES, "digits": digits, "mode": mode}).column("r").to_pylist()
    want = [expected(x, digits, mode) for x in VALUES]
    assert [(x, g) for x, g in zip(VALUES, got)] == [(x, w) for x, w in zip(VALUES, want)]


@pytest.mark.parametrize("query,answer", [
    # Without a mode, halves go away from zero, and the decimal written decides: 2.675 lies
    # just below its binary neighbour's half, which is no matter to whoever wrote it.
    ("RETURN round(2.675, 2) AS r", 2.68),
    ("RETURN round(9.075, 2) AS r", 9.08),
    ("RETURN round(-2.5) AS r", -3.0),
    ("RETURN round(25, -1) AS r", 30.0),
    ("RETURN round(2.5, 0, 'half_even') AS r", 2.0),
    ("RETURN round(5e-324, -1) AS r", 0.0),
    ("RETURN round(1.5, 400, 'UP') AS r", 1.5),
    ("RETURN round(2.5, 0, null) AS r", None),
    ("RETURN round(2.5, null, 'UP') AS r", None),
    # A null mode out of a list of mixed kinds.
    ("UNWIND [[null, 2.5]] AS p RETURN round(p[1], 0, p[0]) AS r", None),
    # Digits as a float: whole ones count, ones past any double's digits move nothing however
    # far out, and not-a-number counts no places.
    ("RETURN round(1.55, 1.0) AS r", 1.6),
    ("RETURN round(1.5, 1e30) AS r", 1.5),
    ("RETURN round(1.25, -1e30, 'DOWN') AS r", 0.0),
    ("RETURN round(1.5, 0.0 / 0.0) AS r", None),
])
def test_round_answers(kw, query, answer):
    assert kw.execute(query).column("r").to_pylist() == [answer]


def test_a_mode_per_row_rounds_each_row_in_its_own(kw):
    rows = kw.execute("UNWIND [['UP', 1.21], ['DOWN', 1.29], [null, 1.5]] AS p "
                      "RETURN round(p[1], 1, p[0]) AS r").column("r").to_pylist()
    assert rows == [1.3, 1.2, None]


@pytest.mark.parametrize("query,error,message", [
    ("RETURN round(2.5, 0, 'NEAREST') AS r", knotwright.ExecutionError,
     "round() mode must be one of UP, DOWN, CEILING, FLOOR, HALF_UP, HALF_DOWN, HALF_EVEN, "
     "got 'NEAREST'"),
    ("RETURN round(2.5, 0, true) AS r", knotwright.PlanError,
     "round() cannot be called with (Float, Integer, Boolean)"),
    ("RETURN round('2.5', 0, 'UP') AS r", knotwright.PlanError,
     "round() requires a number, got String"),
])
def test_what_is_no_mode_is_refused_in_the_words_of_the_query(kw, query, error, message):
    with pytest.raises(error) as raised:
        kw.execute(query)
    assert message in str(raised.value)
