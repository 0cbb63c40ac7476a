"""The OpenRouter session and provider embedding plans: configuration checks, a failed configure
keeping the session before it, and the offline plan report, none of which sends anything."""

import socket

import pytest

import knotwright as kw_module
from knotwright import KnotWright

MARKER = "sk-or-marker-5f1e9c"


class _Listener:
    """A loopback port that counts the connections made to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.setblocking(False)
        self.origin = f"http://127.0.0.1:{self.sock.getsockname()[1]}"

    def connections(self):
        count = 0
        while True:
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                return count
            conn.close()
            count += 1


@pytest.fixture
def listener():
    port = _Listener()
    yield port
    port.sock.close()


def configured(origin, **settings):
    engine = KnotWright()
    engine.configure_openrouter(MARKER, origin=origin, model="acme/embed-1", **settings)
    return engine


def test_plan_of_one_node_is_one_batch_and_sends_nothing(listener):
    engine = configured(listener.origin)
    engine.execute("CREATE (:Doc {a: '1', b: 'x'}), (:Doc {c: 'no selected value'})")
    plan = engine.inspect_provider_embedding_plan("docs", "Doc", ["a", "b"], dimensions=8)
    assert plan["batches"] == [{"items": 1, "input_bytes": 17, "input_tokens": 17}]
    assert list(plan) == [
        "display_name", "compatibility_id", "source_fingerprint", "graph_generation", "label",
        "properties", "provider", "model", "revision", "response_contract_version",
        "tokenizer_identifier", "tokenizer_version", "token_count_class", "model_input_tokens",
        "tokenizer_normalization", "chunking", "dimensions", "normalization", "distance",
        "selected_nodes", "input_bytes", "input_tokens", "batches", "request_limits",
        "batch_limits", "execution_limits"]
    assert (plan["provider"], plan["model"], plan["revision"]) == (
        "openrouter", "acme/embed-1", "unavailable")
    assert (plan["selected_nodes"], plan["input_bytes"], plan["chunking"]) == (1, 17, None)
    assert plan["batch_limits"] == {"items": 64, "input_bytes": 1048576, "input_tokens": 100000}
    assert plan["execution_limits"]["timeout_millis"] == 30000
    # The identity depends on the plan, not on the run: a second inspection agrees.
    again = engine.inspect_provider_embedding_plan("docs", "Doc", ["a", "b"], dimensions=8)
    assert again["compatibility_id"] == plan["compatibility_id"]
    l2 = engine.inspect_provider_embedding_plan(
        "docs", "Doc", ["a", "b"], dimensions=8, normalization="l2")
    assert l2["compatibility_id"] != plan["compatibility_id"]
    assert listener.connections() == 0


@pytest.mark.parametrize(
    "properties, message",
    [
        ([], "provider embedding properties must be explicit"),
        (["b", "a", "b"], "provider embedding properties must be unique valid names"),
        (["node_uuid"], "provider embedding properties must be unique valid names"),
        ([""], "provider embedding properties must be unique valid names"),
        ([" a"], "provider embedding properties must be unique valid names"),
        (["a\tb"], "provider embedding properties must be unique valid names"),
    ],
)
def test_bad_property_lists_are_refused(listener, properties, message):
    engine = configured(listener.origin)
    engine.execute("CREATE (:Doc {a: '1'})")
    with pytest.raises(kw_module.ExecutionError) as info:
        engine.inspect_provider_embedding_plan("docs", "Doc", properties, dimensions=8)
    assert str(info.value) == f"validation error: {message}"
    assert info.value.code == "KW_EXECUTION"


@pytest.mark.parametrize(
    "nodes, pad, fits",
    [
        (11, 98_980, False),   # 11 batches, past 1,000,000 tokens
        (10, 98_980, True),    # 10 batches, under the token budget
        (64 * 128, 0, True),   # exactly 128 batches of 64
        (64 * 128 + 1, 0, False),  # the 129th batch
    ],
)
def test_plan_past_the_call_or_token_budget_fails_before_any_call(listener, nodes, pad, fits):
    engine = configured(listener.origin)
    engine.execute("UNWIND range(1, $n) AS i CREATE (:Doc {t: toString(i) + $pad})",
                   {"n": nodes, "pad": "y" * pad})
    if fits:
        plan = engine.inspect_provider_embedding_plan("docs", "Doc", ["t"], dimensions=8)
        assert len(plan["batches"]) == ((nodes + 63) // 64 if pad == 0 else nodes)
    else:
        with pytest.raises(kw_module.ExecutionError) as info:
            engine.inspect_provider_embedding_plan("docs", "Doc", ["t"], dimensions=8)
        assert "class=resource_exhausted" in str(info.value)
    assert listener.connections() == 0


def test_plan_needs_a_session_before_its_normalization_is_read():
    engine = KnotWright()
    for normalization in ("none", "L2"):
        with pytest.raises(kw_module.ValidationError, match="^OpenRouter is not configured$"):
            engine.inspect_provider_embedding_plan(
                "docs", "Doc", ["a"], dimensions=8, normalization=normalization)
    engine.configure_openrouter(MARKER, origin="https://openrouter.ai", model="acme/embed-1")
    with pytest.raises(kw_module.ValidationError,
                       match="^unknown provider embedding normalization L2$"):
        engine.inspect_provider_embedding_plan(
            "docs", "Doc", ["a"], dimensions=8, normalization="L2")


@pytest.mark.parametrize(
    "change, error, text",
    [
        ({"capabilities": []}, kw_module.ValidationError,
         "invalid search provider capabilities: must advertise at least one capability"),
        ({"capabilities": ["reranking"]}, kw_module.ValidationError, "reranking"),
        ({"origin": "https://openrouter.ai/api"}, kw_module.ValidationError,
         "invalid search OpenRouter origin"),
        ({"origin": "https://openrouter.ai/?q=1"}, kw_module.ValidationError,
         "invalid search OpenRouter origin"),
        ({"origin": "https://user:pw@openrouter.ai"}, kw_module.ValidationError,
         "invalid search OpenRouter origin"),
        ({"origin": "http://openrouter.ai"}, kw_module.ValidationError,
         "invalid search OpenRouter origin"),
        ({"origin": "http://127.0.0.1:0"}, kw_module.ValidationError,
         "invalid search OpenRouter origin: must be an absolute HTTP(S) origin"),
        ({"origin": "http://127.0.0.1:99999"}, kw_module.ValidationError,
         "invalid search OpenRouter origin: must be an absolute HTTP(S) origin"),
        ({"transport_timeout_millis": 0}, kw_module.ValidationError,
         "invalid search OpenRouter origin: timeout must be non-zero"),
        ({"model": "acme//embed"}, kw_module.ValidationError,
         "invalid search provider model: must be a bounded ASCII identifier with safe path "
         "segments"),
        ({"max_input_tokens": 0}, kw_module.ValidationError,
         "invalid search tokenizer input limit: must be non-zero"),
        ({"credential": "sk with space"}, kw_module.ExecutionError,
         "provider invocation failed: class=authentication provider=openrouter model=acme/embed-1"),
        ({"credential": "sk-\u00e9"}, kw_module.ExecutionError, "class=authentication"),
        ({"credential": ""}, kw_module.ExecutionError, "class=authentication"),
    ],
)
def test_a_refused_configure_keeps_the_session_before_it(change, error, text):
    engine = KnotWright()
    engine.execute("CREATE (:Doc {a: '1'})")
    engine.configure_openrouter(MARKER, origin="https://openrouter.ai", model="first/model")
    settings = {"origin": "https://openrouter.ai", "model": "acme/embed-1"}
    settings.update(change)
    credential = settings.pop("credential", MARKER + "-2")
    with pytest.raises(error) as info:
        engine.configure_openrouter(credential, **settings)
    assert text in str(info.value)
    assert MARKER not in str(info.value) and MARKER not in repr(info.value)
    plan = engine.inspect_provider_embedding_plan("docs", "Doc", ["a"], dimensions=4)
    assert plan["model"] == "first/model"


def test_capabilities_repeat_and_default():
    engine = KnotWright()
    engine.configure_openrouter(MARKER, origin="https://openrouter.ai", model="acme/embed-1",
                                capabilities=["document_embeddings", "document_embeddings"])
    engine.execute("CREATE (:Doc {a: '1'})")
    assert engine.inspect_provider_embedding_plan("d", "Doc", ["a"], dimensions=4)
    engine.configure_openrouter(MARKER, origin="https://openrouter.ai", model="acme/embed-1",
                                capabilities=["query_embeddings"])
    with pytest.raises(kw_module.ExecutionError, match="class=unsupported_capability"):
        engine.inspect_provider_embedding_plan("d", "Doc", ["a"], dimensions=4)
    with pytest.raises(TypeError):
        engine.configure_openrouter(MARKER, origin="https://openrouter.ai", model="m",
                                    capabilities="query_embeddings")
    with pytest.raises(TypeError):
        engine.configure_openrouter(MARKER, origin="https://openrouter.ai", model="m",
                                    revision=None)


def test_the_credential_is_in_no_repr_and_goes_with_close():
    engine = KnotWright()
    engine.configure_openrouter(MARKER, origin="https://openrouter.ai", model="acme/embed-1")
    assert MARKER not in repr(engine)
    engine.close()
    with pytest.raises(kw_module.LifecycleError):
        engine.inspect_provider_embedding_plan("d", "Doc", ["a"], dimensions=4)
