"""Functions and operators at the edges of their inputs answer as Cypher does, or refuse in the
engine's own words: an empty search text, a length past the end of a text, an integer beyond
2^53 met by a float, an aggregate over no values of no known type, the negative of a path's
length, a pattern match over values that are no texts, texts expected where other values came."""

import pytest

import knotwright as kw

PATH = ("CREATE (:P {name: 'a'})-[:K]->(:P {name: 'b'})-[:K]->(:P {name: 'c'})",
        "MATCH p = (:P {name: 'a'})-[:K*1..2]->() ")

ANSWERS = [
    # (statement, parameters, the answer)
    ("RETURN replace('aaa', '', 'x') AS v", {}, [{"v": "xaxaxax"}]),
    ("RETURN replace($s, $f, $r) AS v", {"s": "żó", "f": "", "r": "-"}, [{"v": "-ż-ó-"}]),
    ("UNWIND ['', 'X'] AS f RETURN replace('aXa', f, '+') AS v", {},
     [{"v": "+a+X+a+"}, {"v": "a+a"}]),
    ("UNWIND ['ab', null, ''] AS s RETURN replace(s, '', '.') AS v", {},
     [{"v": ".a.b."}, {"v": None}, {"v": "."}]),
    ("RETURN substring('hello', 1, 9223372036854775807) AS v", {}, [{"v": "ello"}]),
    ("RETURN substring($s, 2, $n) AS v", {"s": "żółw", "n": 2**63 - 2}, [{"v": "łw"}]),
    ("RETURN substring('hello', 9223372036854775807) AS v, "
     "substring('hello', 9223372036854775807, 1) AS w", {}, [{"v": "", "w": ""}]),
    ("RETURN substring($s, $i) AS v", {"s": "żółw", "i": 2**63 - 1}, [{"v": ""}]),
    ("RETURN 9007199254740993 + 0.0 AS v", {}, [{"v": 9007199254740992.0}]),
    ("UNWIND [9007199254740993] AS x RETURN x < 1.5 AS v, x = 9007199254740992.0 AS w", {},
     [{"v": False, "w": False}]),
    ("RETURN $a * $b AS v", {"a": 2**60 + 1, "b": 1.0}, [{"v": float(2**60)}]),
    ("UNWIND [] AS x RETURN percentileDisc(x, 0.5) AS v", {}, [{"v": None}]),
    ("RETURN 1 =~ 'a.*' AS v, 'a' =~ 1 AS w", {}, [{"v": None, "w": None}]),
    ("UNWIND ['abc', 1, null] AS x RETURN x =~ 'a.*' AS v", {},
     [{"v": True}, {"v": None}, {"v": None}]),
    ("UNWIND ['a.*', 1] AS p RETURN 'abc' =~ p AS v", {}, [{"v": True}, {"v": None}]),
    ("UNWIND [{__het_tag: 2, __het_str: 'a'}, 'a'] AS x RETURN x =~ 'a' AS v", {},
     [{"v": None}, {"v": True}]),
    ("UNWIND [null] AS x RETURN percentileDisc(x, 0.5) AS v, count(x) AS n", {},
     [{"v": None, "n": 0}]),
]


@pytest.mark.parametrize("statement, parameters, expected", ANSWERS)
def test_answers(statement, parameters, expected):
    assert kw.KnotWright().execute(statement, parameters).to_pylist() == expected


PATH_ANSWERS = [
    ("RETURN -length(p) AS v ORDER BY v", [{"v": -2}, {"v": -1}]),
    ("RETURN length(p) AS v ORDER BY -length(p)", [{"v": 2}, {"v": 1}]),
    ("WITH length(p) AS l RETURN -l AS v, -(-l) AS w ORDER BY v",
     [{"v": -2, "w": 2}, {"v": -1, "w": 1}]),
]


@pytest.mark.parametrize("tail, expected", PATH_ANSWERS)
def test_negated_path_lengths(tail, expected):
    engine = kw.KnotWright()
    engine.execute(PATH[0])
    assert engine.execute(PATH[1] + tail).to_pylist() == expected


@pytest.mark.parametrize("call, words", [
    # The text a function reads is named alone; another argument by the kinds of all of them.
    ("replace(1, '1', '2')", "replace() requires a string, got Integer"),
    ("replace('a1', 1, '2')", "replace() cannot be called with (String, Integer, String)"),
    ("replace('a1', '1', 2)", "replace() cannot be called with (String, String, Integer)"),
    ("substring(1, 0)", "substring() requires a string, got Integer"),
    ("substring([1], 0, 1)", "substring() requires a string, got List<Integer>"),
    ("substring('abc', '1')", "substring() cannot be called with (String, String)"),
    ("substring('abc', 1.5)", "substring() cannot be called with (String, Float)"),
    ("substring('abc', 0, true)", "substring() cannot be called with (String, Integer, Boolean)"),
    ("split(1, ',')", "split() requires a string, got Integer"),
    ("split('a,b', 1)", "split() cannot be called with (String, Integer)"),
    ("split(date('2020-01-01'), ',')", "split() requires a string, got Date"),
])
def test_text_functions_take_texts_only(call, words):
    with pytest.raises(kw.PlanError) as refused:
        kw.KnotWright().execute(f"RETURN {call} AS v")
    assert str(refused.value) == f"unsupported expression: {words}"


def test_a_broken_pattern_is_named_as_written():
    with pytest.raises(kw.ExecutionError) as refused:
        kw.KnotWright().execute("RETURN 'abc' =~ '(' AS v")
    assert str(refused.value) == "invalid regular expression `(`"
