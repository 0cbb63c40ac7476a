"""List comprehensions, quantifiers, UNWIND and x[k] over properties whose values differ in kind
from node to node: a row holding a list walks it, a null row gives null (no rows for UNWIND), any
other value is a type error in the query's own words; and CASE over branches of different types.
Every query runs in memory and over a project directory."""

import pytest

import knotwright

# l holds a list of integers, a list of texts, a nested list, a list of mixed items, a text,
# nothing, an empty list; x an integer or a text.
MIXED = [
    "CREATE (:N {t: 1, l: [1, 2, 3], x: 1}), (:N {t: 2, l: ['a', 'b'], x: 'b'}), "
    "(:N {t: 3, l: [[1], [2, 3]], x: 3}), (:N {t: 4, l: [1, 'x', [2]], x: 'd'}), "
    "(:N {t: 5, l: 's', x: 5}), (:N {t: 6, x: 'f'}), (:N {t: 7, l: [], x: 7})"
]
# The same property once as a list and once as a text, as in the smallest mixed column.
LIST_OR_TEXT = ["CREATE (:N {t: 1, l: [1, 2, 3], x: 1}), (:N {t: 2, l: 'a', x: 'b'})"]
PLAIN = ["CREATE (:M {i: 1, s: 'x'})"]
# A list property of one type, absent on the second node.
SOME_LISTS = ["CREATE (:P {t: 1, l: [1]}), (:P {t: 2})"]

LIST_ROWS = "MATCH (n:N) WHERE n.t <> 5 "
TYPE_ERROR = "invalid argument type: {} requires a list or null, got {}"

CASES = [
    # (setup, query, expected rows as tuples, or an error text)
    (MIXED, LIST_ROWS + "RETURN n.t AS t, [v IN n.l | v] AS r ORDER BY t",
     [(1, [1, 2, 3]), (2, ["a", "b"]), (3, [[1], [2, 3]]), (4, [1, "x", [2]]), (6, None),
      (7, [])]),
    (MIXED, LIST_ROWS + "RETURN n.t AS t, [v IN properties(n).l | v] AS r ORDER BY t",
     [(1, [1, 2, 3]), (2, ["a", "b"]), (3, [[1], [2, 3]]), (4, [1, "x", [2]]), (6, None),
      (7, [])]),
    (MIXED, LIST_ROWS + "RETURN n.t AS t, [v IN n.l WHERE v = 2 OR v = 'b'] AS r ORDER BY t",
     [(1, [2]), (2, ["b"]), (3, []), (4, []), (6, None), (7, [])]),
    (MIXED, LIST_ROWS + "RETURN n.t AS t, [v IN n.l WHERE v IS NOT NULL | n.x] AS r "
                        "ORDER BY t",
     [(1, [1, 1, 1]), (2, ["b", "b"]), (3, [3, 3]), (4, ["d", "d", "d"]), (6, None), (7, [])]),
    (MIXED, LIST_ROWS + "RETURN n.t AS t, any(v IN n.l WHERE v = 'b') AS a, "
                        "all(v IN n.l WHERE v = n.t) AS b, none(v IN n.l WHERE true) AS c, "
                        "single(v IN n.l WHERE v = [2]) AS d ORDER BY t",
     [(1, False, False, False, False), (2, True, False, False, False),
      (3, False, False, False, False), (4, False, False, False, True),
      (6, None, None, None, None), (7, False, True, True, False)]),
    (MIXED, LIST_ROWS + "RETURN n.t AS t, [v IN n.l | [w IN n.l WHERE w = v | n.t]] AS r "
                        "ORDER BY t",
     [(1, [[1], [1], [1]]), (2, [[2], [2]]), (3, [[3], [3]]), (4, [[4], [4], [4]]), (6, None),
      (7, [])]),
    (MIXED, "MATCH (n:N) RETURN [v IN n.l | v] AS r", TYPE_ERROR.format("list comprehension",
                                                                       "String")),
    (MIXED, "MATCH (n:N) RETURN all(v IN n.l WHERE true) AS r",
     TYPE_ERROR.format("all(...)", "String")),
    (LIST_OR_TEXT, "MATCH (n:N) WHERE n.t = 1 RETURN [v IN n.l | v] AS r, "
                   "any(v IN n.l WHERE v = 2) AS a", [([1, 2, 3], True)]),
    (LIST_OR_TEXT, "MATCH (n:N) RETURN any(v IN n.l WHERE v = 2) AS r",
     TYPE_ERROR.format("any(...)", "String")),
    (PLAIN, "MATCH (n:M) RETURN [v IN n.i | v] AS r", TYPE_ERROR.format("list comprehension",
                                                                       "Integer")),
    (PLAIN, "MATCH (n:M) RETURN [v IN n.nope | v] AS r, single(v IN n.nope WHERE v = 1) AS s",
     [(None, None)]),
    ([], "RETURN [x IN null | x] AS a, any(x IN null WHERE x = 1) AS b, "
         "none(x IN null WHERE false) AS c", [(None, None, None)]),
    ([], "RETURN none(x IN {a: 1} WHERE x = 1) AS r", TYPE_ERROR.format("none(...)", "Map")),
    # x[k] with a key known only per row answers what x.k answers.
    (MIXED, "MATCH (n:N) WHERE n.t IN [2, 3, 5, 6] UNWIND ['l', 'x', 'nope'] AS k "
            "RETURN n.t AS t, k, n[k] AS r ORDER BY t, k",
     [(2, "l", ["a", "b"]), (2, "nope", None), (2, "x", "b"),
      (3, "l", [[1], [2, 3]]), (3, "nope", None), (3, "x", 3),
      (5, "l", "s"), (5, "nope", None), (5, "x", 5),
      (6, "l", None), (6, "nope", None), (6, "x", "f")]),
    (LIST_OR_TEXT, "MATCH (n:N) WITH n, 'x' AS k RETURN n.t AS t, n[k] AS r, n[k] = n.x AS same "
                   "ORDER BY t", [(1, 1, True), (2, "b", True)]),
    (PLAIN, "MATCH (n:M) UNWIND ['i', 's'] AS k RETURN k, n[k] AS r ORDER BY k",
     [("i", 1), ("s", "x")]),
    # An index into such a property reads the list its row holds.
    (MIXED, LIST_ROWS + "WITH n, 1 AS i RETURN n.t AS t, n.l[0] AS a, n.l[-1] AS b, n.l[i] AS c "
                        "ORDER BY t",
     [(1, 1, 3, 2), (2, "a", "b", "b"), (3, [1], [2, 3], [2, 3]), (4, 1, [2], "x"),
      (6, None, None, None), (7, None, None, None)]),
    (MIXED, "MATCH (n:N) RETURN n.l[0] AS r", TYPE_ERROR.format("subscript", "String")),
    ([], "WITH {a: 1, b: 'x', c: [true]} AS m UNWIND ['c', 'b', 'a'] AS k RETURN k, m[k] AS r",
     [("c", [True]), ("b", "x"), ("a", 1)]),
    # UNWIND turns the list a row holds into rows; a null row gives none, any other value fails
    # as UNWIND of a value typed as no list does.
    (MIXED, LIST_ROWS + "UNWIND n.l AS v RETURN n.t AS t, v",
     [(1, 1), (1, 2), (1, 3), (2, "a"), (2, "b"), (3, [1]), (3, [2, 3]), (4, 1), (4, "x"),
      (4, [2])]),
    (MIXED, LIST_ROWS + "UNWIND properties(n).l AS v WITH n, v WHERE v = 2 OR v = 'b' "
                        "RETURN n.t AS t, v ORDER BY t",
     [(1, 2), (2, "b")]),
    (MIXED, LIST_ROWS + "UNWIND n.l AS v RETURN n.t AS t, collect(v) AS c ORDER BY t",
     [(1, [1, 2, 3]), (2, ["a", "b"]), (3, [[1], [2, 3]]), (4, [1, "x", [2]])]),
    (LIST_OR_TEXT, "MATCH (n:N) WHERE n.t = 1 UNWIND n.l AS v RETURN v", [(1,), (2,), (3,)]),
    (MIXED, "MATCH (n:N) UNWIND n.l AS v RETURN v",
     "UNWIND expression must evaluate to a list, got Utf8"),
    (PLAIN, "MATCH (n:M) UNWIND n.i AS v RETURN v",
     "UNWIND expression must evaluate to a list, got Int64"),
    # A CASE whose branches give values of different types gives values of mixed kinds.
    (LIST_OR_TEXT, "MATCH (n:N) RETURN n.t AS t, CASE WHEN n.t = 1 THEN [1, 2] ELSE ['a'] END "
                   "AS c ORDER BY t", [(1, [1, 2]), (2, ["a"])]),
    (MIXED, "MATCH (n:N) WHERE n.t < 4 RETURN n.t AS t, CASE n.t WHEN 1 THEN [[1]] WHEN 2 "
            "THEN 'two' WHEN 3 THEN 3.5 END AS c ORDER BY t",
     [(1, [[1]]), (2, "two"), (3, 3.5)]),
    (LIST_OR_TEXT, "MATCH (n:N) RETURN n.t AS t, CASE WHEN n.t = 1 THEN n.x ELSE n.l END AS c "
                   "ORDER BY t", [(1, 1), (2, "a")]),
    (LIST_OR_TEXT, "MATCH (n:N) WITH n, CASE WHEN n.t = 1 THEN [1] ELSE ['a'] END AS c "
                   "RETURN n.t AS t, c = [1] AS e, size(c) AS s, c[0] AS f, "
                   "[v IN c | v] AS w ORDER BY t",
     [(1, True, 1, 1, [1]), (2, False, 1, "a", ["a"])]),
    (LIST_OR_TEXT, "MATCH (n:N) UNWIND CASE WHEN n.t = 1 THEN [1] ELSE ['a', 'b'] END AS v "
                   "RETURN v", [(1,), ("a",), ("b",)]),
    (SOME_LISTS, "MATCH (p:P) RETURN p.t AS t, CASE WHEN p.t < 3 THEN p.l ELSE ['a'] END AS c, "
                 "CASE WHEN p.t < 3 THEN p.l ELSE ['a'] END IS NULL AS z ORDER BY t",
     [(1, [1], False), (2, None, True)]),
    (LIST_OR_TEXT, "MATCH (n:N) RETURN n.t AS t, CASE WHEN n.t = 1 THEN 1 END AS a, "
                   "CASE WHEN n.t = 2 THEN 'b' ELSE null END AS b ORDER BY t",
     [(1, 1, None), (2, None, "b")]),
]


@pytest.fixture(params=["memory", "project"])
def open_engine(request, tmp_path):
    if request.param == "memory":
        return knotwright.KnotWright
    return lambda: knotwright.KnotWright(str(tmp_path))


@pytest.mark.parametrize("setup, query, expected", CASES, ids=[c[1] for c in CASES])
def test_mixed_value_loops(open_engine, setup, query, expected):
    kw = open_engine()
    for statement in setup:
        kw.execute(statement)
    if isinstance(expected, str):
        with pytest.raises(knotwright.ExecutionError) as err:
            kw.execute(query)
        assert str(err.value) == expected
        return
    table = kw.execute(query)
    assert [tuple(row.values()) for row in table.to_pylist()] == expected
