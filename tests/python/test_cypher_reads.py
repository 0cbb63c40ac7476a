import uuid

import pytest

from knotwright import _knotwright_rs as native


@pytest.fixture(scope="module")
def graph():
    kw = native.KnotWright()
    kw.execute(
        "CREATE (:P {name: 'Ann', age: 30})-[:R {name: 'r1', since: 2001}]->"
        "(:P {name: 'Bob', age: 40})"
    )
    return kw


# A scalar named like a property of an entity matched later keeps its own value, and the
# property keeps its own.
SCALAR_NAMED_LIKE_A_PROPERTY = [
    (
        "WITH 'Bob' AS name MATCH (a:P {name: 'Ann'}) RETURN a.name AS p, name AS s",
        [{"p": "Ann", "s": "Bob"}],
    ),
    (
        "UNWIND ['x', 'y'] AS name MATCH (a:P {name: 'Ann'}) RETURN a.name AS p, name AS s "
        "ORDER BY s",
        [{"p": "Ann", "s": "x"}, {"p": "Ann", "s": "y"}],
    ),
    (
        "WITH 'Bob' AS name MATCH (a:P) WHERE a.name = name RETURN a.age AS age",
        [{"age": 40}],
    ),
    (
        "WITH 35 AS age MATCH (a:P) WHERE a.age > age RETURN a.name AS p, age",
        [{"p": "Bob", "age": 35}],
    ),
    (
        "WITH 'zz' AS name, 2000 AS since MATCH (a:P)-[r:R]->(b:P) "
        "WHERE r.since > since RETURN r.name AS rn, a.name AS an, name, since",
        [{"rn": "r1", "an": "Ann", "name": "zz", "since": 2000}],
    ),
    (
        "WITH 'Ann' AS name MATCH (a:P {name: name}) WITH a, name "
        "MATCH (a)-[r:R]->(b) RETURN b.name AS b, name",
        [{"b": "Bob", "name": "Ann"}],
    ),
    (
        "MATCH (a:P {name: 'Ann'}) WITH a.name AS name MATCH (b:P) WHERE b.name <> name "
        "RETURN b.name AS b, name",
        [{"b": "Bob", "name": "Ann"}],
    ),
    (
        "WITH 'q' AS name OPTIONAL MATCH (a:P {name: 'Nobody'}) RETURN a.name AS p, name",
        [{"p": None, "name": "q"}],
    ),
]


@pytest.mark.parametrize("query,expected", SCALAR_NAMED_LIKE_A_PROPERTY)
def test_scalar_named_like_a_property_of_a_later_match(graph, query, expected):
    assert graph.execute(query).to_pylist() == expected


def test_text_forms_of_a_node_uuid_are_canonical(graph):
    raw = graph.execute("MATCH (a:P {name: 'Ann'}) RETURN a.node_uuid AS u").column("u")[0].as_py()
    text = str(uuid.UUID(bytes=raw))
    rows = graph.execute(
        "MATCH (a:P {name: 'Ann'}) WITH a.node_uuid AS u RETURN toString(u) AS t, "
        "substring(toString(u), 8, 1) = '-' AS hyphenated"
    ).to_pylist()
    assert rows == [{"t": text, "hyphenated": True}]


def test_scalar_named_like_a_property_before_a_match_that_writes():
    kw = native.KnotWright()
    kw.execute("CREATE (:P {name: 'Ann'})")
    query = (
        "WITH 'Bob' AS name MATCH (a:P {name: 'Ann'}) SET a.x = name "
        "RETURN a.name AS p, name, a.x AS x"
    )
    assert kw.execute(query).to_pylist() == [{"p": "Ann", "name": "Bob", "x": "Bob"}]


# Expansions keep what they read of the stored tables for one statement only: every statement
# after a write sees the new relationships, their properties and the nodes they reach, whatever
# columns it reads of them.
def test_expansions_follow_writes_between_statements():
    kw = native.KnotWright()
    kw.execute("CREATE (:P {name: 'a'})-[:R {w: 1}]->(:P {name: 'b'})")
    count = "MATCH (x:P)-[:R]->(y:P) RETURN count(*) AS c"
    props = "MATCH (x:P)-[r:R]->(y:P) RETURN x.name AS x, r.w AS w, y.name AS y ORDER BY w"
    ends = "MATCH (x:P)-[r:R]->(y) RETURN type(r) AS t, y.name AS y ORDER BY y"
    assert kw.execute(count).to_pylist() == [{"c": 1}]
    assert kw.execute(props).to_pylist() == [{"x": "a", "w": 1, "y": "b"}]
    kw.execute("MATCH (x:P {name: 'b'}) CREATE (x)-[:R {w: 2}]->(:P {name: 'c'})")
    kw.execute("MATCH (:P)-[r:R]->(:P {name: 'b'}) SET r.w = 5")
    assert kw.execute(count).to_pylist() == [{"c": 2}]
    assert kw.execute(props).to_pylist() == [
        {"x": "b", "w": 2, "y": "c"},
        {"x": "a", "w": 5, "y": "b"},
    ]
    assert kw.execute(ends).to_pylist() == [{"t": "R", "y": "b"}, {"t": "R", "y": "c"}]
