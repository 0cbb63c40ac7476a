import uuid

import pytest

from knotwright import _knotwright_rs as native


def generation_of(kw):
    return kw.project_capabilities().column("generation_uuid")[0].as_py()


@pytest.fixture
def kw(tmp_path):
    return native.KnotWright(str(tmp_path))


def test_index_stores_a_vector_and_publishes(kw):
    doc = kw.add_node("Doc", title="apple")
    other = kw.add_node("Doc", title="pear", code=7)
    movie = kw.add_node("Movie", title="film")
    before = generation_of(kw)
    assert kw.index("Doc", node=doc, vector=[0.1, 0.7, 0.2], space="minilm") is None
    published = generation_of(kw)
    assert published != before

    # The same vector again is reused, and the generation still publishes.
    assert kw.index("Doc", node=doc.uuid, vector=[0.1, 0.7, 0.2], space="minilm") is None
    selector = {"label": "Doc", "property": "code", "value": 7}
    assert kw.index("Doc", vector=(1, 2, 3), space="minilm", node=selector) is None
    assert kw.index("Doc", node=uuid.UUID(other.uuid), vector=[3, 2, 1], space="minilm") is None

    last = generation_of(kw)
    with pytest.raises(native.ValidationError) as caught:
        kw.index("Doc", node=movie, vector=[0.1, 0.7, 0.2], space="minilm")
    assert str(caught.value) == "invalid search node: UUID does not exist with the required label"
    assert caught.value.code == "KW_VALIDATION"
    with pytest.raises(native.ValidationError) as caught:
        kw.index("Doc", node=doc, vector=[0.1, 0.7, 0.2, 0.0], space="minilm")
    assert str(caught.value) == "invalid search vector: dimension 4 does not match stored dimension 3"
    # A failed index publishes nothing.
    assert generation_of(kw) == last


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"node": 5, "vector": [1.0], "space": "s"},
         "TypeError: node selector must be a UUID string, NodeHandle, or label/property/value dict"),
        ({"node": {"label": "Doc"}, "vector": [1.0], "space": "s"},
         "TypeError: property selector must contain exactly label, property, and value"),
        ({"vector": [1.0], "space": "s"}, "vector index requires node"),
        ({"node": "x", "space": "s"}, 'ValidationError: invalid node UUID "x"'),
        ({"properties": ["a"], "space": "s"},
         "text index fields (properties/rebuild) cannot be combined with vector index fields "
         "(node/vector/space)"),
        ({"weight": 1}, "unknown search index keyword weight"),
    ],
)
def test_index_keyword_refusals(kw, kwargs, message):
    kw.add_node("Doc", title="apple")
    before = generation_of(kw)
    with pytest.raises(native.ValidationError) as caught:
        kw.index("Doc", **kwargs)
    assert str(caught.value) == message
    assert generation_of(kw) == before


def test_index_refuses_a_string_vector(kw):
    doc = kw.add_node("Doc", title="apple")
    with pytest.raises(TypeError):
        kw.index("Doc", node=doc, vector="1,2", space="s")
    for vector, message in [
        ([1.0, float("nan")], "invalid search vector: values must be finite Float32"),
        ([0.0, -0.0], "invalid search vector: norm must be non-zero"),
        ([1.0] * 4097, "search resource limit exceeded for vector_dimensions: limit 4096"),
    ]:
        with pytest.raises(native.KnotWrightError) as caught:
            kw.index("Doc", node=doc, vector=vector, space="s")
        assert str(caught.value) == message


def test_vector_index_survives_reopening(tmp_path):
    kw = native.KnotWright(str(tmp_path))
    doc = kw.add_node("Doc", title="apple")
    kw.index("Doc", node=doc, vector=[1.0, 0.0], space="minilm")
    kw.close()
    again = native.KnotWright(str(tmp_path))
    # The stored version travels with the generation: its dimension still holds.
    with pytest.raises(native.ValidationError) as caught:
        again.index("Doc", node=doc.uuid, vector=[1.0, 0.0, 0.0], space="minilm")
    assert str(caught.value) == "invalid search vector: dimension 3 does not match stored dimension 2"
    assert again.index("Doc", node=doc.uuid, vector=[0.0, 1.0], space="minilm") is None
