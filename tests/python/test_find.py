import warnings

import pyarrow as pa
import pytest

import knotwright
from knotwright import _knotwright_test_hooks as hooks
import onnx_runtime

PROJECTION = {"by": "test"}


@pytest.fixture
def kw():
    kw = knotwright.KnotWright()
    kw.execute(
        "CREATE (:Doc {title: 'apple crumble'}), (:Doc {title: 'pear crumble'}), "
        "(:Doc {title: 'plum tart'}), (:Movie {title: 'crumble', year: 1999})"
    )
    return kw


def titles(table):
    return [row["title"] for row in table.to_pylist()]


def test_text_find_returns_the_labels_members_with_their_properties(kw):
    table = kw.find("crumble", label="Doc", limit=3)
    assert isinstance(table, pa.Table)
    assert table.column_names == ["node_uuid", "title", "score", "matched_on"]
    assert table.schema.metadata == {b"knotwright.verb": b"find",
                                     b"knotwright.search_schema_version": b"1"}
    assert table.schema.field("node_uuid").type == pa.binary(16)
    assert sorted(titles(table)) == ["apple crumble", "pear crumble"]
    assert table.column("matched_on").to_pylist() == ["text", "text"]
    scores = table.column("score").to_pylist()
    assert scores == sorted(scores, reverse=True)
    # The Movie's year lives in the same table but no Doc holds it: no column for it.
    assert kw.find("crumble", label="Movie").column_names == [
        "node_uuid", "title", "year", "score", "matched_on"]
    empty = kw.find("nothing", label="Doc")
    assert empty.num_rows == 0
    assert empty.column_names == table.column_names


def test_a_title_held_as_mixed_kinds_reaches_the_caller_as_plain_values(kw):
    kw.execute("CREATE (:Movie {title: 1984})")
    table = kw.find("crumble", label="Doc")
    title = table.schema.field("title").type
    assert not pa.types.is_struct(title)
    assert sorted(titles(table)) == ["apple crumble", "pear crumble"]
    # As a query returns the same property.
    returned = kw.execute("MATCH (d:Doc) RETURN d.title AS title")
    assert returned.schema.field("title").type == title


def test_each_result_carries_its_own_schema_as_the_graph_changes(kw):
    # One process, results of other shapes in turn: each table's schema is its own result's,
    # never one met before.
    steps = [
        (None, "Doc", ["node_uuid", "title", "score", "matched_on"], pa.string()),
        (None, "Movie", ["node_uuid", "title", "year", "score", "matched_on"], pa.string()),
        (None, "Doc", ["node_uuid", "title", "score", "matched_on"], pa.string()),
        ("CREATE (:Doc {title: 'crumble pie', year: 2001})", "Doc",
         ["node_uuid", "title", "year", "score", "matched_on"], pa.string()),
        ("CREATE (:Doc {title: 1984})", "Doc",
         ["node_uuid", "title", "year", "score", "matched_on"], None),
    ]
    for write, label, columns, title_type in steps:
        if write:
            kw.execute(write)
        table = kw.find("crumble", label=label)
        assert table.column_names == columns, (write, label)
        assert table.schema.metadata == {b"knotwright.verb": b"find",
                                         b"knotwright.search_schema_version": b"1"}
        title = table.schema.field("title").type
        returned = kw.execute(f"MATCH (d:{label}) RETURN d.title AS title")
        assert title == (title_type or returned.schema.field("title").type)
        assert pa.types.is_union(title) == (title_type is None)
        table.validate(full=True)


@pytest.mark.parametrize("kwargs, message", [
    (dict(query="x"), "find requires label"),
    (dict(semantic_query="x"), "find requires label"),
    (dict(query="x", label="Nope"), 'unknown search label "Nope"'),
    (dict(label="Doc", vector=[1.0], similar_to={"label": "Doc", "property": "title",
                                                  "value": "plum tart"}),
     "vector and similar_to are mutually exclusive"),
    (dict(label="Doc", similar_to={"label": "Doc", "property": "title", "value": "none"}),
     "node selector matched no nodes"),
    (dict(query="x", label="Doc", space="docs"), "space requires a vector query form"),
    (dict(label="Doc", vector=[1.0, 0.0, 0.0]), "vector query form requires space"),
    (dict(query="x", label="Doc", force_stale=True), "force_stale requires a vector query form"),
    (dict(label="Doc"), "find requires text or vector retrieval"),
    (dict(query="x", label="Doc", limit=0), "must be greater than zero"),
    (dict(label="Doc", semantic_query="x"), "semantic_query requires space"),
    (dict(label="Doc", semantic_query="x", space="docs", vector=[1.0]),
     "semantic_query is mutually exclusive with vector and similar_to"),
    (dict(label="Doc", semantic_query="", space="docs"),
     "find_with_provider requires semantic_query"),
    (dict(label="Doc", semantic_query="x", space="docs", limit=10001),
     "find limit must be between 1 and 10000"),
    (dict(label="Doc", semantic_query="x", space="docs"), "embedding alias is not configured"),
])
def test_request_checks(kw, kwargs, message):
    with pytest.raises(knotwright.ValidationError, match=message) as raised:
        kw.find(**kwargs)
    assert raised.value.code == "KW_VALIDATION"


def test_semantic_find_needs_a_query_provider(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))
    nodes = [kw.add_node("Doc", title=t) for t in ("a", "b")]
    kw.publish_caller_embeddings(
        "docs", [{"node": n, "vector": v} for n, v in zip(nodes, ([1.0, 0, 0], [0, 1.0, 0]))],
        dimensions=3, source_projection=PROJECTION)
    with pytest.raises(knotwright.ValidationError,
                       match="^no configured query provider matches the selected embedding "
                             "space(\n|$)"):
        kw.find(label="Doc", semantic_query="sweet", space="docs")


def test_argument_types_and_the_order_of_the_guards(kw):
    cases = [
        (dict(vector="abc"), TypeError, "vector"),
        (dict(rerank=[("query", "q")]), TypeError, "rerank"),
        (dict(limit=None), TypeError, "limit"),
        (dict(force_stale=None), TypeError, "force_stale"),
        (dict(suppress_rerank_advisory=1), TypeError, "suppress_rerank_advisory"),
        (dict(label=5), TypeError, "label"),
        (dict(limit=-1), OverflowError, None),
        (dict(limit=2 ** 64), OverflowError, None),
        (dict(similar_to={"label": "Doc", "property": "title"}), TypeError,
         "property selector must contain exactly label, property, and value"),
        (dict(similar_to=5), TypeError,
         "node selector must be a UUID string, NodeHandle, or label/property/value dict"),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error, match=message):
            kw.find("crumble", label=kwargs.pop("label", "Doc"), **kwargs)
    with pytest.raises(TypeError):
        kw.find("crumble", "Doc")
    kw.close()
    # Arguments are converted before the lifecycle guard; the selector only after it.
    with pytest.raises(OverflowError):
        kw.find("crumble", label="Doc", limit=-1)
    with pytest.raises(knotwright.LifecycleError,
                       match="operation on a closed KnotWright instance"):
        kw.find("crumble", label="Doc", similar_to=5)


def test_rerank_without_a_session_is_refused_before_its_keys_are_read(kw):
    for rerank in ({}, {"top_n": 1}, {"query": "q", "properties": ["title"],
                                     "candidate_depth": 10}):
        with pytest.raises(knotwright.ValidationError,
                           match="^rerank requires a configured OpenRouter session$"):
            kw.find("crumble", label="Doc", rerank=rerank)
    # A dict subclass is a dict.
    class Options(dict):
        pass
    with pytest.raises(knotwright.ValidationError, match="OpenRouter session"):
        kw.find("crumble", label="Doc", rerank=Options())


@pytest.mark.parametrize("rerank, error, message", [
    ({"query": "q", "properties": ["title"], "candidate_depth": 5}, None,
     ("q", ["title"], 5, "error")),
    ({"query": "q", "properties": [], "candidate_depth": 0, "failure_policy": None}, None,
     ("q", [], 0, "error")),
    ({"failure_policy": "canonical_unreranked", "candidate_depth": 2, "properties": ["a", "b"],
      "query": ""}, None, ("", ["a", "b"], 2, "canonical_unreranked")),
    ({"query": "q", "properties": ["t"], "candidate_depth": 5, "top_n": 1},
     knotwright.ValidationError, "^unknown rerank option top_n$"),
    ({"top_n": 1}, knotwright.ValidationError, "^unknown rerank option top_n$"),
    ({1: "x"}, TypeError, None),
    ({"query": "q", "properties": ["t"], "candidate_depth": 5, "failure_policy": "ignore"},
     knotwright.ValidationError, "^unknown rerank failure policy ignore$"),
    ({"failure_policy": "Error"}, knotwright.ValidationError,
     "^unknown rerank failure policy Error$"),
    ({"failure_policy": 1}, TypeError, None),
    ({}, knotwright.ValidationError, "^rerank option query is required$"),
    ({"query": "q", "properties": ["t"]}, knotwright.ValidationError,
     "^rerank option candidate_depth is required$"),
    ({"query": "q", "candidate_depth": 1}, knotwright.ValidationError,
     "^rerank option properties is required$"),
    ({"query": "q", "properties": "title", "candidate_depth": 1}, TypeError, "properties"),
    ({"query": 5, "properties": [], "candidate_depth": 1}, TypeError, "query"),
    ({"query": "q", "properties": [], "candidate_depth": -1}, OverflowError, None),
])
def test_rerank_options_as_a_session_parses_them(rerank, error, message):
    if error is None:
        assert hooks._test_parse_rerank_options(rerank) == message
    else:
        with pytest.raises(error, match=message):
            hooks._test_parse_rerank_options(rerank)


@pytest.fixture
def spaced(tmp_path):
    """Four Docs with vectors in the caller space "docs" (dimension 3), and a Movie."""
    kw = knotwright.KnotWright(str(tmp_path))
    docs = {t: kw.add_node("Doc", title=t) for t in ("apple crumble", "plum", "pear", "fig")}
    movie = kw.add_node("Movie", title="crumble")
    vectors = {"apple crumble": [0.9, 0.1, 0.0], "plum": [1.0, 0.0, 0.0],
               "pear": [0.5, 0.5, 0.0], "fig": [0.0, 1.0, 0.0]}
    kw.publish_caller_embeddings("docs", [{"node": docs[t], "vector": v}
                                          for t, v in vectors.items()],
                                 dimensions=3, source_projection=PROJECTION)
    return kw, docs, movie


def rows(table):
    return [(r["title"], r["matched_on"], r["score"]) for r in table.to_pylist()]


def test_text_vector_and_hybrid_channels(spaced):
    kw, docs, _ = spaced
    assert rows(kw.find("crumble", label="Doc")) == [
        ("apple crumble", "text", rows(kw.find("crumble", label="Doc"))[0][2])]
    vector = kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs", limit=3)
    assert [(t, m) for t, m, _ in rows(vector)] == [
        ("plum", "vector"), ("apple crumble", "vector"), ("pear", "vector")]
    assert vector.column("score").to_pylist()[0] == 1.0
    # Reciprocal ranks: the text list [apple crumble], the vector list [plum, apple crumble,
    # pear].
    assert rows(kw.find("crumble", label="Doc", vector=[1.0, 0.0, 0.0], space="docs",
                        limit=3)) == [
        ("apple crumble", "text+vector", 1.0 / 61 + 1.0 / 62),
        ("plum", "vector", 1.0 / 61),
        ("pear", "vector", 1.0 / 63)]
    assert kw.find("crumble", label="Doc", vector=[1.0, 0.0, 0.0], space="docs",
                   limit=3).column_names == ["node_uuid", "title", "score", "matched_on"]


def test_similar_to_in_its_three_forms(spaced):
    kw, docs, movie = spaced
    fig = docs["fig"]
    for selector in (fig, fig.uuid, {"label": "Doc", "property": "title", "value": "fig"}):
        table = kw.find(label="Doc", similar_to=selector, space="docs", limit=2)
        # The node itself is among its own hits.
        assert [t for t, _, _ in rows(table)] == ["fig", "pear"]
    with pytest.raises(knotwright.ValidationError,
                       match="node does not belong to the requested label"):
        kw.find(label="Doc", similar_to=movie, space="docs")
    with pytest.raises(knotwright.ValidationError,
                       match="dimension 2 does not match embedding-space dimension 3"):
        kw.find(label="Doc", vector=[1.0, 0.0], space="docs")


def test_a_stale_space_is_refused_unless_forced(spaced):
    kw, _, _ = spaced
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs")  # fresh: no warning
    kw.add_node("Doc", title="quince")
    with pytest.raises(knotwright.KnotWrightError, match="substantially stale"):
        kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        table = kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs", force_stale=True)
    assert table.num_rows == 4
    assert len(caught) == 1
    assert caught[0].category is RuntimeWarning
    assert str(caught[0].message).startswith("embedding_force_stale:v1 compatibility_id=")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="embedding_force_stale:v1"):
            kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs", force_stale=True)


@pytest.fixture
def indexed(tmp_path):
    """Three Docs, two of them with vectors stored by `index` under "minilm" (dimension 2),
    and a Movie."""
    kw = knotwright.KnotWright(str(tmp_path))
    docs = {t: kw.add_node("Doc", title=t) for t in ("apple crumble", "pear", "plum")}
    movie = kw.add_node("Movie", title="crumble")
    kw.index("Doc", node=docs["apple crumble"], vector=[1.0, 0.0], space="minilm")
    kw.index("Doc", node=docs["plum"], vector=[3.0, 4.0], space="minilm")
    return kw, docs, movie


def test_vector_and_hybrid_find_over_a_vector_index(indexed):
    kw, docs, _ = indexed
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vector = kw.find(label="Doc", vector=[0.0, 1.0], space="minilm")
    # The unindexed Doc has no vector to score.
    assert rows(vector) == [("plum", "vector", 0.8), ("apple crumble", "vector", 0.0)]
    assert vector.column_names == ["node_uuid", "title", "score", "matched_on"]
    assert vector.schema.metadata[b"knotwright.verb"] == b"find"
    assert rows(kw.find(label="Doc", vector=[0.0, 1.0], space="minilm", limit=1)) == [
        ("plum", "vector", 0.8)]
    # The text list [apple crumble], the vector list [plum, apple crumble].
    assert rows(kw.find("crumble", label="Doc", vector=[0.0, 1.0], space="minilm")) == [
        ("apple crumble", "text+vector", 1.0 / 61 + 1.0 / 62),
        ("plum", "vector", 1.0 / 61)]
    assert rows(kw.find(label="Doc", similar_to=docs["plum"], space="minilm")) == [
        ("plum", "vector", 1.0), ("apple crumble", "vector", 0.6)]


@pytest.mark.parametrize("kwargs, error, message", [
    # Neither an alias nor an index of the label.
    (dict(label="Doc", space="other"), knotwright.ValidationError,
     "^embedding alias is not configured\n"),
    (dict(label="Movie", space="minilm"), knotwright.ValidationError,
     "^embedding alias is not configured\n"),
    (dict(label="Doc", space="minilm", vector=[1.0, 0.0, 0.0]), knotwright.ValidationError,
     "^invalid search vector: dimension 3 does not match stored dimension 2$"),
    (dict(label="Doc", space="minilm", similar_to="movie"), knotwright.ValidationError,
     "^invalid search similar_to: node does not belong to the requested label$"),
    (dict(label="Doc", space="minilm", similar_to="pear"), knotwright.ValidationError,
     "^invalid search similar_to: node has no vector in the selected complete generation$"),
])
def test_vector_index_refusals(indexed, kwargs, error, message):
    kw, docs, movie = indexed
    nodes = {"movie": movie, **docs}
    if "similar_to" in kwargs:
        kwargs["similar_to"] = nodes[kwargs["similar_to"]]
    elif "vector" not in kwargs:
        kwargs["vector"] = [0.0, 1.0]
    with pytest.raises(error, match=message):
        kw.find(**kwargs)


def test_a_vector_index_answers_after_writes_for_the_labels_current_members(indexed):
    kw, docs, _ = indexed
    kw.add_node("Doc", title="quince")
    # Stored vectors are not derived from the graph: a write leaves them usable, forced or not,
    # with no advisory.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert rows(kw.find(label="Doc", vector=[0.0, 1.0], space="minilm")) == [
            ("plum", "vector", 0.8), ("apple crumble", "vector", 0.0)]
        assert kw.find(label="Doc", vector=[0.0, 1.0], space="minilm",
                       force_stale=True).num_rows == 2
    # A node that left the label keeps its row in the index but is no longer a candidate.
    kw.execute("MATCH (d:Doc {title: 'plum'}) DETACH DELETE d")
    assert rows(kw.find(label="Doc", vector=[0.0, 1.0], space="minilm")) == [
        ("apple crumble", "vector", 0.0)]
    # A vector stored again is what the next find scores.
    kw.index("Doc", node=docs["apple crumble"], vector=[0.0, 2.0], space="minilm")
    assert rows(kw.find(label="Doc", vector=[0.0, 1.0], space="minilm")) == [
        ("apple crumble", "vector", 1.0)]


def test_an_embedding_alias_of_the_same_name_wins_over_the_vector_index(indexed):
    kw, docs, _ = indexed
    kw.publish_caller_embeddings(
        "minilm", [{"node": docs["pear"], "vector": [1.0, 0.0, 0.0]}], dimensions=3,
        source_projection=PROJECTION)
    assert rows(kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="minilm")) == [
        ("pear", "vector", 1.0)]
    with pytest.raises(knotwright.ValidationError,
                       match="dimension 2 does not match embedding-space dimension 3"):
        kw.find(label="Doc", vector=[0.0, 1.0], space="minilm")
    # Even a stale alias is the one answering.
    kw.add_node("Doc", title="quince")
    with pytest.raises(knotwright.KnotWrightError, match="substantially stale"):
        kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="minilm")


MODEL = "Xenova/all-MiniLM-L6-v2"
TOPICS = {
    "baking": ["Knead the dough and let the bread rise overnight.",
               "Bake the apple pie until the crust turns golden.",
               "Whisk butter and sugar before folding in the flour.",
               "The sourdough loaf needs a hot oven and steam."],
    "astronomy": ["The telescope revealed the rings of Saturn.",
                  "A comet crossed the night sky near the constellation Orion.",
                  "Astronomers measured the distance to a far galaxy.",
                  "The moon eclipsed the sun for three minutes."],
    "football": ["The striker scored a goal in the final minute.",
                 "The goalkeeper saved a penalty kick.",
                 "Fans cheered as the team won the championship match.",
                 "The referee showed a red card to the defender."],
    "computing": ["The compiler turns source code into machine instructions.",
                  "A database index speeds up queries over large tables.",
                  "The operating system schedules threads across processor cores.",
                  "Garbage collection frees memory the program no longer uses."],
}
QUESTIONS = {"baking": "How do I make bread at home?",
             "astronomy": "What can you see through a telescope at night?",
             "football": "Who won the soccer game?",
             "computing": "How does software run on a computer?"}


def minilm_or_skip(texts):
    """Mean-pooled unit MiniLM embeddings, as the vector bench makes them; skips without the
    packages or the model."""
    np = pytest.importorskip("numpy")
    try:
        onnxruntime = onnx_runtime.load()
    except ImportError as missing:
        pytest.skip(f"onnxruntime is not installed: {missing}")
    tokenizers = pytest.importorskip("tokenizers")
    hub = pytest.importorskip("huggingface_hub")
    try:
        tokenizer = tokenizers.Tokenizer.from_pretrained(MODEL)
        model = hub.hf_hub_download(MODEL, "onnx/model.onnx")
    except Exception as failure:  # the hub unreachable or the model not served
        pytest.skip(f"{MODEL} could not be fetched: {failure}")
    session = onnxruntime.InferenceSession(model, providers=["CPUExecutionProvider"])
    names = {i.name for i in session.get_inputs()}
    # Newer tokenizers encode through a compiled form.
    encoder = tokenizer.compile() if hasattr(tokenizer, "compile") else tokenizer
    encoded = encoder.encode_batch(texts)
    width = max(sum(e.attention_mask) for e in encoded)
    ids = np.array([e.ids[:width] for e in encoded], np.int64)
    mask = np.array([e.attention_mask[:width] for e in encoded], np.int64)
    feeds = {"input_ids": ids, "attention_mask": mask}
    if "token_type_ids" in names:
        feeds["token_type_ids"] = np.zeros_like(ids)
    hidden = session.run(None, feeds)[0]
    pooled = (hidden * mask[..., None]).sum(1) / mask.sum(1, keepdims=True)
    return (pooled / np.linalg.norm(pooled, axis=1, keepdims=True)).astype(np.float32)


def test_minilm_queries_find_their_topic(tmp_path):
    sentences = [(topic, s) for topic, group in TOPICS.items() for s in group]
    embedded = minilm_or_skip([s for _, s in sentences] + list(QUESTIONS.values()))
    kw = knotwright.KnotWright(str(tmp_path))
    nodes = [kw.add_node("Doc", title=s, topic=topic) for topic, s in sentences]
    kw.publish_caller_embeddings(
        "minilm", [{"node": n, "vector": embedded[i].tolist()} for i, n in enumerate(nodes)],
        dimensions=embedded.shape[1], source_projection=PROJECTION)
    for j, topic in enumerate(QUESTIONS):
        q = embedded[len(sentences) + j].tolist()
        top = kw.find(label="Doc", vector=q, space="minilm", limit=3)
        assert top.column("topic").to_pylist() == [topic] * 3, topic
