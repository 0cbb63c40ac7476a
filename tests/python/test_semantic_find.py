"""Semantic find and rerank through the session against the HTTPS stand-in: the query embedded
by the provider that made the space, the registry of query providers, and reranking with its
failure policies."""

import pytest

import knotwright as kw_module
from knotwright import KnotWright
import onnx_runtime
from provider_server import trusted_stand_in

MARKER = "sk-or-marker-31c9e0"
MODEL = "acme/embed-1"


def published(server, model=MODEL, capabilities=None):
    engine = KnotWright()
    engine.execute("UNWIND range(1, 5) AS i CREATE (:Doc {title: 'doc ' + toString(i), "
                   "body: 'body of ' + toString(i)})")
    engine.configure_openrouter(MARKER, origin=server.origin, model=model,
                                transport_timeout_millis=400, capabilities=capabilities)
    engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)
    server.requests.clear()
    return engine


def test_a_semantic_query_is_embedded_and_searched(server):
    engine = published(server)
    rows = engine.find(label="Doc", semantic_query='{"title":"doc 3"}', space="docs", limit=2,
                       suppress_rerank_advisory=True).to_pylist()
    assert len(rows) == 2 and rows[0]["score"] == pytest.approx(1.0, abs=1e-6)
    titles = {r["node_uuid"]: r["title"] for r in engine.find(
        "doc", label="Doc", limit=10, suppress_rerank_advisory=True).to_pylist()}
    assert titles[rows[0]["node_uuid"]] == "doc 3"
    assert [r["body"]["input"] for r in server.requests] == ['{"title":"doc 3"}']
    # Hybrid: the text channel on `query`, the vector channel on the embedding.
    hybrid = engine.find("doc", label="Doc", semantic_query='{"title":"doc 3"}', space="docs",
                         limit=5, suppress_rerank_advisory=True).to_pylist()
    assert hybrid[0]["matched_on"] == "text+vector"


def test_semantic_find_retries_and_fails_with_the_class(server):
    engine = published(server)
    server.script = [(503,), (503,), "answer"]
    rows = engine.find(label="Doc", semantic_query="x", space="docs", limit=1,
                       suppress_rerank_advisory=True)
    assert rows.num_rows == 1 and len(server.requests) == 3
    server.requests.clear()
    server.script = [(401,)]
    with pytest.raises(kw_module.ExecutionError, match="class=authentication") as info:
        engine.find(label="Doc", semantic_query="x", space="docs", limit=1,
                    suppress_rerank_advisory=True)
    assert len(server.requests) == 1 and MARKER not in str(info.value)


def test_only_a_matching_remote_space_serves_a_semantic_query(server):
    engine = published(server)
    engine.publish_caller_embeddings(
        "mine", [{"node": {"label": "Doc", "property": "title", "value": "doc 1"},
                  "vector": [1.0] * 4}], dimensions=4, source_projection={"label": "Doc"})
    engine.configure_openrouter(MARKER, origin=server.origin, model="acme/embed-2")
    with pytest.raises(kw_module.ValidationError,
                       match="^no configured query provider matches the selected embedding "
                             "space(\n|$)"):
        engine.find(label="Doc", semantic_query="x", space="docs", suppress_rerank_advisory=True)
    with pytest.raises(kw_module.ValidationError,
                       match="^selected embedding space cannot embed arbitrary text\n") as mine:
        engine.find(label="Doc", semantic_query="x", space="mine", suppress_rerank_advisory=True)
    assert "pass it as vector=" in mine.value.__notes__[0]
    assert server.requests == []


def test_the_seventeenth_query_provider_is_refused(server):
    engine = published(server)
    for i in range(15):
        engine.configure_openrouter(MARKER, origin=server.origin, model=f"acme/other-{i}")
        with pytest.raises(kw_module.ValidationError, match="no configured query provider"):
            engine.find(label="Doc", semantic_query="x", space="docs",
                        suppress_rerank_advisory=True)
    engine.configure_openrouter(MARKER, origin=server.origin, model=MODEL)
    assert engine.find(label="Doc", semantic_query="x", space="docs", limit=1,
                       suppress_rerank_advisory=True).num_rows == 1
    # Sixteen distinct contracts are installed; a repeated one still replaces its runtime.
    assert engine.find(label="Doc", semantic_query="y", space="docs", limit=1,
                       suppress_rerank_advisory=True).num_rows == 1
    engine.configure_openrouter(MARKER, origin=server.origin, model="acme/seventeenth")
    with pytest.raises(kw_module.ValidationError,
                       match="^configured query provider limit exceeded$"):
        engine.find(label="Doc", semantic_query="x", space="docs", suppress_rerank_advisory=True)


def retrieval_order(engine):
    return [r["node_uuid"] for r in engine.find("doc", label="Doc", limit=5,
                                                suppress_rerank_advisory=True).to_pylist()]


def rerank_options(**change):
    options = {"query": "which doc", "properties": ["body", "title"], "candidate_depth": 5}
    options.update(change)
    return options


def rising_scores(answer):
    for item in answer["results"]:
        item["relevance_score"] = float(item["index"])
    return answer


def test_rerank_orders_by_the_providers_scores(server):
    engine = published(server)
    before = retrieval_order(engine)
    server.requests.clear()
    server.script = [rising_scores]
    rows = engine.find("doc", label="Doc", limit=3, rerank=rerank_options()).to_pylist()
    assert [r["node_uuid"] for r in rows] == list(reversed(before))[:3]
    assert [r["score"] for r in rows] == [4.0, 3.0, 2.0]
    (sent,) = server.requests
    assert sent["path"] == "/api/v1/rerank"
    assert sent["body"]["query"] == "which doc" and len(sent["body"]["documents"]) == 5
    assert sent["body"]["documents"][0].startswith('{"body":"body of ')


@pytest.mark.parametrize(
    "script, policy, failure_class, requests",
    [
        ([(503,)] * 3, "canonical_unreranked", None, 3),
        ([(503,)] * 3, "error", "provider_rejected", 3),
        ([(400,)], "canonical_unreranked", "invalid_request", 1),
        (["stall"] * 3, "canonical_unreranked", None, 3),
    ],
    ids=["503-kept", "503-error", "400-raised", "stall-kept"],
)
def test_rerank_failure_policies(server, script, policy, failure_class, requests):
    engine = published(server)
    before = retrieval_order(engine)
    server.requests.clear()
    server.script = list(script)
    options = rerank_options(failure_policy=policy)
    if failure_class is None:
        rows = engine.find("doc", label="Doc", limit=2, rerank=options).to_pylist()
        assert [r["node_uuid"] for r in rows] == before[:2]
    else:
        with pytest.raises(kw_module.ExecutionError, match=f"class={failure_class}") as info:
            engine.find("doc", label="Doc", limit=2, rerank=options)
        assert MARKER not in str(info.value) and MARKER not in repr(info.value)
    assert len(server.requests) == requests


@pytest.mark.parametrize(
    "options, message",
    [
        (rerank_options(properties=["title", "body"]),
         "rerank properties must be sorted unique valid graph property names"),
        (rerank_options(properties=["node_uuid"]),
         "rerank properties must be sorted unique valid graph property names"),
        (rerank_options(properties=[]), "rerank properties must be explicit"),
        (rerank_options(properties=["summary"]),
         "rerank properties must produce text for every selected candidate"),
        (rerank_options(query=""), "rerank requires a non-empty query"),
    ],
)
def test_rerank_requests_are_checked_before_anything_is_sent(server, options, message):
    engine = published(server)
    for policy in ("error", "canonical_unreranked"):
        with pytest.raises(kw_module.ValidationError, match=message):
            engine.find("doc", label="Doc", limit=2, rerank=dict(options, failure_policy=policy))
    assert server.requests == []


def test_rerank_and_its_advisory_follow_the_sessions_capability(server):
    engine = published(server, capabilities=["document_embeddings", "query_embeddings"])
    with pytest.raises(kw_module.ExecutionError, match="class=unsupported_capability"):
        engine.find("doc", label="Doc", limit=2, rerank=rerank_options())
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        engine.find("doc", label="Doc", limit=2)
    engine.configure_openrouter(MARKER, origin=server.origin, model=MODEL)
    with pytest.warns(RuntimeWarning, match=f"configured reranker openrouter/{MODEL} was omitted"):
        engine.find("doc", label="Doc", limit=2)
    assert server.requests == []


def minilm_embedder():
    """Mean-pooled, unit-length MiniLM sentence vectors, or the reason they are unavailable."""
    try:
        import numpy as np
        import tokenizers
        onnxruntime = onnx_runtime.load()
        from huggingface_hub import hf_hub_download
    except ImportError as missing:
        return None, f"MiniLM needs onnxruntime, tokenizers and huggingface_hub: {missing}"
    try:
        model = hf_hub_download("Xenova/all-MiniLM-L6-v2", "onnx/model.onnx")
        vocab = hf_hub_download("Xenova/all-MiniLM-L6-v2", "tokenizer.json")
    except Exception as unreachable:  # the hub or its cache is not reachable here
        return None, f"Xenova/all-MiniLM-L6-v2 could not be fetched: {unreachable}"
    tokenizer = tokenizers.Tokenizer.from_file(vocab)
    # Releases that build encoders apart from the settings encode through the compiled form.
    if not hasattr(tokenizer, "encode") and hasattr(tokenizer, "compile"):
        tokenizer = tokenizer.compile()
    session = onnxruntime.InferenceSession(model, providers=["CPUExecutionProvider"])
    names = {i.name for i in session.get_inputs()}

    def embed(text):
        encoded = tokenizer.encode(text)
        ids = np.array([encoded.ids], dtype=np.int64)
        mask = np.array([encoded.attention_mask], dtype=np.int64)
        feed = {"input_ids": ids, "attention_mask": mask}
        if "token_type_ids" in names:
            feed["token_type_ids"] = np.zeros_like(ids)
        hidden = session.run(None, feed)[0][0]
        pooled = (hidden * mask[0][:, None]).sum(axis=0) / mask[0].sum()
        return [float(x) for x in pooled / np.linalg.norm(pooled)]

    return embed, None


def test_semantic_find_with_minilm_vectors(tmp_path, monkeypatch):
    embed, reason = minilm_embedder()
    if embed is None:
        pytest.skip(reason)
    stand_in = trusted_stand_in(tmp_path, monkeypatch, dimensions=384, model=MODEL, embed=embed)
    try:
        engine = KnotWright()
        for title in ("a cat sleeps on the warm mat", "stock markets fell sharply today",
                      "the recipe needs flour and two eggs"):
            engine.execute("CREATE (:Doc {title: $t})", {"t": title})
        engine.configure_openrouter(MARKER, origin=stand_in.origin, model=MODEL)
        engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=384,
                                           normalization="l2")
        rows = engine.find(label="Doc", semantic_query="a kitten naps on a rug", space="docs",
                           limit=1, suppress_rerank_advisory=True).to_pylist()
        assert rows[0]["title"] == "a cat sleeps on the warm mat"
    finally:
        stand_in.close()


def test_rerank_of_no_candidates_sends_nothing(server):
    engine = published(server)
    table = engine.find("nothing-matches-this", label="Doc", limit=2, rerank=rerank_options())
    assert table.num_rows == 0
    assert server.requests == []
