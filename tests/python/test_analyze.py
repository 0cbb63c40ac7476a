import pyarrow as pa
import pytest

import knotwright


@pytest.fixture
def triangle():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (a:City {name: 'a'})-[:ROAD {km: 1.5}]->(b:City {name: 'b'}), "
               "(b)-[:ROAD {km: 2.0}]->(c:City {name: 'c'}), (c)-[:ROAD {km: 4.0}]->(a)")
    return kw


def test_triad_census_has_sixteen_rows(triangle):
    table = triangle.analyze("City", by="triad_census")
    assert isinstance(table, pa.Table)
    assert table.column_names == ["triad_type", "count"]
    assert table.num_rows == 16
    counts = dict(zip(table.column("triad_type").to_pylist(), table.column("count").to_pylist()))
    assert counts["030C"] == 1
    assert sum(counts.values()) == 1
    meta = table.schema.metadata
    assert meta[b"knotwright.verb"] == b"analyze"
    assert meta[b"knotwright.algorithm"] == b"triad_census"


def test_automorphisms_of_a_triangle(triangle):
    assert triangle.analyze("City", by="count_automorphisms", directed=False).to_pylist() == [
        {"count": 6}]
    assert triangle.analyze(by="count_automorphisms").to_pylist() == [{"count": 3}]


@pytest.mark.parametrize(
    "by, kwargs, expected",
    [
        ("triangle_count", {"directed": False}, [{"triangle_count": 1}]),
        ("transitivity", {"directed": False}, [{"transitivity": 1.0}]),
        ("is_dag", {}, [{"is_dag": False}]),
        ("is_dag", {"directed": False}, [{"is_dag": False}]),
        ("bridges", {"directed": False}, []),
        ("articulation_points", {"directed": False}, []),
        ("is_planar", {"directed": False}, [{"is_planar": True}]),
        ("chromatic_number", {"directed": False}, [{"chromatic_number": 3}]),
        ("has_euler_circuit", {}, [{"has_euler_circuit": True}]),
        ("has_euler_path", {"directed": False}, [{"has_euler_path": True}]),
        ("find_cycles", {"directed": False, "via": "NONE"}, []),
    ],
)
def test_structural_answers(triangle, by, kwargs, expected):
    assert triangle.analyze("City", by=by, **kwargs).to_pylist() == expected


def test_walks_and_colourings_cover_the_graph(triangle):
    circuit = triangle.analyze("City", by="euler_circuit", directed=False).to_pylist()
    assert len(circuit) == 1
    assert len(circuit[0]["node_path"]) == 4 and circuit[0]["node_path"][0] == circuit[0]["node_path"][-1]
    assert len(set(circuit[0]["edge_path"])) == 3
    colours = triangle.analyze("City", by="edge_coloring", directed=False)
    assert sorted(colours.column("color").to_pylist()) == [0, 1, 2]
    cycles = triangle.analyze("City", by="find_cycles").to_pylist()
    assert len(cycles) == 1 and len(cycles[0]["cycle"]) == 3


def test_modularity_reads_the_partition_property():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (a:City {part: 1})-[:ROAD {km: 1.5}]->(b:City {part: 1}), "
               "(b)-[:ROAD {km: 2.0}]->(c:City {part: 2}), (c)-[:ROAD {km: 4.0}]->(a)")
    plain = kw.analyze("City", by="modularity", directed=False, partition_property="part")
    assert plain.to_pylist()[0]["modularity"] == pytest.approx(-2.0 / 9.0, abs=1e-12)
    weighted = kw.analyze("City", by="modularity", directed=False, partition_property="part",
                          weight="km")
    assert weighted.to_pylist()[0]["modularity"] == pytest.approx(-0.32, abs=1e-12)
    with pytest.raises(knotwright.ValidationError) as info:
        kw.analyze("City", by="modularity", directed=False, partition_property="zone")
    assert "is missing a partition value" in str(info.value)


def test_unknown_label_selects_nothing(triangle):
    assert triangle.analyze("Town", by="triangle_count", directed=False).to_pylist() == [
        {"triangle_count": 0}]


def test_rows_do_not_depend_on_load_order():
    tables = []
    for order in ([("a", "b"), ("b", "c"), ("c", "d")], [("c", "d"), ("a", "b"), ("b", "c")]):
        kw = knotwright.KnotWright()
        kw.execute("CREATE (:N {name: 'a'}), (:N {name: 'b'}), (:N {name: 'c'}), (:N {name: 'd'})")
        for src, dst in order:
            kw.execute(f"MATCH (x:N {{name: '{src}'}}), (y:N {{name: '{dst}'}}) CREATE (x)-[:R]->(y)")
        table = kw.analyze("N", by="triad_census")
        tables.append(table.to_pylist())
    assert tables[0] == tables[1]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"by": "Triangle_Count"}, knotwright.ValidationError,
         "unknown analyze algorithm `Triangle_Count`; use a catalogued `by=` value"),
        ({"by": "minimum_spanning_tree"}, knotwright.ValidationError,
         "minimum_spanning_tree requires directed=false"),
        ({"by": "is_dag", "embedding_options": {}}, knotwright.ValidationError,
         "is_dag does not accept embedding_options"),
        ({"by": "node2vec", "k": 2}, knotwright.ValidationError,
         "embedding algorithms do not accept partition_property or k"),
        ({"by": "node2vec", "embedding_options": {"dimension": 3}}, knotwright.ValidationError,
         'unknown node2vec option "dimension"'),
        ({"by": "node2vec", "embedding_options": {"epochs": -1}}, knotwright.ValidationError,
         "node2vec epochs must be nonnegative"),
        ({"by": "node2vec", "embedding_options": {"epochs": 1.5}}, knotwright.ValidationError,
         "node2vec epochs must be an integer"),
        ({"by": "node2vec", "embedding_options": {"epochs": 0}}, knotwright.ValidationError,
         "node2vec epochs must be greater than zero"),
        ({"by": "node2vec", "embedding_options": {"seed": 2**64}}, knotwright.ValidationError,
         "node2vec seed must fit unsigned 64-bit"),
        ({"by": "graphsage", "embedding_options": {"aggregator": "max"}},
         knotwright.ValidationError, 'graphsage aggregator must be "mean"'),
        ({"by": "graphsage", "directed": True}, knotwright.ValidationError,
         "graphsage requires directed=false"),
        ({"by": "graphsage", "embedding_options": {"sample_sizes": [5]}},
         knotwright.ValidationError, "graphsage sample_sizes length must equal layers"),
        ({"by": "fast_random_projection", "embedding_options": {"feature_properties": "age"}},
         knotwright.ValidationError,
         "fast_random_projection feature_properties must be an ordered list of property names"),
        ({"by": "hashgnn", "embedding_options": {"heterogeneous": True}},
         knotwright.ValidationError,
         "heterogeneous hashgnn requires node_type_property and relationship_type_property"),
        ({"by": "topological_sort", "via": " ROAD"}, knotwright.ValidationError,
         'invalid analyze relationship selector " ROAD"'),
    ],
)
def test_refusals(triangle, kwargs, error, message):
    with pytest.raises(error) as info:
        triangle.analyze("City", **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"by": "hashgnn", "embedding_options": {"heterogeneous": 1}},
        {"by": "node2vec", "embedding_options": {"p": "x"}},
        {"by": "is_dag", "directed": 1},
        {"by": "node2vec", "embedding_options": {1: 2}},
    ],
)
def test_wrong_python_types(triangle, kwargs):
    with pytest.raises(TypeError):
        triangle.analyze("City", **kwargs)


def test_spanning_forests(triangle):
    names = {row["u"]: row["n"] for row in triangle.execute(
        "MATCH (c:City) RETURN c.node_uuid AS u, c.name AS n").to_pylist()}

    def forest(by):
        table = triangle.analyze("City", by=by, directed=False, weight="km")
        assert table.column_names == ["edge_uuid", "source_uuid", "target_uuid", "weight"]
        return [({names[r["source_uuid"]], names[r["target_uuid"]]}, r["weight"])
                for r in table.to_pylist()]

    assert forest("minimum_spanning_tree") == [({"a", "b"}, 1.5), ({"b", "c"}, 2.0)]
    assert forest("maximum_spanning_tree") == [({"c", "a"}, 4.0), ({"b", "c"}, 2.0)]

    def k_trees(k):
        table = triangle.analyze("City", by="minimum_k_spanning_tree", directed=False,
                                 weight="km", k=k)
        assert table.column_names == ["tree_id", "edge_uuid", "source_uuid", "target_uuid",
                                      "weight"]
        trees = {}
        for r in table.to_pylist():
            trees.setdefault(r["tree_id"], set()).add(frozenset(
                {names[r["source_uuid"]], names[r["target_uuid"]]}))
        return [trees[t] for t in sorted(trees)]

    ab, bc, ca = frozenset("ab"), frozenset("bc"), frozenset("ca")
    assert k_trees(None) == [{ab, bc}]
    assert k_trees(5) == [{ab, bc}, {ab, ca}, {bc, ca}]
    with pytest.raises(knotwright.ValidationError) as info:
        triangle.analyze("City", by="minimum_k_spanning_tree", directed=False, k=0)
    assert str(info.value) == "minimum_k_spanning_tree requires k greater than zero"


def test_fast_random_projection_is_seeded_and_repeatable(triangle):
    options = {"dimensions": 64, "seed": 7}
    table = triangle.analyze("City", by="fast_random_projection", embedding_options=options)
    assert table.column_names == ["node_uuid", "embedding"]
    assert table.num_rows == 3
    assert table.schema.field("embedding").type == pa.list_(
        pa.field("item", pa.float32(), nullable=False), 64)
    meta = table.schema.metadata
    assert meta[b"knotwright.seed"] == b"7"
    assert meta[b"knotwright.algorithm_version"] == b"fastrp-v1"
    again = triangle.analyze("City", by="fast_random_projection", embedding_options=options)
    assert again.column("embedding") == table.column("embedding")
    other = triangle.analyze("City", by="fast_random_projection",
                             embedding_options={"dimensions": 64, "seed": 8})
    assert other.column("embedding") != table.column("embedding")


def test_max_weight_matching_takes_the_heavy_middle_edge():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (a:S {n: 'a'})-[:E {w: 1.0}]->(b:S {n: 'b'}), "
               "(b)-[:E {w: 3.0}]->(c:S {n: 'c'}), (c)-[:E {w: 1.0}]->(d:S {n: 'd'})")
    table = kw.analyze(by="max_weight_matching", directed=False, weight="w")
    assert table.num_rows == 1
    names = {row["n"]: row["u"] for row in kw.execute(
        "MATCH (s:S) RETURN s.n AS n, s.node_uuid AS u").to_pylist()}
    row = table.to_pylist()[0]
    assert {row["source_uuid"], row["target_uuid"]} == {names["b"], names["c"]}


def test_embedding_options_survive_a_value_that_changes_the_dictionary(triangle):
    options = {}

    class Sneaky:
        def __index__(self):
            options.clear()
            options.update({f"k{i}": i for i in range(50)})
            return 3

    options["epochs"] = Sneaky()
    options["seed"] = 1
    table = triangle.analyze("City", by="node2vec", embedding_options=options)
    assert table.num_rows == 3


def test_prepare_analyze_invocation(triangle):
    descriptor = triangle.prepare_analyze_invocation("City", by="bridges", directed=False)
    assert descriptor.canonical_bytes[:4] == b"KWID"
    assert descriptor.verb == "analyze"
    assert descriptor.algorithm == "bridges"
    same = triangle.prepare_analyze_invocation("City", by="articulation_points", directed=False)
    assert same.projection_fingerprint == descriptor.projection_fingerprint
    directed = triangle.prepare_analyze_invocation("City", by="is_dag")
    assert directed.projection_fingerprint != descriptor.projection_fingerprint
    with pytest.raises(knotwright.ValidationError) as info:
        triangle.prepare_analyze_invocation("City", by="is_dag", k=3)
    assert str(info.value) == "is_dag does not accept k"


def test_dyad_census_and_conductance():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (a:C {g: 'x'})-[:R {w: 1.0}]->(b:C {g: 'x'}), (b)-[:R {w: 2.0}]->(a), "
               "(b)-[:R {w: 1.0}]->(c:C {g: 'y'}), (c)-[:R {w: 4.0}]->(d:C {g: 'y'})")
    assert kw.analyze("C", by="dyad_census").to_pylist() == [
        {"dyad_type": "mutual", "count": 1}, {"dyad_type": "asymmetric", "count": 2},
        {"dyad_type": "null", "count": 3}]
    # Volumes count each end of every edge; the one crossing edge is the cut.
    assert kw.analyze("C", by="conductance", directed=False,
                      partition_property="g").to_pylist() == [
        {"partition_id": "x", "conductance": 1 / 3}, {"partition_id": "y", "conductance": 1 / 3}]
    assert kw.analyze("C", by="conductance", directed=False, partition_property="g",
                      weight="w").to_pylist() == [
        {"partition_id": "x", "conductance": 1 / 7}, {"partition_id": "y", "conductance": 1 / 7}]


def expected_modularity(lo, hi, parts):
    import numpy as np

    m = len(lo)
    degree = np.bincount(np.concatenate([lo, hi]), minlength=len(parts)).astype(float)
    communities = parts.max() + 1
    inside = np.bincount(parts[lo][parts[lo] == parts[hi]], minlength=communities).astype(float)
    totals = np.bincount(parts, weights=degree, minlength=communities)
    return float(np.sum(inside / m - (totals / (2.0 * m)) ** 2))


@pytest.mark.parametrize("first", [None, "triangle_count"])
def test_modularity_of_a_graph_larger_than_one_read_range(first):
    # Tens of thousands of nodes: the partition is matched and written in several ranges.
    import numpy as np
    import uuid

    rng = np.random.default_rng(3)
    nodes = 40_000
    lo = rng.integers(0, nodes, 120_000)
    hi = rng.integers(0, nodes, 120_000)
    pairs = np.unique(np.stack([np.minimum(lo, hi), np.maximum(lo, hi)], axis=1), axis=0)
    pairs = pairs[pairs[:, 0] != pairs[:, 1]]
    parts = np.arange(nodes) % 7
    kw = knotwright.KnotWright()
    receipt = kw.add_nodes("N", pa.table({"part": parts, "zone": [f"z{p}" for p in parts]}),
                           operation_uuid=uuid.UUID("01900000-0000-7000-8000-000000000001"))
    ids = receipt.column("entity_uuid").to_numpy(zero_copy_only=False)
    kw.add_edges("R", pa.table({"src": ids[pairs[:, 0]], "dst": ids[pairs[:, 1]]}),
                 operation_uuid=uuid.UUID("01900000-0000-7000-8000-000000000002"), src="src", dst="dst")
    if first:
        kw.analyze("N", by=first, directed=False)
    expected = expected_modularity(pairs[:, 0], pairs[:, 1], parts)
    for prop in ("part", "zone"):
        got = kw.analyze("N", by="modularity", directed=False, partition_property=prop)
        assert got.to_pylist()[0]["modularity"] == pytest.approx(expected, abs=1e-12), prop
