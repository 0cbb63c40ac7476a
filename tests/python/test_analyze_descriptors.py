import pytest

import knotwright


@pytest.fixture
def papers():
    """Two triangles of papers joined by one citation, with a feature and type properties."""
    kw = knotwright.KnotWright()
    for i, name in enumerate("abcdef"):
        kind = "journal" if i % 2 else "preprint"
        kw.execute(f"CREATE (:Paper {{name: '{name}', f: {0.5 * i - 1.0}, kind: '{kind}'}})")
    for src, dst in [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("d", "e"), ("e", "f"),
                     ("f", "d")]:
        rt = "cites" if src < dst else "answers"
        w = 1.0 + (ord(src) - ord("a")) / 4
        kw.execute(f"MATCH (x:Paper {{name: '{src}'}}), (y:Paper {{name: '{dst}'}}) "
                   f"CREATE (x)-[:CITES {{rt: '{rt}', w: {w}}}]->(y)")
    return kw


EMBEDDINGS = [
    {"by": "node2vec",
     "embedding_options": {"dimensions": 8, "walk_length": 4, "walks_per_node": 2, "seed": 5}},
    {"by": "graphsage",
     "embedding_options": {"feature_properties": ["f"], "dimensions": 4, "hidden_dimensions": 4,
                           "sample_sizes": [2, 2], "aggregator": "mean"}},
    {"by": "fast_random_projection", "embedding_options": {"dimensions": 16, "seed": 3}},
    {"by": "fast_random_projection", "via": "CITES", "directed": False},
    {"by": "node2vec", "weight": "w",
     "embedding_options": {"dimensions": 8, "walk_length": 4, "walks_per_node": 2}},
    {"by": "hashgnn",
     "embedding_options": {"dimensions": 32, "heterogeneous": True, "node_type_property": "kind",
                           "relationship_type_property": "rt"}},
]


@pytest.mark.parametrize("kwargs", EMBEDDINGS)
def test_replay_gives_the_embedding_table(papers, kwargs):
    descriptor = papers.prepare_analyze_invocation("Paper", **kwargs)
    assert descriptor.verb == "analyze"
    assert descriptor.algorithm == kwargs["by"]
    expected = papers.analyze("Paper", **kwargs)
    assert expected.num_rows == 6
    assert papers.invoke_descriptor(descriptor) == expected
    assert papers.invoke_descriptor_bytes(descriptor.canonical_bytes) == expected
    assert papers.prepare_analyze_invocation("Paper", **kwargs).canonical_bytes == \
        descriptor.canonical_bytes


@pytest.mark.parametrize("kwargs", EMBEDDINGS)
def test_a_write_makes_the_embedding_descriptor_stale(papers, kwargs):
    stale = papers.prepare_analyze_invocation("Paper", **kwargs)
    papers.execute("MATCH (x:Paper {name: 'b'}), (y:Paper {name: 'e'}) "
                   "CREATE (x)-[:CITES {rt: 'cites', w: 2.0}]->(y)")
    with pytest.raises(knotwright.ValidationError) as info:
        papers.invoke_descriptor(stale)
    assert info.value.code == "KW_PROJECTION_CHANGED"
    fresh = papers.prepare_analyze_invocation("Paper", **kwargs)
    assert papers.invoke_descriptor(fresh) == papers.analyze("Paper", **kwargs)


def test_options_are_part_of_the_descriptor_not_of_the_projection(papers):
    def prepare(**options):
        return papers.prepare_analyze_invocation("Paper", by="fast_random_projection",
                                                 embedding_options=options)

    base = prepare(seed=1)
    other = prepare(seed=2)
    assert other.canonical_bytes != base.canonical_bytes
    assert other.projection_fingerprint == base.projection_fingerprint
    # Defaults are written out: naming a default changes nothing.
    assert prepare(seed=1, dimensions=128).canonical_bytes == base.canonical_bytes
    # Weights and feature columns are read into the projection, so they change its identity.
    weighted = papers.prepare_analyze_invocation("Paper", by="fast_random_projection",
                                                 weight="w", embedding_options={"seed": 1})
    assert weighted.projection_fingerprint != base.projection_fingerprint
    assert prepare(seed=1, feature_properties=["f"]).projection_fingerprint != \
        base.projection_fingerprint


def test_an_embedding_without_a_label_replays_over_every_node(papers):
    papers.execute("CREATE (:Author {name: 'z'})")
    descriptor = papers.prepare_analyze_invocation(by="fast_random_projection")
    table = papers.invoke_descriptor(descriptor)
    assert table == papers.analyze(by="fast_random_projection")
    assert table.num_rows == 7


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"by": "node2vec", "k": 2}, "embedding algorithms do not accept partition_property or k"),
        ({"by": "bridges", "directed": False, "embedding_options": {}},
         "bridges does not accept embedding_options"),
        ({"by": "hashgnn", "embedding_options": {"depth": 2}}, 'unknown hashgnn option "depth"'),
        ({"by": "graphsage", "embedding_options": {"aggregator": "max"}},
         'graphsage aggregator must be "mean"'),
    ],
)
def test_preparation_refuses_what_the_verb_refuses(papers, kwargs, message):
    with pytest.raises(knotwright.ValidationError) as info:
        papers.prepare_analyze_invocation("Paper", **kwargs)
    assert str(info.value) == message
    with pytest.raises(knotwright.ValidationError) as info:
        papers.analyze("Paper", **kwargs)
    assert str(info.value) == message


def test_stored_descriptor_bytes_replay_in_a_reopened_project(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))
    kw.execute("CREATE (a:Paper {f: 1.0})-[:CITES]->(b:Paper {f: 2.0}), "
               "(b)-[:CITES]->(c:Paper {f: 3.0}), (c)-[:CITES]->(a)")
    request = {"by": "graphsage",
               "embedding_options": {"feature_properties": ["f"], "dimensions": 4,
                                     "hidden_dimensions": 4, "sample_sizes": [2], "layers": 1}}
    stored = kw.prepare_analyze_invocation("Paper", **request).canonical_bytes
    expected = kw.analyze("Paper", **request)
    kw.close()
    reopened = knotwright.KnotWright(str(tmp_path))
    assert reopened.invoke_descriptor_bytes(stored) == expected
    reopened.close()
