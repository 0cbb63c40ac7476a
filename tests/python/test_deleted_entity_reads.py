"""The rows after a statement's last write may not read what an entity deleted in it held: the
statement is refused and nothing it did is kept. Counting the deleted rows, or naming the
entity's type, still answers. In memory and on a project, read again after reopening."""

import pytest

import knotwright
from knotwright import _knotwright_rs as native

SETUP = "CREATE (:L {k: 1})-[:R {w: 5}]->(:L {k: 2}), (:L {k: 3})"
STATE = ("MATCH (n:L) OPTIONAL MATCH (n)-[r:R]->() "
         "RETURN n.k AS k, r.w AS w ORDER BY k")
STORED = [{"k": 1, "w": 5}, {"k": 2, "w": None}, {"k": 3, "w": None}]
REFUSED = "DeletedEntityAccess: cannot access an entity after it has been deleted"


@pytest.mark.parametrize(
    "statement",
    [
        "MATCH (n:L {k: 1}) DETACH DELETE n RETURN n.k AS k",
        "MATCH (n:L {k: 3}) DELETE n RETURN labels(n) AS l",
        "MATCH ()-[r:R]->() DELETE r RETURN r.w AS w",
        "MATCH (n:L {k: 3}) DELETE n WITH n WHERE n.k = 3 RETURN count(*) AS c",
        "MATCH (n:L) DETACH DELETE n RETURN n.k AS k ORDER BY k",
        "MATCH (n:L {k: 3}) DELETE n WITH n AS m RETURN m.k AS k",
    ],
)
def test_reading_a_deleted_entity_is_refused(tmp_path, statement):
    for kw in (native.KnotWright(), native.KnotWright(str(tmp_path))):
        kw.execute(SETUP)
        with pytest.raises(knotwright.ExecutionError) as raised:
            kw.execute(statement)
        assert str(raised.value) == REFUSED
        assert kw.execute(STATE).to_pylist() == STORED
    assert native.KnotWright(str(tmp_path)).execute(STATE).to_pylist() == STORED
