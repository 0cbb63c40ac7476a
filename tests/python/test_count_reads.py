"""Counts of every matched row over one, two or three expansions are answered from the adjacency;
each must equal the number of rows the same pattern produces when its rows are read."""

import pytest

from expansion_patterns import ONE_HOP_PATTERNS
from knotwright import _knotwright_rs as native

# Parallel relationships, a self-loop, a cycle, a second relationship type, nodes with one,
# two and no listed labels, and a node without relationships.
NODES = {"a": ["P"], "b": ["P"], "c": ["Q"], "d": ["P", "Q"], "e": ["P"], "f": ["P"]}
EDGES = [
    ("a", "R", "b"), ("a", "R", "b"), ("b", "R", "b"), ("b", "R", "c"), ("c", "R", "a"),
    ("a", "R", "d"), ("d", "R", "e"), ("b", "S", "a"), ("e", "S", "e"), ("d", "S", "d"),
]


@pytest.fixture(scope="module")
def graph():
    kw = native.KnotWright()
    nodes = ", ".join(f"({n}:{':'.join(labels)} {{name: '{n}'}})" for n, labels in NODES.items())
    edges = ", ".join(f"({s})-[:{t}]->({d})" for s, t, d in EDGES)
    kw.execute(f"CREATE {nodes}, {edges}")
    return kw


def explain_text(kw, query: str) -> str:
    return str(kw.explain(query))


COUNTED = ONE_HOP_PATTERNS + [
    "(x:Q)-[:S]->(y:Q)",
    "(x)-[:R]->(y)-[:R]->(z)",
    "(x)-[:R]->(y)<-[:R]-(z)",
    "(x)<-[:R]-(y)-[:R]->(z)",
    "(x)<-[:R]-(y)<-[:R]-(z)",
    "(x)-[:R]-(y)-[:R]-(z)",
    "(x)-[]-(y)-[]-(z)",
    "(x)-[]->(y)-[]->(z)",
    "(x)-[:R]->(y)-[:S]->(z)",
    "(x)-[:S]-(y)-[]-(z)",
    "(x:P)-[:R]->(y:P)-[:R]->(z:P)",
    "(x:Q)-[:R]-(y:Q)-[:R]-(z:Q)",
    "(x)-[:R]->(y:Q)-[:R]->(z:P)",
    "(x)-[:R]-(y)-[:R]->(z)",
    "(x)-[:R]->(y)-[:Nope]->(z)",
    "(x)-[:R]->(y)-[:R]->(z)-[:R]->(w)",
    "(x)-[:R]-(y:Q)-[:R]-(z)-[:R]-(w:P)",
]


# Pairs of steps whose shared relationship cannot be told from the directions and types alone
# keep counting rows.
OVER_ROWS = {"(x)-[:S]-(y)-[]-(z)", "(x)-[:R]-(y)-[:R]->(z)"}


@pytest.mark.parametrize("pattern", COUNTED)
def test_counts_equal_the_rows_read(graph, pattern):
    rows = graph.execute(f"MATCH {pattern} RETURN x.name AS x").num_rows
    query = f"MATCH {pattern} RETURN count(*) AS c"
    assert graph.execute(query).to_pylist() == [{"c": rows}]
    assert ("ExpandCountExec" in explain_text(graph, query)) == (pattern not in OVER_ROWS)


@pytest.mark.parametrize("pattern", COUNTED)
def test_counts_with_a_start_filter(graph, pattern):
    where = "WHERE x.name IN ['a', 'b', 'd']"
    rows = graph.execute(f"MATCH {pattern} {where} RETURN x.name AS x").num_rows
    counted = graph.execute(f"MATCH {pattern} {where} RETURN count(*) AS c").to_pylist()
    assert counted == [{"c": rows}]


# A count of a node or relationship the pattern binds is a count of every row.
VARIABLE_COUNTS = [
    ("(x)-[r:R]->(y)", ["x", "r", "y"]),
    ("(x:P)-[:R]-(y:Q)", ["x", "y"]),
    ("(x)-[:R]->(y)-[s:R]->(z)", ["x", "y", "z", "s"]),
    ("(x)-[:R]-(y:Q)-[:R]-(z)-[:R]-(w:P)", ["x", "w"]),
    ("(x:P)-[:R*1..3]->(y)", ["x", "y"]),
    ("(x)-[:R*2..4]-(y:Q)", ["y"]),
]


@pytest.mark.parametrize("pattern,names", VARIABLE_COUNTS)
def test_counts_of_a_bound_variable(graph, pattern, names):
    rows = graph.execute(f"MATCH {pattern} RETURN x.name AS x").num_rows
    for name in names:
        query = f"MATCH {pattern} RETURN count({name}) AS c"
        assert graph.execute(query).to_pylist() == [{"c": rows}], query
        assert "CountExec" in explain_text(graph, query), query


def test_counts_go_through_the_adjacency(graph):
    for query in (
        "MATCH (x:P)-[:R]->(y:P) RETURN count(*) AS c",
        "MATCH (x:P)-[:R]->(y)-[:R]->(z) WHERE x.name = 'a' RETURN count(*) AS c",
    ):
        assert "ExpandCountExec" in explain_text(graph, query), query


# Shapes whose answer is not the number of expansion rows: the count stays over the rows.
NOT_COUNTED = [
    ("MATCH (x)-[:R]->(y) RETURN count(DISTINCT y) AS c", 5),
    ("MATCH (x)-[:R]->(y) RETURN count(y.missing) AS c", 0),
    ("MATCH (x:P) OPTIONAL MATCH (x)-[:R]->(y:Q) RETURN count(*) AS c", 5),
    ("MATCH (x:P) OPTIONAL MATCH (x)-[:R]->(y:Q) RETURN count(y) AS c", 2),
    ("MATCH (x)-[:R]->(y) RETURN count(x.name) AS c", 7),
    ("MATCH (x)-[:R]->(y) WHERE y.name <> 'b' RETURN count(*) AS c", 4),
    # Three steps in mixed directions.
    ("MATCH (x)-[:R]->(y)<-[:R]-(z)-[:R]->(w) RETURN count(*) AS c", None),
]


@pytest.mark.parametrize("query,expected", NOT_COUNTED)
def test_other_counts_read_rows(graph, query, expected):
    assert "ExpandCountExec" not in explain_text(graph, query)
    if expected is not None:
        assert graph.execute(query).to_pylist() == [{"c": expected}]


def test_counts_follow_writes(graph):
    kw = native.KnotWright()
    kw.execute("CREATE (:P {name: 'a'})-[:R]->(:P {name: 'b'})")
    query = "MATCH (x:P)-[:R]->(y:P) RETURN count(*) AS c"
    assert kw.execute(query).to_pylist() == [{"c": 1}]
    kw.execute("MATCH (x:P {name: 'b'}) CREATE (x)-[:R]->(:P {name: 'c'}), (x)-[:R]->(x)")
    assert kw.execute(query).to_pylist() == [{"c": 3}]
    kw.execute("MATCH (x:P {name: 'c'}) REMOVE x:P SET x:Q")
    assert kw.execute(query).to_pylist() == [{"c": 2}]
