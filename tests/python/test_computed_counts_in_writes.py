"""SKIP and LIMIT counts given as expressions in a statement that writes are computed once before
any row is read, as in a statement that only reads; a refusal on the way there is told in the
engine's own words, without internal references."""

import re

import pytest

from knotwright import _knotwright_rs as native

SETUP = "UNWIND range(1, 5) AS i CREATE (:N {k: i})"
MARKERS = re.compile(r"#\d|deferred|follow-up|ExprId|VarId|var_\d")

# (statement, parameters, check query, rows it reads)
CASES = [
    pytest.param("MATCH (n:N) WITH n ORDER BY n.k LIMIT 1 + 1 SET n.hit = true", None,
                 "MATCH (n:N) WHERE n.hit RETURN n.k AS k ORDER BY k", [{"k": 1}, {"k": 2}],
                 id="limit-before-set"),
    pytest.param("MATCH (n:N) WITH n ORDER BY n.k SKIP 1 + 2 SET n.hit = true", None,
                 "MATCH (n:N) WHERE n.hit RETURN n.k AS k ORDER BY k", [{"k": 4}, {"k": 5}],
                 id="skip-before-set"),
    pytest.param("MATCH (n:N) WITH n ORDER BY n.k SKIP $s LIMIT $l + 1 REMOVE n.k",
                 {"s": 1, "l": 1},
                 "MATCH (n:N) RETURN n.k AS k ORDER BY k",
                 [{"k": 1}, {"k": 4}, {"k": 5}, {"k": None}, {"k": None}],
                 id="parameters-in-expressions-before-remove"),
    pytest.param("MATCH (n:N) WITH n ORDER BY n.k DESC LIMIT toInteger('1') DETACH DELETE n",
                 None, "MATCH (n:N) RETURN max(n.k) AS k", [{"k": 4}], id="limit-before-delete"),
    pytest.param("MATCH (n:N) WITH n ORDER BY n.k LIMIT 2 * 1 CREATE (n)-[:T]->(:M)", None,
                 "MATCH (n:N)-[:T]->(:M) RETURN n.k AS k ORDER BY k", [{"k": 1}, {"k": 2}],
                 id="limit-before-create"),
    pytest.param("MATCH (n:N) WITH n ORDER BY n.k LIMIT 0 + 1 MERGE (n)-[:T]->(m:M) "
                 "ON CREATE SET m.k = n.k", None, "MATCH (m:M) RETURN m.k AS k", [{"k": 1}],
                 id="limit-before-merge"),
]


@pytest.mark.parametrize("statement, params, check, rows", CASES)
def test_computed_counts_before_a_write(statement, params, check, rows):
    kw = native.KnotWright()
    kw.execute(SETUP)
    try:
        kw.execute(statement, params)
    except native.KnotWrightError as error:
        assert not MARKERS.search(str(error)), str(error)
        raise
    assert kw.execute(check).to_pylist() == rows


def test_a_count_that_is_no_integer_is_refused_in_plain_words():
    kw = native.KnotWright()
    kw.execute(SETUP)
    with pytest.raises(native.KnotWrightError) as refused:
        kw.execute("MATCH (n:N) WITH n LIMIT 1 - 2 SET n.hit = true")
    assert "LIMIT" in str(refused.value)
    assert not MARKERS.search(str(refused.value))
    assert kw.execute("MATCH (n:N) WHERE n.hit RETURN count(*) AS c").to_pylist() == [{"c": 0}]
