"""An integer and a float are equal only when they are the same number: an integer past 2^53 is
never rounded to the float beside it, so equality, ordering, membership, grouping and DISTINCT
all tell 2^53 + 1 from the float 2^53, and all hold 2^53 equal to it."""

import pytest

import knotwright as kw

I, F = 9007199254740993, 9007199254740992.0  # 2^53 + 1 and the float 2^53
J = 9007199254740992  # 2^53, which that float is

CASES = [
    # (statement, parameters, the answer)
    ("RETURN $i = $f AS e, $i <> $f AS n, $i > $f AS g, $i <= $f AS le", {"i": I, "f": F},
     [{"e": False, "n": True, "g": True, "le": False}]),
    (f"RETURN {I} = {F!r} AS e, {I} >= {F!r} AS ge, {I} < {F!r} AS l", {},
     [{"e": False, "ge": True, "l": False}]),
    ("RETURN 9223372036854775807 < 9223372036854775808.0 AS l, "
     "9223372036854775807 = 9223372036854775808.0 AS e", {}, [{"l": True, "e": False}]),
    ("UNWIND [$i] AS i UNWIND [$f] AS f RETURN i = f AS e, f < i AS l", {"i": I, "f": F},
     [{"e": False, "l": True}]),
    ("UNWIND [$j] AS i UNWIND [$f] AS f RETURN i = f AS e, f < i AS l", {"j": J, "f": F},
     [{"e": True, "l": False}]),
    ("UNWIND [$i, 'a'] AS x RETURN x IN [$f, 1.5] AS m", {"i": I, "f": F},
     [{"m": False}, {"m": False}]),
    ("UNWIND [$f] AS x RETURN x IN [$i, 'a'] AS m, x IN [$j, 'a'] AS k", {"i": I, "j": J, "f": F},
     [{"m": False, "k": True}]),
    ("RETURN [$i, 'a'] = [$f, 'a'] AS l, {a: $i} = {a: $f} AS m", {"i": I, "f": F},
     [{"l": False, "m": False}]),
    ("UNWIND [$i, 1] AS a UNWIND [$f, 1.0] AS b WITH a, b WHERE a = b RETURN a", {"i": I, "f": F},
     [{"a": 1}]),
    ("UNWIND [$i, $f] AS x RETURN x ORDER BY x", {"i": I, "f": F}, [{"x": F}, {"x": I}]),
    ("UNWIND [$f, $i] AS x RETURN x ORDER BY x DESC", {"i": I, "f": F}, [{"x": I}, {"x": F}]),
    ("UNWIND [[$i], [$f]] AS x RETURN x ORDER BY x", {"i": I, "f": F}, [{"x": [F]}, {"x": [I]}]),
    ("UNWIND [$f, $i] AS x RETURN max(x) AS hi, min(x) AS lo", {"i": I, "f": F},
     [{"hi": I, "lo": F}]),
    ("UNWIND [$j, $i, 1.5] AS x RETURN max(x) AS hi", {"i": I, "j": J}, [{"hi": I}]),
    ("UNWIND [$i, $j, 1e300] AS x RETURN min(x) AS lo", {"i": I, "j": J}, [{"lo": J}]),
]


@pytest.mark.parametrize("statement, parameters, expected", CASES)
def test_an_integer_beside_a_float_is_compared_exactly(statement, parameters, expected):
    assert kw.KnotWright().execute(statement, parameters).to_pylist() == expected


@pytest.mark.parametrize("left, right", [(I, F), (J, F), ([I], [F]), ({"a": J}, {"a": F})])
def test_equality_and_grouping_agree(left, right):
    engine = kw.KnotWright()
    equal = engine.execute("RETURN $a = $b AS e", {"a": left, "b": right}).column("e")[0].as_py()
    groups = engine.execute("UNWIND [$a, $b] AS x RETURN x, count(*) AS n",
                            {"a": left, "b": right}).num_rows
    distinct = engine.execute("UNWIND [$a, $b] AS x RETURN DISTINCT x",
                              {"a": left, "b": right}).num_rows
    assert (groups, distinct) == ((1, 1) if equal else (2, 2))


def test_a_join_on_such_keys_pairs_only_equal_numbers():
    engine = kw.KnotWright()
    engine.execute(f"CREATE (:A {{k: {I}}}), (:A {{k: {J}}}), (:B {{k: {F!r}}})")
    rows = engine.execute("MATCH (a:A), (b:B) WHERE a.k = b.k RETURN a.k AS k").to_pylist()
    assert rows == [{"k": J}]
