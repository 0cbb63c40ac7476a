import pyarrow as pa
import pytest

import knotwright


@pytest.fixture
def triangles():
    """Two triangles joined by one edge, plus a lone node; created in name order."""
    kw = knotwright.KnotWright()
    for name in ["a", "b", "c", "d", "e", "f", "g"]:
        kw.execute(f"CREATE (:Person {{name: '{name}'}})")
    for src, dst in [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("d", "e"), ("e", "f"),
                     ("f", "d")]:
        kw.execute(f"MATCH (x:Person {{name: '{src}'}}), (y:Person {{name: '{dst}'}}) "
                   "CREATE (x)-[:KNOWS]->(y)")
    return kw


def communities(table):
    return dict(zip(table.column("name").to_pylist(), table.column("community_id").to_pylist()))


@pytest.mark.parametrize("by", ["louvain", "leiden", "modularity_optimization"])
def test_modularity_members_split_the_triangles(triangles, by):
    table = triangles.cluster("Person", by=by)
    assert isinstance(table, pa.Table)
    assert table.column_names[:2] == ["node_uuid", "community_id"]
    assert table.schema.field("community_id").type == pa.int64()
    assert table.schema.field("node_uuid").type == pa.binary(16)
    meta = table.schema.metadata
    assert meta[b"knotwright.verb"] == b"cluster"
    assert meta[b"knotwright.algorithm"] == by.encode()
    ids = communities(table)
    assert ids["a"] == ids["b"] == ids["c"]
    assert ids["d"] == ids["e"] == ids["f"]
    assert len({ids["a"], ids["d"], ids["g"]}) == 3
    # Numbered by first appearance in node order.
    assert table.column("community_id").to_pylist()[0] == 0
    assert triangles.cluster("Person", by=by, directed=True) == table


@pytest.mark.parametrize(
    "by, directed, expected",
    [
        ("components", False, {"a": 0, "d": 0, "g": 1}),
        ("strongly_connected", True, {"a": 0, "d": 1, "g": 2}),
        ("biconnected", False, {"a": 0, "d": 1, "e": 2, "g": 3}),
    ],
)
def test_component_members(triangles, by, directed, expected):
    ids = communities(triangles.cluster("Person", by=by, directed=directed))
    assert {name: ids[name] for name in expected} == expected


@pytest.mark.parametrize("by", ["components", "fastgreedy"])
def test_members_over_row_ends_before_and_after_the_projection_is_kept(triangles, by):
    """The first call reads the stored rows' ends; once a projection of the same request is kept
    (preparing an invocation keeps it), the call reads that: the answers are the same."""
    kw = triangles
    kw.execute("MATCH (g:Person {name: 'g'}) CREATE (g)-[:KNOWS]->(g)")
    kw.execute("MATCH (g:Person {name: 'g'}), (a:Person {name: 'a'}) "
               "CREATE (g)-[:LIKES]->(:Robot {name: 'r'})-[:KNOWS]->(a), (a)-[:LIKES]->(g)")
    kw.execute("MATCH (a:Person {name: 'a'}), (b:Person {name: 'b'}) CREATE (a)-[:KNOWS]->(b)")
    for options in [{}, {"directed": True}, {"via": "LIKES"}, {"via": "KNOWS"}]:
        first = kw.cluster("Person", by=by, **options)
        kw.prepare_cluster_invocation("Person", by=by, **options)
        assert kw.cluster("Person", by=by, **options) == first, options
    ids = communities(kw.cluster("Person", by="components", via="LIKES"))
    assert ids["a"] == ids["g"] != ids["b"]


def test_via_narrows_the_relationships(triangles):
    assert set(triangles.cluster("Person", by="components", via="LIKES")
               .column("community_id").to_pylist()) == set(range(7))


@pytest.fixture
def points():
    kw = knotwright.KnotWright()
    coords = [(0.0, 0.0), (0.1, 0.0), (0.0, 0.1), (0.1, 0.1), (0.05, 0.05),
              (10.0, 10.0), (10.1, 10.0), (10.0, 10.1), (10.1, 10.1), (10.05, 10.05),
              (50.0, -50.0)]
    for i, (x, y) in enumerate(coords):
        kw.execute(f"CREATE (:Item {{n: {i}, emb: [{x}, {y}]}})")
    return kw


def test_vector_members(points):
    table = points.cluster("Item", by="hdbscan", vector_property="emb")
    labels = dict(zip(table.column("n").to_pylist(), table.column("community_id").to_pylist()))
    assert [labels[i] for i in range(5)] == [0] * 5
    assert [labels[i] for i in range(5, 10)] == [1] * 5
    assert labels[10] == -1
    kmeans = points.cluster("Item", by="k_means", vector_property="emb")
    assert kmeans.num_rows == 11
    assert kmeans.column("community_id").to_pylist()[0] == 0


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"by": "Louvain"}, knotwright.ValidationError,
         "unknown cluster algorithm `Louvain`; use a catalogued `by=` value"),
        ({"by": "louvain", "via": ""}, knotwright.ValidationError,
         'invalid cluster relationship selector ""'),
        ({"by": "louvain", "vector_property": "emb"}, knotwright.ValidationError,
         "cluster.louvain does not accept vector_property"),
        ({"by": "k_means"}, knotwright.ValidationError, "cluster.k_means requires vector_property"),
        ({"by": "k_means", "vector_property": "emb", "via": "KNOWS"}, knotwright.ValidationError,
         "cluster.k_means does not accept via"),
        ({"by": "hdbscan", "vector_property": ""}, knotwright.ValidationError,
         'invalid cluster vector property ""'),
        ({"by": "louvain", "write_property": "community_id"}, knotwright.ValidationError,
         'invalid algorithm write_property name "community_id"'),
        ({"by": "louvain", "write_property": "name"}, knotwright.ValidationError,
         'write_property "name" collides with existing Utf8 data'),
    ],
)
def test_cluster_refusals(triangles, kwargs, error, message):
    with pytest.raises(error) as info:
        triangles.cluster("Person", **kwargs)
    assert str(info.value) == message


def test_label_checks(triangles):
    with pytest.raises(knotwright.ValidationError) as info:
        triangles.cluster(" Person", by="louvain")
    assert str(info.value) == 'invalid cluster label " Person"'
    # A label that is not a plain name selects nothing and reads no file outside the project.
    assert triangles.cluster("../Person", by="louvain").num_rows == 0


@pytest.mark.parametrize("write_property", [None, "group"])
def test_user_property_named_community_id_makes_the_answer_ambiguous(write_property):
    kw = knotwright.KnotWright()
    kw.execute("CREATE (:Person {name: 'a', community_id: 'mine'})-[:KNOWS]->"
               "(:Person {name: 'b'})")
    with pytest.raises(knotwright.ExecutionError) as info:
        kw.cluster("Person", by="components", write_property=write_property)
    assert str(info.value) == (
        "C++ algorithm execution failed: invalid algorithm property materialization: "
        "property column community_id is ambiguous across selected tables or result fields")
    assert kw.execute("MATCH (p:Person) RETURN p.group AS g").column("g").to_pylist() == [None,
                                                                                           None]


def test_empty_label_gives_no_rows(triangles):
    table = triangles.cluster("Nobody", by="louvain")
    assert table.num_rows == 0
    assert table.column_names[:2] == ["node_uuid", "community_id"]


def test_prepare_cluster_invocation(triangles):
    descriptor = triangles.prepare_cluster_invocation("Person", by="louvain")
    assert descriptor.verb == "cluster"
    assert descriptor.algorithm == "louvain"
    again = triangles.prepare_cluster_invocation("Person", by="louvain", via="*")
    assert again.canonical_bytes == descriptor.canonical_bytes
    # Louvain's projection ignores direction; the components projection follows it.
    directed = triangles.prepare_cluster_invocation("Person", by="louvain", directed=True)
    assert directed.projection_fingerprint == descriptor.projection_fingerprint
    components = [triangles.prepare_cluster_invocation("Person", by="components", directed=d)
                  for d in (False, True)]
    assert components[0].projection_fingerprint == descriptor.projection_fingerprint
    assert components[1].projection_fingerprint != descriptor.projection_fingerprint
    with pytest.raises(TypeError):
        triangles.prepare_cluster_invocation("Person", by="louvain", write_property="c")


def test_prepare_vector_cluster_invocation(points):
    descriptor = points.prepare_cluster_invocation("Item", by="k_means", vector_property="emb")
    assert descriptor.algorithm == "k_means"
    with pytest.raises(knotwright.ValidationError) as info:
        points.prepare_cluster_invocation("Item", by="k_means")
    assert str(info.value) == "cluster.k_means requires vector_property"


def test_k_core_decomposition_numbers_nodes_by_core(triangles):
    ids = communities(triangles.cluster("Person", by="k_core_decomposition"))
    # Every triangle node is in the 2-core; the lone node is in none.
    assert {ids[n] for n in "abcdef"} == {2}
    assert ids["g"] == 0


def test_write_property_stores_the_communities(triangles):
    table = triangles.cluster("Person", by="components", write_property="community")
    stored = triangles.execute("MATCH (p:Person) RETURN p.name AS name, p.community AS c")
    written = dict(zip(stored.column("name").to_pylist(), stored.column("c").to_pylist()))
    assert written == communities(table)
    assert "community" in triangles.cluster("Person", by="louvain").column_names
