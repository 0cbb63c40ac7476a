"""A statement's answer depends on its text and values alone, never on what ran before it.

Each probe runs on a fresh engine, then on fresh engines after each of the earlier statements;
every run must answer alike. A null inside a list parameter takes the kind of the list's other
items, or none.
"""

import pytest

import knotwright as kw

SEED = "CREATE (:A {i: 1, f: 1.5, zz: 'z'}), (:A {i: 2, s: 'b'}), (:B {l: [1, 2]})"

EARLIER = [
    ("MATCH (a) WHERE a.i = 1 RETURN a", {}),
    ("MATCH (n) RETURN n.f AS f, n.zz AS zz", {}),
    ("MATCH (n:A) RETURN n.s AS s ORDER BY s", {}),
    ("MATCH (n) RETURN properties(n) AS p", {}),
    # The probes' own texts with values of other kinds.
    ("UNWIND $l AS u RETURN u AS x", {"l": [1, 2]}),
    ("UNWIND $l AS u RETURN u - 1 AS x", {"l": [1.5]}),
    ("RETURN $l[0] AS x", {"l": [{"a": 1}]}),
    ("UNWIND $l AS u RETURN toUpper(u) AS x", {"l": [None]}),
]

PROBES = [
    ("UNWIND $l AS u RETURN toUpper(u) AS x", ["a", None], [{"x": "A"}, {"x": None}]),
    ("UNWIND $l AS u RETURN u - 1 AS x", [None, 2], [{"x": None}, {"x": 1}]),
    ("UNWIND $l AS u RETURN u + 1 AS x", [], []),
    ("UNWIND $l AS u RETURN u AS x", [None], [{"x": None}]),
    ("UNWIND $l AS u RETURN u.i AS x", [None, {"i": 3}], [{"x": None}, {"x": 3}]),
    ("UNWIND $l AS u RETURN size(u) AS x", [None, [1]], [{"x": None}, {"x": 1}]),
    ("RETURN $l[0] AS x", [None, "a"], [{"x": None}]),
    ("WITH $l AS l UNWIND l AS u RETURN toUpper(u) AS x", [None, "q"], [{"x": None}, {"x": "Q"}]),
]


def answer(engine, text, params):
    try:
        return engine.execute(text, params).to_pylist()
    except kw.KnotWrightError as error:
        return type(error).__name__


def fresh():
    engine = kw.KnotWright()
    engine.execute(SEED)
    return engine


@pytest.mark.parametrize("probe,values,expected", PROBES, ids=[p[0] for p in PROBES])
def test_a_list_parameter_with_nulls_answers_alike_after_any_statement(probe, values, expected):
    assert answer(fresh(), probe, {"l": values}) == expected
    differ = []
    for earlier, params in EARLIER:
        engine = fresh()
        answer(engine, earlier, params)
        after = answer(engine, probe, {"l": values})
        if after != expected:
            differ.append(f"after {earlier!r}: {after}")
    assert not differ, "\n".join(differ)


# On an empty engine: a statement that only names a property makes that name known to it.
NAMING = [
    ("MATCH (x) RETURN x.id AS id", {}),
    ("MATCH (x) RETURN x.a AS a", {}),
    ("CREATE (:X {a: 1})", {}),
]

NO_LIST = "UNWIND $p AS u WITH u WHERE u['a'] IS NOT NULL RETURN count(*) AS c"


@pytest.mark.parametrize("probe,value,expected", [
    (NO_LIST, 1, "PlanError"),
    (NO_LIST, "str", "PlanError"),
    (NO_LIST, {"b": None}, "PlanError"),
    (NO_LIST, None, [{"c": 0}]),
    ("UNWIND $p AS u RETURN u['a'] AS x", None, []),
    ("UNWIND $p AS u RETURN u.a AS x", None, []),
], ids=["int", "text", "map", "null", "null subscript", "null property"])
def test_unwinding_a_value_that_is_no_list_answers_alike_after_any_statement(probe, value,
                                                                              expected):
    assert answer(kw.KnotWright(), probe, {"p": value}) == expected
    differ = []
    for earlier, params in NAMING:
        engine = kw.KnotWright()
        answer(engine, earlier, params)
        after = answer(engine, probe, {"p": value})
        if after != expected:
            differ.append(f"after {earlier!r}: {after}")
    assert not differ, "\n".join(differ)
