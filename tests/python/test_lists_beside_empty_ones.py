"""Two lists that differ only where one holds nothing (a null, an empty list, also under a map's
key) are lists of one item type, whether they are written out, passed as parameters or read from
columns: the same statement answers values of one type in each form."""

import pytest

import knotwright as kw

# (the two lists written out, the same two as Python values)
PAIRS = [
    ("[{a: null}]", "[{a: 1}]", [{"a": None}], [{"a": 1}]),
    ("[{a: 1}]", "[{a: null}]", [{"a": 1}], [{"a": None}]),
    ("[{a: null}]", "[{a: 'x'}]", [{"a": None}], [{"a": "x"}]),
    ("[{a: [null]}]", "[{a: [1]}]", [{"a": [None]}], [{"a": [1]}]),
    ("[{a: []}]", "[{a: [1]}]", [{"a": []}], [{"a": [1]}]),
    ("[{a: {b: null}}]", "[{a: {b: 1}}]", [{"a": {"b": None}}], [{"a": {"b": 1}}]),
    ("[[null]]", "[[1]]", [[None]], [[1]]),
    ("[]", "[{a: 1}]", [], [{"a": 1}]),
]

FORMS = [
    # (name, statement over `{x}` and `{y}`, whether they are passed as `$x` and `$y`)
    ("written", "RETURN [{x}, {y}] AS v", False),
    ("passed", "RETURN [{x}, {y}] AS v", True),
    ("columns", "UNWIND [{x}] AS x UNWIND [{y}] AS y RETURN [x, y] AS v", False),
    ("passed columns", "UNWIND [{x}] AS x UNWIND [{y}] AS y RETURN [x, y] AS v", True),
]

CHOICES = [
    ("written", "UNWIND [true, false] AS c RETURN CASE WHEN c THEN {x} ELSE {y} END AS v", False),
    ("columns", "UNWIND [{x}] AS x UNWIND [{y}] AS y UNWIND [true, false] AS c "
                "RETURN CASE WHEN c THEN x ELSE y END AS v", False),
    ("passed", "UNWIND [true, false] AS c RETURN CASE WHEN c THEN {x} ELSE {y} END AS v", True),
]


def run(form, x, y, px, py):
    _, text, passed = form
    db = kw.KnotWright()
    if passed:
        return db.execute(text.format(x="$x", y="$y"), {"x": px, "y": py})
    return db.execute(text.format(x=x, y=y))


@pytest.mark.parametrize("x, y, px, py", PAIRS, ids=[f"{p[0]} {p[1]}" for p in PAIRS])
def test_two_lists_beside_empty_ones_are_one_type_in_every_form(x, y, px, py):
    whole = kw.KnotWright().execute("RETURN $p AS v", {"p": [px, py]})
    expected = (whole.schema.field("v").type, whole.column("v").to_pylist())
    for form in FORMS:
        got = run(form, x, y, px, py)
        assert (got.schema.field("v").type, got.column("v").to_pylist()) == expected, form[0]
    element = expected[0].value_type
    for form in CHOICES:
        got = run(form, x, y, px, py)
        assert got.schema.field("v").type == element, form[0]
        assert got.column("v").to_pylist() == [px, py], form[0]
