"""A UNION whose branches write is refused in the engine's own words, before anything is written:
in memory and on a project, the graph reads as it did, after reopening too."""

import pytest

import knotwright
from knotwright import _knotwright_rs as native

SETUP = "CREATE (:L {k: 1})-[:R]->(:L {k: 2})"
STATE = "MATCH (n) OPTIONAL MATCH (n)-[r]->() RETURN labels(n) AS l, n.k AS k, r IS NULL AS lone"
REFUSED = "UNION cannot join branches that write; run each branch as a statement of its own"


def state(kw):
    return sorted(map(repr, kw.execute(STATE).to_pylist()))


@pytest.mark.parametrize(
    "statement",
    [
        "CREATE (:U {k: 1}) RETURN 1 AS x UNION ALL CREATE (:U {k: 2}) RETURN 2 AS x",
        "MERGE (u:U {k: 1}) RETURN u.k AS x UNION MATCH (n:L) RETURN n.k AS x",
        "MATCH (n:L) RETURN n.k AS x UNION ALL MATCH (n:L {k: 1}) DETACH DELETE n RETURN 0 AS x",
        "MATCH (n:L) SET n.k = 9 RETURN n.k AS x UNION ALL MATCH (n:L) REMOVE n.k RETURN 0 AS x",
    ],
)
def test_union_of_writes_is_refused_and_changes_nothing(tmp_path, statement):
    for kw in (native.KnotWright(), native.KnotWright(str(tmp_path))):
        kw.execute(SETUP)
        before = state(kw)
        with pytest.raises(knotwright.PlanError) as raised:
            kw.execute(statement)
        assert str(raised.value) == REFUSED
        assert state(kw) == before
    assert state(native.KnotWright(str(tmp_path))) == before
