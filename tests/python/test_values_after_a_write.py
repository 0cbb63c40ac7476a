"""Values a statement reads after its own write: a node bound after the write (matched, merged,
beside a relationship or in a path) holds every property it has, the ones the statement just wrote
included, and one its label only ever held as nulls is not asked for."""

import pytest

import knotwright

GRAPH = "CREATE (:C {k: 1})-[:R]->(:C {k: 2})"
# Label C and type R then have a property held as nulls only.
NULLS = ["MATCH (c:C) SET c.t = null", "MATCH ()-[r:R]->() SET r.z = null"]


@pytest.fixture(params=["memory", "project"])
def engine(request, tmp_path):
    if request.param == "memory":
        return knotwright.KnotWright()
    return knotwright.KnotWright(str(tmp_path))


# (setup after the graph, statement that writes then reads, the same read as its own statement)
AGREES_WITH_A_LATER_READ = [
    pytest.param(
        NULLS,
        "MATCH (c:C) SET c.u = 7 WITH c "
        "RETURN c.k AS k, [(c)-[:R]->(x) | x][0].u AS a ORDER BY k",
        "MATCH (c:C) RETURN c.k AS k, [(c)-[:R]->(x) | x][0].u AS a ORDER BY k",
        id="property-of-a-comprehension-element",
    ),
    pytest.param(
        NULLS,
        "MATCH (c:C) SET c.w = 9 WITH c RETURN c.k AS k, [(c)-[:R]->(x) | x] AS xs ORDER BY k",
        "MATCH (c:C) RETURN c.k AS k, [(c)-[:R]->(x) | x] AS xs ORDER BY k",
        id="nodes-of-a-comprehension",
    ),
    pytest.param(
        NULLS,
        "MATCH (c:C) SET c.v = 8 WITH c MATCH (c)-[:R]->(x) RETURN x.v AS v, x",
        "MATCH (c:C)-[:R]->(x) RETURN x.v AS v, x",
        id="node-of-a-match-after-with",
    ),
    pytest.param(
        NULLS,
        "MATCH (c:C) SET c.q = 3 WITH count(c) AS n MATCH p = (a)-[:R]->(b) RETURN p",
        "MATCH p = (a)-[:R]->(b) RETURN p",
        id="path-of-a-match-after-with",
    ),
    pytest.param(
        NULLS,
        "MATCH (c:C) SET c.q = 3 WITH c RETURN c.k AS k, [p = (c)-[:R]->() | p] AS ps ORDER BY k",
        "MATCH (c:C) RETURN c.k AS k, [p = (c)-[:R]->() | p] AS ps ORDER BY k",
        id="paths-of-a-comprehension",
    ),
    pytest.param(
        NULLS,
        "MATCH (c:C) SET c.y = 4 WITH c RETURN c.k AS k, [(c)-[s:R]->(x) | [s, x]] AS sx "
        "ORDER BY k",
        "MATCH (c:C) RETURN c.k AS k, [(c)-[s:R]->(x) | [s, x]] AS sx ORDER BY k",
        id="relationship-and-node-of-a-comprehension",
    ),
    pytest.param(
        [],
        "MATCH (c:C) SET c.s = 5 WITH c MATCH (c)-[:R]->(x) RETURN x.s AS s, x",
        "MATCH (c:C)-[:R]->(x) RETURN x.s AS s, x",
        id="property-new-to-the-label",
    ),
    pytest.param(
        ["MATCH (c:C) SET c.s = 5"],
        "UNWIND [2, 3] AS i MERGE (x:C {k: i}) RETURN x",
        "UNWIND [2, 3] AS i MATCH (x:C {k: i}) RETURN x",
        id="merged-nodes-matched-and-created",
    ),
    pytest.param(
        [],
        "MATCH (c:C) SET c.s = 5 WITH count(c) AS n MERGE (x:C {k: 2}) RETURN x",
        "MATCH (x:C {k: 2}) RETURN x",
        id="merged-node-after-a-write",
    ),
]


@pytest.mark.parametrize("setup, statement, later", AGREES_WITH_A_LATER_READ)
def test_a_read_after_a_write_agrees_with_a_later_read(engine, setup, statement, later):
    for s in [GRAPH, *setup]:
        engine.execute(s)
    got = engine.execute(statement).to_pylist()
    assert got == engine.execute(later).to_pylist()


# (setup after the graph, statement, read, rows)
STORES = [
    pytest.param(
        [],
        "MATCH (c:C) SET c.s = 5 WITH c SET c.t = [(c)-[:R]->(x) | x][0].s",
        [{"k": 1, "t": 5}, {"k": 2, "t": None}],
        id="node-property-written-first",
    ),
    pytest.param(
        NULLS,
        "MATCH (c:C) SET c.s = 5 WITH c SET c.t = [(c)-[:R]->(x) | x][0].s",
        [{"k": 1, "t": 5}, {"k": 2, "t": None}],
        id="node-property-written-first-beside-nulls",
    ),
]


@pytest.mark.parametrize("setup, statement, rows", STORES)
def test_a_value_read_after_a_write_is_stored(engine, setup, statement, rows):
    for s in [GRAPH, *setup]:
        engine.execute(s)
    engine.execute(statement)
    assert engine.execute("MATCH (c:C) RETURN c.k AS k, c.t AS t ORDER BY k").to_pylist() == rows
