"""A value read from a column of mixed kinds (an unwound list of a list and a text, or a property
that holds a list on some nodes and a text on others) answers every operator and list function as
the same value written out or passed as a parameter does."""

import pytest

import knotwright as kw


@pytest.fixture(scope="module")
def engine():
    return kw.KnotWright()


def answer(engine, statement, parameters=None):
    return engine.execute(statement, parameters or {}).to_pylist()[0]["v"]


def roads(engine, expression, literal, value):
    """The answers of `expression` over x given as a literal, a parameter, an item of a list of
    mixed kinds (written out or passed; beside scalars alone too when x is no list) and a
    property stored beside values of other kinds."""
    tail = f" RETURN {expression} AS v"
    answers = {
        "literal": answer(engine, f"WITH {literal} AS x" + tail),
        "mixed": answer(engine, f"UNWIND [{literal}, 'pad', [0]] AS x WITH x LIMIT 1" + tail),
    }
    if value is UNPASSED:
        return answers
    answers["parameter"] = answer(engine, "WITH $x AS x" + tail, {"x": value})
    answers["mixed parameter"] = answer(
        engine, "UNWIND [$x, 'pad', [0]] AS x WITH x LIMIT 1" + tail, {"x": value})
    if not isinstance(value, list):
        # Beside scalars alone, a column that holds no list or map.
        answers["mixed scalars"] = answer(
            engine, f"UNWIND [{literal}, 'pad', 1] AS x WITH x LIMIT 1" + tail)
    # Stored on one node beside a text or a list on the others; null is a missing property.
    engine.execute("MATCH (s:Stored) DELETE s")
    written = "" if value is None else "p: $x, "
    engine.execute(f"CREATE (:Stored {{{written}k: 0}}), (:Stored {{p: 'pad', k: 1}}), "
                   "(:Stored {p: [0], k: 2})", {"x": value})
    answers["stored"] = answer(engine, "MATCH (s:Stored) WITH s.p AS x, s.k AS k WHERE k = 0" + tail)
    return answers


# A value no parameter can pass (a date), written out only.
UNPASSED = object()

LIST = ("[1, 2]", [1, 2])
DATED = ("[date('2020-01-01'), 1]", UNPASSED)
DAY = {"epoch_day": 18262}  # how a date reads back
NESTED = ("[[1], [2, 3]]", [[1], [2, 3]])
TEXT = ("'ab'", "ab")
NULL = ("null", None)
MAP = ("{a: 1}", {"a": 1})
INTEGER = ("3", 3)

CASES = [
    # (expression over x, x, the answer)
    ("x + 1", LIST, [1, 2, 1]),
    ("x + 'c'", LIST, [1, 2, "c"]),
    ("'c' + x", LIST, ["c", 1, 2]),
    ("x + x", LIST, [1, 2, 1, 2]),
    ("x + x", NESTED, [[1], [2, 3], [1], [2, 3]]),
    ("x + {b: 2}", LIST, [1, 2, {"b": 2}]),
    ("x + 1", DATED, [DAY, 1, 1]),
    ("reverse(x)", LIST, [2, 1]),
    ("reverse(x)", DATED, [1, DAY]),
    ("reverse(x)", NESTED, [[2, 3], [1]]),
    ("tail(x)", LIST, [2]),
    ("tail(x)", NULL, None),
    ("head(x)", NESTED, [1]),
    ("head(x)", NULL, None),
    ("last(x)", LIST, 2),
    ("last(x)", NULL, None),
    ("x[0..1]", NESTED, [[1]]),
    ("x[1..]", LIST, [2]),
    ("x[..-1]", LIST, [1]),
    ("x[0..1]", NULL, None),
    ("x[0]", NULL, None),
    ("x[0]", LIST, 1),
    ("x[-1]", NESTED, [2, 3]),
    ("x[5]", LIST, None),
    ("x % -1", ("-9223372036854775807 - 1", -(2 ** 63)), 0),
]


@pytest.mark.parametrize("expression, x, expected", CASES)
def test_mixed_value_answers_as_typed(engine, expression, x, expected):
    answers = roads(engine, expression, *x)
    assert answers == {road: expected for road in answers}


REFUSALS = [
    # (expression over x, x of a kind the expression does not take, what the refusal names)
    ("1 IN x", TEXT, "IN requires a list or null"),
    ("1 IN x", MAP, "IN requires a list or null"),
    ("1 IN x", INTEGER, "IN requires a list or null"),
]


@pytest.mark.parametrize("expression, x, named", REFUSALS)
def test_mixed_value_of_another_kind_is_refused(engine, expression, x, named):
    literal, _ = x
    with pytest.raises(kw.KnotWrightError) as refused:
        answer(engine, f"UNWIND [{literal}, 'pad', [0]] AS x WITH x LIMIT 1 RETURN {expression} AS v")
    assert named in str(refused.value)
