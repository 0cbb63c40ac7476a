import pyarrow as pa
import pytest

from knotwright import _knotwright_rs as native


@pytest.fixture(scope="module")
def mixed():
    kw = native.KnotWright()
    kw.execute("CREATE (:N {v: 1}), (:N {v: 'a'}), (:N), (:N {v: 2.5})")
    return kw


# Null sorts last in either direction. Values of mixed kinds, lists and maps sort by an order
# key; the key of a null must not rank it first when the order is descending, as it does not
# for a column of one kind.
DESCENDING = [
    ("UNWIND [3, null, 1, 2] AS x RETURN x ORDER BY x DESC", None, [3, 2, 1, None]),
    ("UNWIND [3, null, 1, 'a'] AS x RETURN x ORDER BY x DESC", None, [3, 1, "a", None]),
    ("UNWIND [[1], null, [2]] AS x RETURN x ORDER BY x DESC", None, [[2], [1], None]),
    ("UNWIND $l AS x RETURN x ORDER BY x DESC", {"l": [3, None, "a", [1]]}, [3, "a", [1], None]),
    ("UNWIND $l AS x RETURN x ORDER BY x DESC", {"l": [[2], None, [1]]}, [[2], [1], None]),
    ("UNWIND $l AS x RETURN x ORDER BY x", {"l": [[2], None, [1]]}, [[1], [2], None]),
    ("MATCH (n:N) RETURN n.v AS x ORDER BY n.v DESC", None, [2.5, 1, "a", None]),
    ("MATCH (n:N) RETURN n.v AS x ORDER BY n.v", None, ["a", 1, 2.5, None]),
    ("MATCH (n:N) RETURN n.v AS x ORDER BY n.v DESC LIMIT 2", None, [2.5, 1]),
    ("MATCH (n:N) RETURN n.v AS x ORDER BY n.v DESC SKIP 2", None, ["a", None]),
    ("MATCH (n:N) RETURN DISTINCT n.v AS x ORDER BY x DESC", None, [2.5, 1, "a", None]),
    ("MATCH (n:N) WITH n.v AS x, count(*) AS c RETURN x ORDER BY x DESC", None,
     [2.5, 1, "a", None]),
]


@pytest.mark.parametrize("query,params,expected", DESCENDING)
def test_nulls_sort_last_when_descending(mixed, query, params, expected):
    result = mixed.execute(query, params) if params else mixed.execute(query)
    assert [row["x"] for row in pa.table(result).to_pylist()] == expected
