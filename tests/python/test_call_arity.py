"""A call with the wrong number of arguments is refused while planning, naming the function, the
counts it takes and the call's place; it never answers with arguments dropped."""

import pytest

import knotwright

# (statement, the refused call's text, message)
WRONG_COUNTS = [
    ("RETURN min(3, 2)", "min(3, 2)", "min() takes 1 argument, got 2"),
    ("RETURN max(1, 5)", "max(1, 5)", "max() takes 1 argument, got 2"),
    ("RETURN toUpper('a', 'b')", "toUpper('a', 'b')", "toUpper() takes 1 argument, got 2"),
    ("RETURN abs(1, 2)", "abs(1, 2)", "abs() takes 1 argument, got 2"),
    ("RETURN size([1], [2])", "size([1], [2])", "size() takes 1 argument, got 2"),
    ("RETURN count()", "count()", "count() takes 1 argument or *, got 0"),
    ("MATCH (n:A) RETURN n.i, count(n, 1)", "count(n, 1)",
     "count() takes 1 argument or *, got 2"),
    ("RETURN sum(*)", "sum(*)", "sum() takes 1 argument, not *"),
    ("RETURN substring('abc')", "substring('abc')", "substring() takes 2 or 3 arguments, got 1"),
    ("RETURN replace('abc', 'a')", "replace('abc', 'a')", "replace() takes 3 arguments, got 2"),
    ("RETURN split('a,b')", "split('a,b')", "split() takes 2 arguments, got 1"),
    ("RETURN range(1)", "range(1)", "range() takes 2 or 3 arguments, got 1"),
    ("RETURN coalesce()", "coalesce()", "coalesce() takes at least 1 argument, got 0"),
    ("RETURN trim(' a ', 'x')", "trim(' a ', 'x')", "trim() takes 1 argument, got 2"),
    ("RETURN rand(1)", "rand(1)", "rand() takes no arguments, got 1"),
    ("RETURN round(1, 2, 'HALF_UP', 4)", "round(1, 2, 'HALF_UP', 4)",
     "round() takes 1 to 3 arguments, got 4"),
    ("MATCH (n:A) WHERE size(n.i, 1) > 0 RETURN n", "size(n.i, 1)",
     "size() takes 1 argument, got 2"),
    ("RETURN date.truncate('day')", "date.truncate('day')",
     "date.truncate() takes 2 or 3 arguments, got 1"),
]


@pytest.fixture(scope="module")
def kw():
    engine = knotwright.KnotWright()
    engine.execute("CREATE (:A {i: 1})")
    return engine


@pytest.mark.parametrize("query,call,message", WRONG_COUNTS, ids=[c[0] for c in WRONG_COUNTS])
def test_a_wrong_argument_count_is_refused_at_the_call(kw, query, call, message):
    with pytest.raises(knotwright.PlanError) as info:
        kw.execute(query)
    assert str(info.value) == message
    start, length = info.value.span
    # A call's span may take the white space after it, as the parser's spans do.
    assert query[start:start + length].rstrip() == call


@pytest.mark.parametrize("query,answer", [
    ("RETURN substring('abc', 1), substring('abc', 0, 2)", ["bc", "ab"]),
    ("RETURN range(1, 3), range(1, 5, 2)", [[1, 2, 3], [1, 3, 5]]),
    ("RETURN coalesce(null, 2), log(2, 8), round(2.567, 1)", [2, 3.0, 2.6]),
    ("MATCH (n:A) RETURN count(*), count(n)", [1, 1]),
])
def test_every_count_a_function_takes_still_answers(kw, query, answer):
    row = kw.execute(query).to_pylist()[0]
    assert list(row.values()) == answer


@pytest.mark.parametrize("query", [
    "RETURN round(1.25, 1, 5)",
    "UNWIND [1.25, 'a'] AS x RETURN round(x, 1, 5)",
    "WITH $x AS x RETURN round(x, 1, 5)",
])
def test_an_argument_the_function_cannot_honour_is_refused_not_dropped(kw, query):
    # A number is no rounding mode: answering 1.3 would round as a mode not asked for.
    with pytest.raises(knotwright.PlanError, match=r"round\(\) cannot be called with \("):
        kw.execute(query, {"x": 1.25})
