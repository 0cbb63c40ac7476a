"""Under an adopted ontology a relationship matched by a pattern that names its type is written
as an untyped pattern's is: SET, REMOVE, a map and a MERGE action reach the type's table. Read
again after reopening."""

import uuid

import pytest

import knotwright

ONTOLOGY = """\
ontology_id: typed_writes
version: '1'
entity_types:
  - name: L
  - name: M
relation_types:
  - {name: R, src: L, dst: M}
properties:
  - {owner: L, name: a, type: int64}
  - {owner: M, name: b, type: utf8}
  - {owner: R, name: w, type: int64}
"""

GRAPH = "CREATE (:L {a: 1})-[:R {w: 5}]->(:M {b: 'y'}), (:L {a: 2})"
EDGES = "MATCH ()-[r]->() RETURN type(r) AS t, properties(r) AS p"


@pytest.mark.parametrize("mode", ["advisory", "strict"])
@pytest.mark.parametrize(
    "statement, stored",
    [
        ("MATCH (:L)-[r:R]->() SET r.w = 9", {"w": 9}),
        ("MATCH ()-[r:R]->() SET r.w = r.w + 1", {"w": 6}),
        ("MATCH (:L)-[r:R]->() REMOVE r.w", {}),
        ("MATCH (:L)-[r:R]->(:M) SET r += {w: 7}", {"w": 7}),
        ("MATCH (l:L {a: 1}), (m:M) MERGE (l)-[r:R]->(m) ON MATCH SET r.w = 8", {"w": 8}),
        ("MATCH (l:L) OPTIONAL MATCH (l)-[r:R]->() SET r.w = l.a * 10", {"w": 10}),
        ("MATCH (:L)-[r:R]->() WITH r AS e SET e.w = 4", {"w": 4}),
    ],
)
def test_typed_relationship_is_written(tmp_path, mode, statement, stored):
    (tmp_path / "o.yaml").write_text(ONTOLOGY)
    root = tmp_path / "p"
    root.mkdir()
    kw = knotwright.KnotWright(str(root))
    kw.adopt_ontology(str(tmp_path / "o.yaml"), mode, operation_uuid=str(uuid.uuid4()))
    kw.execute(GRAPH)
    kw.execute(statement)
    assert kw.execute(EDGES).to_pylist() == [{"t": "R", "p": stored}]
    assert knotwright.KnotWright(str(root)).execute(EDGES).to_pylist() == [{"t": "R", "p": stored}]
