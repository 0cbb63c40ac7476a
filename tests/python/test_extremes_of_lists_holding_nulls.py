"""min() and max() over lists that hold nulls answer by the order ORDER BY gives the same lists,
where a null element sorts after every value: read from a stored property, passed as a parameter
or written out, the answer is the same."""

import pytest

import knotwright as kw

# (the lists, their minimum, their maximum)
CASES = [
    ([[None], ["a"]], ["a"], [None]),
    ([["a"], [None]], ["a"], [None]),
    ([[1, None], [1, 2]], [1, 2], [1, None]),
    ([[None, "a"], ["a"]], ["a"], [None, "a"]),
    ([["b", None], ["b", "a"]], ["b", "a"], ["b", None]),
    ([[None, 1], [2]], [2], [None, 1]),
    ([[2], [None], [1]], [1], [None]),
    ([[1.5, None], [1.5, 0.5]], [1.5, 0.5], [1.5, None]),
    ([[True, None], [True, False]], [True, False], [True, None]),
    ([[None], [None, None]], [None], [None, None]),
    ([[], [None]], [], [None]),
]


def cypher_text(value):
    return repr(value).replace("None", "null").replace("True", "true").replace("False", "false")


def answers(engine, statement, parameters=None):
    return engine.execute(statement, parameters or {}).to_pylist()


@pytest.mark.parametrize("lists, low, high", CASES, ids=[cypher_text(c[0]) for c in CASES])
def test_extremes_of_lists_holding_nulls_follow_the_list_order(lists, low, high):
    engine = kw.KnotWright()
    for value in lists:
        engine.execute("CREATE (:N {l: $v})", {"v": value})
    expected = [{"lo": low, "hi": high}]
    stored = answers(engine, "MATCH (n:N) RETURN min(n.l) AS lo, max(n.l) AS hi")
    passed = answers(engine, "UNWIND $xs AS l RETURN min(l) AS lo, max(l) AS hi", {"xs": lists})
    written = answers(engine, f"UNWIND {cypher_text(lists)} AS l RETURN min(l) AS lo, max(l) AS hi")
    assert stored == expected
    assert passed == expected
    assert written == expected
    ordered = [r["l"] for r in answers(engine, "MATCH (n:N) RETURN n.l AS l ORDER BY l")]
    assert [ordered[0], ordered[-1]] == [low, high]
