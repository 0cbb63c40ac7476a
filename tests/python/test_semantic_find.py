"""Semantic find and rerank through the session against the HTTPS stand-in: the query embedded
by the provider that made the space, the registry of query providers, and reranking with its
failure policies."""

import pytest

import knotwright as kw_module
from knotwright import KnotWright
from provider_server import ProviderServer

MARKER = "sk-or-marker-31c9e0"
MODEL = "acme/embed-1"


@pytest.fixture
def server(tmp_path, monkeypatch):
    stand_in = ProviderServer(tmp_path, dimensions=8, model=MODEL)
    monkeypatch.setenv("SSL_CERT_FILE", str(stand_in.ca_file))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    yield stand_in
    stand_in.close()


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
                       match="^no configured query provider matches the selected embedding space$"):
        engine.find(label="Doc", semantic_query="x", space="docs", suppress_rerank_advisory=True)
    with pytest.raises(kw_module.ValidationError,
                       match="^selected embedding space cannot embed arbitrary text$"):
        engine.find(label="Doc", semantic_query="x", space="mine", suppress_rerank_advisory=True)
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
