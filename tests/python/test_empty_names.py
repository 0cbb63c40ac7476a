"""An empty label or relationship type (two backquotes) is refused by Cypher writes as
add_node and add_edge refuse it, and nothing is written."""

import pytest

import knotwright

LABEL = 'invalid node label ""'
TYPE = 'invalid node relationship type ""'

# (statement, message)
WRITES = [
    ("CREATE (n:``)", LABEL),
    ("CREATE (n:P:``)", LABEL),
    ("CREATE (a:P)-[:``]->(b:P)", TYPE),
    ("MERGE (n:``)", LABEL),
    ("MERGE (a:P {i: 1})-[:``]->(b:P {i: 2})", TYPE),
    ("MATCH (n:P) SET n:``", LABEL),
    ("MERGE (n:P {i: 1}) ON CREATE SET n:`` ON MATCH SET n:``", LABEL),
]


@pytest.fixture
def kw():
    engine = knotwright.KnotWright()
    engine.execute("CREATE (:P {i: 1})")
    return engine


@pytest.mark.parametrize("query,message", WRITES, ids=[w[0] for w in WRITES])
def test_cypher_refuses_an_empty_name_as_add_node_does(kw, query, message):
    with pytest.raises(knotwright.ValidationError) as info:
        kw.execute(query)
    assert str(info.value) == message
    assert kw.execute("MATCH (n) RETURN count(n) AS c").to_pylist() == [{"c": 1}]
    assert kw.execute("MATCH ()-[r]->() RETURN count(r) AS c").to_pylist() == [{"c": 0}]


def test_add_node_and_add_edge_read_the_same():
    kw = knotwright.KnotWright()
    with pytest.raises(knotwright.ValidationError) as node:
        kw.add_node("")
    a, b = kw.add_node("P"), kw.add_node("P")
    with pytest.raises(knotwright.ValidationError) as edge:
        kw.add_edge(a, "", b)
    assert (str(node.value), str(edge.value)) == (LABEL, TYPE)
