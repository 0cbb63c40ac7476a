import pyarrow as pa
import pytest

from knotwright import _knotwright_rs as native


@pytest.fixture(scope="module")
def loop():
    kw = native.KnotWright()
    kw.execute("CREATE (a:P {name: 'a'})-[:S]->(a), (:P {name: 'b'})")
    return kw


# An OPTIONAL MATCH that finds nothing leaves its relationship null while the node the outer row
# bound stays: the ends of that null relationship are null, not the outer node.
OPTIONAL_ENDS = [
    "MATCH (n:P) OPTIONAL MATCH (n)-[r:S]->(m) "
    "RETURN n.name AS n, startNode(r).name AS s, endNode(r).name AS e ORDER BY n",
    "MATCH (n:P) OPTIONAL MATCH (m)-[r:S]->(n) "
    "RETURN n.name AS n, startNode(r).name AS s, endNode(r).name AS e ORDER BY n",
    "MATCH (n:P) OPTIONAL MATCH (n)-[r:S]-(m) "
    "RETURN n.name AS n, startNode(r).name AS s, endNode(r).name AS e ORDER BY n",
    "MATCH (n:P) OPTIONAL MATCH (n)-[r:S]->(m) WITH n, r "
    "RETURN n.name AS n, startNode(r).name AS s, endNode(r).name AS e ORDER BY n",
    "MATCH (n:P) WITH n OPTIONAL MATCH (n)-[r:S]->(n) "
    "RETURN n.name AS n, startNode(r).name AS s, endNode(r).name AS e ORDER BY n",
    "UNWIND ['a', 'b'] AS x MATCH (n:P {name: x}) OPTIONAL MATCH (n)-[r:S]->() "
    "RETURN n.name AS n, startNode(r).name AS s, endNode(r).name AS e ORDER BY n",
]


@pytest.mark.parametrize("query", OPTIONAL_ENDS)
def test_ends_of_an_unmatched_relationship_are_null(loop, query):
    assert pa.table(loop.execute(query)).to_pylist() == [
        {"n": "a", "s": "a", "e": "a"},
        {"n": "b", "s": None, "e": None},
    ]


def test_ends_of_an_unmatched_relationship_test_as_null(loop):
    query = (
        "MATCH (n:P) OPTIONAL MATCH (n)-[r:S]->(m) "
        "RETURN n.name AS n, startNode(r) IS NULL AS s, endNode(r) IS NULL AS e ORDER BY n"
    )
    assert pa.table(loop.execute(query)).to_pylist() == [
        {"n": "a", "s": False, "e": False},
        {"n": "b", "s": True, "e": True},
    ]
