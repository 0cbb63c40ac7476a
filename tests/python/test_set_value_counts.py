"""SET counts the property values it writes: each item of a clause counts for each entity it gives
a value, and assigning null removes a value without setting one. The same writes spelled another
way (one clause per item, an evaluated map) count the same. In memory and on a project, read
again after reopening."""

import pytest

from knotwright import _knotwright_rs as native

SETUP = "CREATE (:L {k: 1, a: 'x'})-[:R {w: 1}]->(:L {k: 2})"
NODES = "MATCH (n:L) RETURN n.k AS k, properties(n) AS p ORDER BY k"
EDGES = "MATCH ()-[r:R]->() RETURN properties(r) AS p"
ONE = {"k": 1, "a": "x"}
TWO = {"k": 2}

# (statement, parameters, (properties_set, properties_removed), nodes' properties after)
CASES = [
    pytest.param("MATCH (n:L) SET n.c = 3, n.d = 4", None, (4, 0),
                 [{**ONE, "c": 3, "d": 4}, {**TWO, "c": 3, "d": 4}], id="two-items"),
    pytest.param("MATCH (n:L) SET n += {c: 3, d: 'y'}", None, (4, 0),
                 [{**ONE, "c": 3, "d": "y"}, {**TWO, "c": 3, "d": "y"}], id="literal-map"),
    pytest.param("MATCH (n:L) SET n += $m", {"m": {"c": 3, "d": "y"}}, (4, 0),
                 [{**ONE, "c": 3, "d": "y"}, {**TWO, "c": 3, "d": "y"}], id="parameter-map"),
    pytest.param("MATCH (n:L) SET n.a = null", None, (0, 1), [{"k": 1}, TWO],
                 id="null-removes"),
    pytest.param("MATCH (n:L) SET n.c = CASE WHEN n.k = 1 THEN 'one' END", None, (1, 0),
                 [{**ONE, "c": "one"}, TWO], id="null-on-some-rows"),
    pytest.param("UNWIND [1, 2] AS x MATCH (n:L {k: 1}) SET n.c = x, n.d = x", None, (2, 0),
                 [{**ONE, "c": 2, "d": 2}, TWO], id="one-entity-on-two-rows"),
    pytest.param("UNWIND [1, 2] AS x MATCH (n:L {k: 1}) WITH n, {c: x} AS m SET n += m", None,
                 (1, 0), [{**ONE, "c": 2}, TWO], id="evaluated-map-on-two-rows"),
    pytest.param("UNWIND [1, 2] AS x MATCH (n:L {k: 1}) WITH n, {c: x, k: 1} AS m SET n = m",
                 None, (2, 1), [{"k": 1, "c": 2}, TWO], id="evaluated-replacement-on-two-rows"),
    pytest.param("UNWIND $rows AS r MERGE (n:L {k: r.k}) SET n.c = r.c",
                 {"rows": [{"k": 1}, {"k": 3, "c": 7}]}, (2, 0),
                 [{**ONE}, TWO, {"k": 3, "c": 7}], id="merge-then-set-a-null"),
    pytest.param("MATCH ()-[r:R]->() SET r.x = 1, r.y = 2, r.w = null", None, (2, 1),
                 [ONE, TWO], id="relationship-items"),
]


@pytest.mark.parametrize("statement, params, counts, nodes", CASES)
def test_set_counts_each_value_written(tmp_path, statement, params, counts, nodes):
    for kw in (native.KnotWright(), native.KnotWright(str(tmp_path))):
        kw.execute(SETUP)
        row = kw.execute(statement, params).to_pylist()[0]
        assert (row["properties_set"], row["properties_removed"]) == counts
        assert [r["p"] for r in kw.execute(NODES).to_pylist()] == nodes
    reopened = native.KnotWright(str(tmp_path))
    assert [r["p"] for r in reopened.execute(NODES).to_pylist()] == nodes


def test_relationship_items_are_stored(tmp_path):
    kw = native.KnotWright(str(tmp_path))
    kw.execute(SETUP)
    kw.execute("MATCH ()-[r:R]->() SET r.x = 1, r.y = 2, r.w = null")
    assert native.KnotWright(str(tmp_path)).execute(EDGES).to_pylist() == [{"p": {"x": 1, "y": 2}}]


ROWS = {"rows": [{"k": 1}, {"k": 2}]}

# A value counts once a statement: a SET of a property that a node or relationship created in the
# statement was given already counts nothing more, and later clauses setting a property a clause
# before them counted count it no more. (statement, the counters that move)
STATEMENT_CASES = [
    pytest.param("CREATE (n:M {k: 5}) SET n.k = 6", {"nodes_created": 1, "properties_set": 1},
                 id="create-then-set-its-value"),
    pytest.param("CREATE (n:M {k: 5}) SET n.k = 6 SET n.k = 7",
                 {"nodes_created": 1, "properties_set": 1}, id="create-then-two-sets"),
    pytest.param("CREATE (n:M {k: 5}) SET n += {k: 6, z: 1}",
                 {"nodes_created": 1, "properties_set": 2}, id="create-then-merge-map"),
    pytest.param("CREATE (n:M {k: 5}) WITH n, {k: 6} AS m SET n = m",
                 {"nodes_created": 1, "properties_set": 1}, id="create-then-evaluated-map"),
    pytest.param("CREATE (:M)-[r:R {w: 1}]->(:M) SET r.w = 2",
                 {"nodes_created": 2, "edges_created": 1, "properties_set": 1},
                 id="create-then-set-relationship"),
    pytest.param("MATCH (a:L {k: 1}) CREATE (a)-[:R {w: 2}]->(b:M {k: 9}) SET b.k = 10",
                 {"nodes_created": 1, "edges_created": 1, "properties_set": 2},
                 id="match-create-then-set"),
    pytest.param("UNWIND $rows AS r CREATE (n:M {k: r.k}) SET n.k = r.k + 1",
                 {"nodes_created": 2, "properties_set": 2}, id="rows-create-then-set"),
    pytest.param("MERGE (n:M {k: 3}) ON CREATE SET n.k = 4",
                 {"nodes_created": 1, "properties_set": 1}, id="merge-on-create-its-key"),
    pytest.param("CREATE (n:M {k: 5}) REMOVE n.k SET n.k = 6",
                 {"nodes_created": 1, "properties_set": 2, "properties_removed": 1},
                 id="create-remove-then-set"),
    pytest.param("CREATE (n:M) WITH n UNWIND [1, 2] AS i SET n.c = i",
                 {"nodes_created": 1, "properties_set": 1}, id="create-then-set-on-two-rows"),
    pytest.param("MATCH (n:L) SET n.k = 1 SET n.k = 2", {"properties_set": 2},
                 id="stored-set-twice"),
    pytest.param("MATCH (n:L) SET n.c = 1 SET n += {c: 2}", {"properties_set": 2},
                 id="stored-item-then-map"),
    pytest.param("MATCH (n:L) WITH n, {c: 1} AS m SET n += m SET n.c = 2",
                 {"properties_set": 2}, id="stored-evaluated-map-then-item"),
    pytest.param("MATCH (n:L) SET n.c = 1 REMOVE n.c SET n.c = 2",
                 {"properties_set": 2, "properties_removed": 2}, id="stored-set-remove-set"),
    pytest.param("MATCH ()-[r:R]->() SET r.w = 2 SET r.w = 3", {"properties_set": 1},
                 id="stored-relationship-set-twice"),
    pytest.param("MERGE (n:L {k: 1}) ON MATCH SET n.c = 4 SET n.c = 5", {"properties_set": 1},
                 id="merge-on-match-then-set"),
    pytest.param("UNWIND $rows AS r MATCH (n:L {k: r.k}) SET n.c = r.k SET n.c = 0",
                 {"properties_set": 2}, id="rows-set-twice"),
    pytest.param("UNWIND [1, 2] AS i MATCH (n:L {k: 1}) SET n.c = i SET n.c = i + 1",
                 {"properties_set": 1}, id="runs-set-twice"),
]

SUMMARY = ["nodes_created", "edges_created", "nodes_deleted", "edges_deleted", "properties_set",
           "properties_removed"]


@pytest.mark.parametrize("statement, moved", STATEMENT_CASES)
def test_a_value_counts_once_a_statement(tmp_path, statement, moved):
    expected = {name: moved.get(name, 0) for name in SUMMARY}
    for kw in (native.KnotWright(), native.KnotWright(str(tmp_path))):
        kw.execute(SETUP)
        assert kw.execute(statement, ROWS).to_pylist()[0] == expected
