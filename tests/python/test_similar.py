import pyarrow as pa
import pytest

import knotwright


@pytest.fixture
def people():
    kw = knotwright.KnotWright()
    kw.execute(
        "CREATE (a:Person {name: 'ann', emb: [1.0, 0.0]}), (b:Person {name: 'bob', emb: [2.0, 0.1]}), "
        "(c:Person {name: 'cy', emb: [-1.0, 0.0]}), (d:Person {name: 'dee', emb: [0.0, 1.0]}), "
        "(x:Topic {name: 'graphs'}), "
        "(a)-[:KNOWS]->(b), (c)-[:KNOWS]->(b), (d)-[:KNOWS]->(a), (a)-[:LIKES]->(x)")
    return kw


def test_node_similarity_table(people):
    table = people.similar("Person", by="node_similarity")
    assert isinstance(table, pa.Table)
    assert table.column_names == ["node1_uuid", "node2_uuid", "similarity"]
    assert table.schema.field("node1_uuid").type == pa.binary(16)
    assert table.schema.field("similarity").type == pa.float64()
    # ann and cy both know bob; the topic ann likes is not a Person and does not count.
    assert table.column("similarity").to_pylist() == [1.0, 1.0]
    first = table.column("node1_uuid").to_pylist()
    second = table.column("node2_uuid").to_pylist()
    assert first == second[::-1]
    assert table.schema.metadata[b"knotwright.verb"] == b"similar"
    assert people.similar("Person", by="node_similarity", via="LIKES").num_rows == 0


def test_knn_rows_never_pair_a_node_with_itself(people):
    table = people.similar("Person", by="knn", vector_property="emb", k=3)
    rows = list(zip(table.column("node1_uuid").to_pylist(), table.column("node2_uuid").to_pylist()))
    assert rows
    assert all(a != b for a, b in rows)
    per_source = {}
    for a, _ in rows:
        per_source[a] = per_source.get(a, 0) + 1
    assert max(per_source.values()) <= 3
    scores = table.column("similarity").to_pylist()
    assert all(s >= 0.0 for s in scores)
    cosine = people.similar("Person", by="cosine", vector_property="emb", k=10)
    assert cosine.num_rows == 12
    assert min(cosine.column("similarity").to_pylist()) == -1.0


def test_k_bounds_rows(people):
    one = people.similar("Person", by="cosine", vector_property="emb", k=1)
    assert one.num_rows == 4


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"by": "knn"}, "similar.knn requires vector_property"),
        ({"by": "knn", "vector_property": "emb", "via": "KNOWS"}, "similar.knn does not accept via"),
        ({"by": "node_similarity", "vector_property": "emb"},
         "similar.node_similarity does not accept vector_property"),
        ({"by": "node_similarity", "via": ""}, 'invalid similar relationship selector ""'),
        ({"by": "node_similarity", "k": 0}, "similar k must be positive"),
        ({"by": "jaccard"}, "unknown similar algorithm `jaccard`; use a catalogued `by=` value"),
    ],
)
def test_similar_refusals(people, kwargs, message):
    with pytest.raises(knotwright.ValidationError) as info:
        people.similar("Person", **kwargs)
    assert str(info.value) == message


def test_k_must_be_a_non_negative_integer(people):
    with pytest.raises(OverflowError):
        people.similar("Person", by="node_similarity", k=-1)
    with pytest.raises(TypeError):
        people.similar("Person", by="node_similarity", k="3")


def test_unknown_label_gives_an_empty_table(people):
    table = people.similar("Nobody", by="node_similarity")
    assert table.num_rows == 0
    assert table.column_names == ["node1_uuid", "node2_uuid", "similarity"]
