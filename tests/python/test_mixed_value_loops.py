"""List comprehensions, quantifiers and x[k] over properties whose values differ in kind from
node to node: a row holding a list walks it, a null row gives null, any other value is a type
error in the query's own words. Every query runs in memory and over a project directory."""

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
