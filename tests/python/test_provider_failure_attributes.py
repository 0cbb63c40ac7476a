"""A provider failure reaches Python as the provider's failure on every road that calls the
provider: publication, the background refresh and find's semantic query and rerank. Each raises
`ExecutionError` carrying the class, provider and model as attributes beside its message; the
refresh records the outcome class derived from the provider's class."""

import time

import pytest

import knotwright as kw_module
from knotwright import KnotWright

MARKER = "sk-or-marker-5e17c4"
MODEL = "acme/embed-1"


def scripted(*answers):
    def apply(server):
        server.script = list(answers)
    return apply


def distrusted(server):
    server.distrust()


FAILURES = [
    pytest.param(scripted((401,)), "authentication", "unavailable", id="401"),
    pytest.param(scripted(*[(429, {"Retry-After": "0"})] * 3), "provider_rejected", "provider",
                 id="429-storm"),
    pytest.param(scripted(*["stall"] * 3), "timeout", "provider", id="stall"),
    pytest.param(scripted(*["truncated"] * 3), "transport", "provider", id="truncated"),
    pytest.param(distrusted, "transport", "provider", id="untrusted-certificate"),
]


def engine_on(server):
    engine = KnotWright()
    engine.execute("UNWIND range(1, 3) AS i CREATE (:Doc {title: 'doc ' + toString(i), "
                   "body: 'body of ' + toString(i)})")
    engine.configure_openrouter(MARKER, origin=server.origin, model=MODEL,
                                transport_timeout_millis=400)
    return engine


def published(server):
    engine = engine_on(server)
    engine.set_embedding_refresh_project_policy(proactive=True, debounce_millis=1,
                                                max_concurrent_jobs=1)
    engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)
    return engine


def publish(engine):
    engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)


def semantic_find(engine):
    engine.find(label="Doc", semantic_query="x", space="docs", limit=1,
                suppress_rerank_advisory=True)


def rerank(engine):
    engine.find("doc", label="Doc", limit=2,
                rerank={"query": "which doc", "properties": ["body", "title"],
                        "candidate_depth": 3, "failure_policy": "error"})


@pytest.mark.parametrize("fail, provider_class, refresh_class", FAILURES)
@pytest.mark.parametrize("road", [publish, semantic_find, rerank], ids=lambda f: f.__name__)
def test_a_raised_provider_failure_carries_its_class_provider_and_model(
        server, fail, provider_class, refresh_class, road):
    engine = engine_on(server) if road is publish else published(server)
    fail(server)
    with pytest.raises(kw_module.ExecutionError) as info:
        road(engine)
    error = info.value
    assert str(error) == (f"provider invocation failed: class={provider_class} "
                          f"provider=openrouter model={MODEL}")
    assert (error.provider_class, error.provider, error.model, error.code) == (
        provider_class, "openrouter", MODEL, "KW_EXECUTION")
    assert MARKER not in repr(error)


@pytest.mark.parametrize("fail, provider_class, refresh_class", FAILURES)
def test_a_refresh_records_the_outcome_class_of_the_providers_failure(
        server, fail, provider_class, refresh_class):
    engine = published(server)
    fail(server)
    engine.execute("MATCH (d:Doc {title: 'doc 1'}) SET d.title = 'changed'")
    end = time.monotonic() + 20
    while engine.inspect_embedding_refresh("docs")["worker"]["failed"] == 0:
        assert time.monotonic() < end, "timed out"
        time.sleep(0.01)
    last = engine.inspect_embedding_refresh("docs")["last_outcome"]
    assert (last["status"], last["failure_class"]) == ("failed", refresh_class)
