"""A node or relationship is no property value: written as one (alone, in a list, in a map of
properties, chosen by a CASE or found as a relationship's end), the write is refused in one set
of words that names what it was given, and nothing of it is stored."""

import pytest

import knotwright as kw

GRAPH = "CREATE (:A {k: 1})-[:R {w: 1}]->(:B {k: 2})"

NODE = "invalid argument type: invalid property type for SET value: Node"
RELATIONSHIP = "invalid argument type: invalid property type for SET value: Relationship"

CASES = [
    # (statement, the refusal)
    ("MATCH (n:A) SET n.x = n", NODE),
    ("MATCH (n:A) SET n.x = [n]", NODE),
    ("MATCH ()-[r:R]->() SET r.x = r", RELATIONSHIP),
    ("MATCH (n:A)-[r:R]->() SET n.x = r", RELATIONSHIP),
    ("MATCH (n:A)-[r:R]->() SET n.x = [r]", RELATIONSHIP),
    ("MATCH (n:A) SET n += {x: n}", NODE),
    ("MATCH (n:A) SET n = {k: 5, x: n}", NODE),
    ("MATCH (n:A) CREATE (:C {x: n})", NODE),
    ("MATCH (n:A)-[r:R]->(m) CREATE (n)-[:Q {x: r}]->(m)", RELATIONSHIP),
    ("MATCH (n:A) MERGE (:C {x: n})", NODE),
    ("MATCH (n:A) MERGE (c:C {k: 1}) ON CREATE SET c.x = n", NODE),
    ("MATCH (n:A)-[r:R]->() SET n.x = endNode(r)", NODE),
    ("MATCH (n:A)-[r:R]-() SET n.x = startNode(r)", NODE),
    ("MATCH (n:A)-[:R]->(m) SET n.x = CASE WHEN n.k = 1 THEN m ELSE n END", NODE),
    ("MATCH (n:A)-[:R]->(m) SET n.x = coalesce(n, m)", NODE),
]


@pytest.mark.parametrize("on_disk", [False, True], ids=["memory", "project"])
@pytest.mark.parametrize("statement, message", CASES)
def test_an_entity_as_a_property_value_is_refused(tmp_path, on_disk, statement, message):
    db = kw.KnotWright(str(tmp_path)) if on_disk else kw.KnotWright()
    db.execute(GRAPH)
    with pytest.raises(kw.ExecutionError) as refused:
        db.execute(statement)
    assert str(refused.value) == message
    assert refused.value.code == "KW_EXECUTION"
    # Nothing of the refused write is stored.
    nodes = db.execute("MATCH (n) RETURN n.k AS k, n.x AS x ORDER BY k").to_pylist()
    assert nodes == [{"k": 1, "x": None}, {"k": 2, "x": None}]
    edges = db.execute("MATCH ()-[r]->() RETURN type(r) AS t, r.x AS x").to_pylist()
    assert edges == [{"t": "R", "x": None}]
