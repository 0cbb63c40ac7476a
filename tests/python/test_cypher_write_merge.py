"""MERGE of relationships and paths from Python, over a project directory: what is matched or
created, the summary and what a reopened engine reads."""

import pytest

from knotwright import _knotwright_rs as native

KNOWS = "MATCH (a)-[:K]->(b) RETURN a.name AS a, b.name AS b ORDER BY a, b"


@pytest.fixture
def project(tmp_path):
    kw = native.KnotWright(str(tmp_path))
    kw.execute("CREATE (:P {name: 'ann'})-[:K {since: 2020}]->(:P {name: 'bob'})")
    return kw, tmp_path


def summary(table):
    row = table.to_pylist()[0]
    return row["nodes_created"], row["edges_created"], row["properties_set"]


@pytest.mark.parametrize(
    "statement, counts, edges",
    [
        ("MATCH (a:P {name: 'ann'}), (b:P {name: 'bob'}) MERGE (a)-[:K]->(b)", (0, 0, 0),
         [("ann", "bob")]),
        ("MATCH (a:P {name: 'bob'}), (b:P {name: 'ann'}) MERGE (a)-[:K]->(b)", (0, 1, 0),
         [("ann", "bob"), ("bob", "ann")]),
        ("MATCH (a:P {name: 'ann'}), (b:P {name: 'bob'}) MERGE (a)-[:K {since: 2021}]->(b)",
         (0, 1, 1), [("ann", "bob"), ("ann", "bob")]),
        ("MERGE (:P {name: 'ann'})-[:K]->(:P {name: 'cy'})", (2, 1, 2),
         [("ann", "bob"), ("ann", "cy")]),
        ("UNWIND ['bob', 'cy', 'cy'] AS x MATCH (a:P {name: 'ann'}) "
         "MERGE (a)-[:K]->(:P {name: x})", (1, 1, 1), [("ann", "bob"), ("ann", "cy")]),
    ],
)
def test_merge_matches_or_creates_and_survives_reopening(project, statement, counts, edges):
    kw, path = project
    assert summary(kw.execute(statement)) == counts
    read = [(row["a"], row["b"]) for row in kw.execute(KNOWS).to_pylist()]
    assert read == edges
    reopened = native.KnotWright(str(path))
    assert [(row["a"], row["b"]) for row in reopened.execute(KNOWS).to_pylist()] == edges


def test_merge_actions_and_returned_relationship(project):
    kw, _ = project
    table = kw.execute(
        "MATCH (a:P {name: 'ann'}), (b:P {name: 'bob'}) MERGE (a)-[r:K]->(b) "
        "ON MATCH SET r.seen = true RETURN r.since AS since, r.seen AS seen"
    )
    assert table.to_pylist() == [{"since": 2020, "seen": True}]


def test_refused_merge_changes_nothing(project):
    kw, _ = project
    with pytest.raises(Exception, match="MERGE property `since` cannot be null"):
        kw.execute("MATCH (a:P {name: 'ann'}), (b:P {name: 'bob'}) MERGE (a)-[:K {since: null}]->(b)")
    assert [(row["a"], row["b"]) for row in kw.execute(KNOWS).to_pylist()] == [("ann", "bob")]


def test_relationship_property_named_like_a_topology_column(project):
    # The engine's own column of that name would shadow the property: it is refused.
    kw, _ = project
    with pytest.raises(native.ValidationError,
                       match='property "src_id" is a reserved edge topology field'):
        kw.execute("MATCH ()-[r:K]->() SET r.src_id = 'mine'")
    table = kw.execute("MATCH (a)-[r:K]->(b) RETURN keys(r) AS k, a.name AS a, b.name AS b")
    assert table.to_pylist() == [{"k": ["since"], "a": "ann", "b": "bob"}]
