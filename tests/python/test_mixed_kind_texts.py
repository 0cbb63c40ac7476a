"""A property that holds texts on some nodes and numbers on others is read as a column of mixed
kinds. The rows a query keeps of it reach text, list and index functions as the values they
hold, and a row of the wrong kind is refused for what it is."""

import re

import pytest

import knotwright as kw

NODES = "CREATE (:C {code: 'ab', n: 1}), (:C {code: 7, n: 2}), (:C {code: 'cd', n: 3}), (:C {n: 4})"


@pytest.fixture(scope="module")
def engine():
    engine = kw.KnotWright()
    engine.execute(NODES)
    return engine


TEXTS = "MATCH (c:C) WHERE c.n <> 2 "
NUMBER = "MATCH (c:C) WHERE c.n = 2 "

CASES = [
    # (statement, parameters, the answer)
    ("MATCH (c:C) WHERE c.code STARTS WITH 'a' RETURN toUpper(c.code) AS v", {}, [{"v": "AB"}]),
    (TEXTS + "RETURN toLower(c.code) + trim(c.code) AS v ORDER BY c.n", {},
     [{"v": "abab"}, {"v": "cdcd"}, {"v": None}]),
    (TEXTS + "RETURN replace(c.code, 'c', 'x') AS v ORDER BY c.n", {},
     [{"v": "ab"}, {"v": "xd"}, {"v": None}]),
    (TEXTS + "RETURN substring(c.code, 1, 1) AS v ORDER BY c.n", {},
     [{"v": "b"}, {"v": "d"}, {"v": None}]),
    (TEXTS + "RETURN split(c.code, 'b') AS v ORDER BY c.n", {},
     [{"v": ["a", ""]}, {"v": ["cd"]}, {"v": None}]),
    (TEXTS + "RETURN reverse(c.code) AS v ORDER BY c.n", {},
     [{"v": "ba"}, {"v": "dc"}, {"v": None}]),
    (TEXTS + "RETURN $m[c.code] AS v ORDER BY c.n", {"m": {"ab": 1, "cd": 2}},
     [{"v": 1}, {"v": 2}, {"v": None}]),
    (NUMBER + "RETURN range(5, c.code) AS v", {}, [{"v": [5, 6, 7]}]),
    (NUMBER + "RETURN [1, 2, 3, 4, 5, 6, 7, 8][c.code] AS v", {}, [{"v": 8}]),
]


@pytest.mark.parametrize("statement, parameters, expected", CASES)
def test_rows_of_one_kind(engine, statement, parameters, expected):
    assert engine.execute(statement, parameters).to_pylist() == expected


@pytest.mark.parametrize("call, name", [("toUpper(c.code)", "upper"), ("trim(c.code)", "trim")])
def test_rows_of_both_kinds_are_refused(engine, call, name):
    # For the number row, in the words the number written out is refused in.
    with pytest.raises(kw.ExecutionError) as refused:
        engine.execute(f"MATCH (c:C) RETURN {call} AS v")
    assert str(refused.value) == f"{name}() requires a string, got Integer"


# A regular expression over a stored column of mixed kinds matches the rows that hold a text,
# whichever field the column keeps its texts in, as it does over the same values passed in;
# the other rows answer null.
REGEX_VALUES = [
    ["", "abc", 7, [1], "zz"],
    ["ab", 2.5],
    [True, "a", None],
    [["x"], "xa", "ax"],
    ["abc", [1], 5, "a"],
]


@pytest.mark.parametrize("values", REGEX_VALUES)
@pytest.mark.parametrize("pattern", ["a.*", "", ".*", "z+", "x?a"])
def test_regex_over_stored_values_of_mixed_kinds(values, pattern):
    engine = kw.KnotWright()
    engine.execute("UNWIND $rows AS r CREATE (:V {i: r.i, v: r.v})",
                   {"rows": [{"i": i, "v": v} for i, v in enumerate(values)]})
    want = [re.fullmatch(pattern, v) is not None if isinstance(v, str) else None for v in values]
    stored = engine.execute("MATCH (n:V) RETURN n.v =~ $p AS m ORDER BY n.i", {"p": pattern})
    passed = engine.execute("UNWIND $vs AS v RETURN v =~ $p AS m", {"vs": values, "p": pattern})
    assert [row["m"] for row in stored.to_pylist()] == want
    assert [row["m"] for row in passed.to_pylist()] == want
    kept = engine.execute("MATCH (n:V) WHERE n.v =~ $p RETURN n.i AS i ORDER BY i", {"p": pattern})
    assert [row["i"] for row in kept.to_pylist()] == [i for i, m in enumerate(want) if m]
    # The texts of the column as the patterns, matched against one text.
    texts = engine.execute("MATCH (n:V) RETURN 'xa' =~ n.v AS m ORDER BY n.i")
    assert [row["m"] for row in texts.to_pylist()] == [
        re.fullmatch(v, "xa") is not None if isinstance(v, str) else None for v in values]
