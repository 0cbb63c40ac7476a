"""MERGE takes its rows in order: a row matches what the rows before it created, and what their
ON CREATE and ON MATCH actions left, as a later statement would. A relationship written without
direction between two bound nodes is one pattern from either end. In memory and on a project,
read again after reopening."""

import pytest

from knotwright import _knotwright_rs as native

SETUP = "CREATE (:L {k: 7}), (:L {k: 8})"
NODES = "MATCH (n) RETURN labels(n)[0] AS l, properties(n) AS p ORDER BY l, p.k"
EDGES = ("MATCH (a)-[e]->(b) RETURN a.k AS a, b.k AS b, properties(e) AS p "
         "ORDER BY a, b, p.w")
ENDS = "UNWIND $rows AS r MATCH (a:L {k: r.a}), (b:L {k: r.b}) "
SWAPPED = {"rows": [{"a": 7, "b": 8}, {"a": 8, "b": 7}]}
L7, L8 = {"l": "L", "p": {"k": 7}}, {"l": "L", "p": {"k": 8}}


def n(k=None, **more):
    return {"l": "N", "p": {**({} if k is None else {"k": k}), **more}}


# (statement, parameters, (nodes_created, edges_created), nodes after, edges after as (a, b, p))
CASES = [
    pytest.param(ENDS + "MERGE (a)-[:R]-(b)", SWAPPED, (0, 1), [L7, L8], [(7, 8, {})],
                 id="undirected-ends-swapped"),
    pytest.param(ENDS + "MERGE (a)-[e:R]-(b) ON CREATE SET e.c = r.a ON MATCH SET e.m = r.a",
                 SWAPPED, (0, 1), [L7, L8], [(7, 8, {"c": 7, "m": 8})],
                 id="undirected-second-row-matches"),
    pytest.param("UNWIND $rows AS r MERGE (a:N {k: r.a}) MERGE (b:N {k: r.b}) MERGE (a)-[:R]-(b)",
                 {"rows": [{"a": 1, "b": 2}, {"a": 2, "b": 1}]}, (2, 1),
                 [L7, L8, n(1), n(2)], [(1, 2, {})], id="undirected-ends-merged-first"),
    pytest.param("UNWIND [1, 1] AS i MERGE (x:N {k: i}) ON CREATE SET x.k = 5", None, (2, 0),
                 [L7, L8, n(5), n(5)], [], id="on-create-changes-the-key"),
    pytest.param("UNWIND [1, 1, 1] AS i MERGE (x:N {k: i}) ON MATCH SET x.k = 11", None, (2, 0),
                 [L7, L8, n(1), n(11)], [], id="on-match-changes-the-key"),
    pytest.param("UNWIND [1, 1, 5] AS i MERGE (x:N {k: i}) ON MATCH SET x.k = 5", None, (1, 0),
                 [L7, L8, n(5)], [], id="on-match-moves-to-a-later-key"),
    pytest.param("UNWIND [1, 1, 1] AS i MERGE (x:N {k: i}) ON MATCH SET x.k = x.k + 10", None,
                 (2, 0), [L7, L8, n(1), n(11)], [], id="on-match-key-read-from-the-entity"),
    pytest.param("UNWIND [1, 1] AS i MERGE (x:N {k: i}) ON CREATE SET x = {k: 2, i: i}", None,
                 (2, 0), [L7, L8, n(2, i=1), n(2, i=1)], [], id="on-create-map-replaces-the-key"),
    pytest.param(ENDS + "MERGE (a)-[e:R {w: 1}]->(b) ON CREATE SET e.w = 10",
                 {"rows": [{"a": 7, "b": 8}, {"a": 7, "b": 8}]}, (0, 2), [L7, L8],
                 [(7, 8, {"w": 10}), (7, 8, {"w": 10})], id="relationship-key-changed"),
]


def edges_of(kw):
    return [(row["a"], row["b"], row["p"]) for row in kw.execute(EDGES).to_pylist()]


@pytest.mark.parametrize("statement, params, counts, nodes, edges", CASES)
def test_merge_rows_see_earlier_rows(tmp_path, statement, params, counts, nodes, edges):
    for kw in (native.KnotWright(), native.KnotWright(str(tmp_path))):
        kw.execute(SETUP)
        row = kw.execute(statement, params).to_pylist()[0]
        assert (row["nodes_created"], row["edges_created"]) == counts
        assert kw.execute(NODES).to_pylist() == nodes
        assert edges_of(kw) == edges
    reopened = native.KnotWright(str(tmp_path))
    assert reopened.execute(NODES).to_pylist() == nodes
    assert edges_of(reopened) == edges


def test_undirected_merge_binds_each_row_once():
    kw = native.KnotWright()
    kw.execute(SETUP)
    table = kw.execute(ENDS + "MERGE (a)-[e:R]-(b) ON CREATE SET e.c = r.a RETURN r.a AS a, e.c AS c",
                       SWAPPED)
    assert table.to_pylist() == [{"a": 7, "c": 7}, {"a": 8, "c": 7}]


# An action that writes a variable bound before the clause: each row's pattern reads what the
# rows before it wrote there.
@pytest.mark.parametrize("query, nodes, counter", [
    ("MATCH (c:C) UNWIND [1, 1] AS i MERGE (n:N {k: c.v}) ON CREATE SET c.v = c.v + 1",
     [1, 2], 3),
    ("MATCH (c:C) UNWIND [1, 1, 1] AS i MERGE (n:N {k: c.v % 2}) ON CREATE SET c.v = c.v + 1",
     [0, 1], 3),
    # The bound node is one the pattern refers to.
    ("MATCH (c:C) UNWIND [1, 1] AS i MERGE (c)-[:R]->(n:N {k: c.v}) ON CREATE SET c.v = c.v + 1",
     [1, 2], 3),
])
def test_merge_patterns_read_what_earlier_rows_actions_wrote(query, nodes, counter):
    kw = native.KnotWright()
    kw.execute("CREATE (:C {v: 1})")
    kw.execute(query)
    assert [r["k"] for r in kw.execute("MATCH (n:N) RETURN n.k AS k ORDER BY k").to_pylist()] == nodes
    assert kw.execute("MATCH (c:C) RETURN c.v AS v").to_pylist() == [{"v": counter}]
