"""Provider embedding publication against an HTTPS stand-in the test serves: what each kind of
answer publishes, how often it is asked, and that a failure publishes nothing and shows the
credential nowhere."""

import contextlib
import gc
import json
import math
import os
import pathlib
import signal
import threading
import time

import pytest

import knotwright as kw_module
from knotwright import KnotWright
from provider_server import ProviderServer

MARKER = "sk-or-marker-7d41a2"
MODEL = "acme/embed-1"


def project_with_docs(path, origin, count=3, timeout_millis=1000):
    path.mkdir(exist_ok=True)
    engine = KnotWright(str(path))
    engine.execute("UNWIND range(1, $n) AS i CREATE (:Doc {title: 'doc ' + toString(i)})",
                   {"n": count})
    engine.configure_openrouter(MARKER, origin=origin, model=MODEL,
                                transport_timeout_millis=timeout_millis)
    return engine


def files_holding(root, secret):
    needle = secret.encode()
    return [p for p in pathlib.Path(root).rglob("*") if p.is_file() and needle in p.read_bytes()]


def bad_embedding(change):
    def rewrite(answer):
        change(answer)
        return answer
    return rewrite


def nan_body(answer):
    text = json.dumps(answer)
    return text.replace(str(answer["data"][0]["embedding"][0]), "NaN", 1).encode()


@pytest.mark.parametrize(
    "script, failure_class, requests",
    [
        ([(429, {"Retry-After": "0"}), "answer"], None, 2),
        ([(503,), (503,), (503,)], "provider_rejected", 3),
        ([(302, {"Location": "https://elsewhere.invalid/"})] * 3, "provider_rejected", 3),
        ([(401,)], "authentication", 1),
        ([(404,)], "unsupported_capability", 1),
        ([(400,)], "invalid_request", 1),
        (["stall"] * 3, "timeout", 3),
        (["truncated"] * 3, "transport", 3),
        (["huge"], "resource_exhausted", 1),
        ([nan_body], "malformed_response", 1),
        ([bad_embedding(lambda a: a.update(model="other/model"))], "malformed_response", 1),
        ([bad_embedding(lambda a: a["data"][0]["embedding"].pop())], "malformed_response", 1),
        ([bad_embedding(lambda a: a["data"][0]["embedding"].__setitem__(1, 1e39))],
         "malformed_response", 1),
        ([bad_embedding(lambda a: a["data"].reverse())], "malformed_response", 1),
    ],
    ids=["429-then-200", "503x3", "302", "401", "404", "400", "stall", "truncated", "64MiB+1",
         "NaN", "model", "dimension", "1e39", "order"],
)
def test_each_kind_of_answer(tmp_path, server, capfd, script, failure_class, requests):
    engine = project_with_docs(tmp_path / "project", server.origin, timeout_millis=400)
    server.script = list(script)
    if failure_class is None:
        space = engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)
        assert space["producer"]["kind"] == "remote"
        assert space["producer"]["model"] == MODEL
        assert engine.embedding_space("docs")["compatibility_id"] == space["compatibility_id"]
    else:
        with pytest.raises(kw_module.ExecutionError) as info:
            engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)
        assert str(info.value) == (f"provider invocation failed: class={failure_class} "
                                   f"provider=openrouter model={MODEL}")
        assert MARKER not in repr(info.value)
        assert engine.embedding_spaces() == []
    assert len(server.requests) == requests
    assert all(r["headers"].get("authorization") == f"Bearer {MARKER}" for r in server.requests)
    assert all(r["path"] == "/api/v1/embeddings" for r in server.requests)
    if script[0] == (503,):
        gaps = [b["at"] - a["at"] for a, b in zip(server.requests, server.requests[1:])]
        assert gaps[0] >= 0.1 and gaps[1] >= 0.2
    out, err = capfd.readouterr()
    assert MARKER not in out and MARKER not in err
    engine.close()
    assert files_holding(tmp_path / "project", MARKER) == []


def test_an_untrusted_certificate_sends_nothing(tmp_path, monkeypatch):
    stand_in = ProviderServer(tmp_path, dimensions=8, model=MODEL, trusted=False)
    monkeypatch.setenv("SSL_CERT_FILE", str(stand_in.ca_file))
    try:
        engine = project_with_docs(tmp_path / "project", stand_in.origin)
        with pytest.raises(kw_module.ExecutionError, match="class=transport"):
            engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)
        assert stand_in.requests == []
        assert engine.embedding_spaces() == []
    finally:
        stand_in.close()


def test_a_publication_past_the_token_budget_sends_nothing(tmp_path, server):
    engine = KnotWright()
    engine.execute("UNWIND range(1, 11) AS i CREATE (:Doc {t: toString(i) + $pad})",
                   {"pad": "y" * 98_980})
    engine.configure_openrouter(MARKER, origin=server.origin, model=MODEL)
    with pytest.raises(kw_module.ExecutionError, match="class=resource_exhausted"):
        engine.publish_provider_embeddings("docs", "Doc", ["t"], dimensions=8)
    assert server.requests == []
    assert engine.embedding_spaces() == []


def test_published_vectors_are_the_providers_and_a_replan_matches(tmp_path, server):
    engine = project_with_docs(tmp_path / "project", server.origin, count=3)
    plan = engine.inspect_provider_embedding_plan("docs", "Doc", ["title"], dimensions=8,
                                                  normalization="l2")
    assert server.requests == []
    space = engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8,
                                               normalization="l2")
    assert space["compatibility_id"] == plan["compatibility_id"]
    assert [len(r["body"]["input"]) for r in server.requests] == [3]
    assert sorted(server.requests[0]["body"]["input"]) == [
        '{"title":"doc 1"}', '{"title":"doc 2"}', '{"title":"doc 3"}']
    # The same vector comes back as the nearest neighbour of itself.
    target = server.embed('{"title":"doc 2"}')
    rows = engine.find(label="Doc", vector=target, space="docs", limit=1,
                       suppress_rerank_advisory=True).to_pylist()
    assert len(rows) == 1 and rows[0]["score"] == pytest.approx(1.0, abs=1e-6)
    # A second publication of the unchanged plan into the same lineage keeps the alias.
    again = engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8,
                                               normalization="l2")
    assert again["compatibility_id"] == space["compatibility_id"]
    # Another model under the same alias is refused without replace.
    engine.configure_openrouter(MARKER, origin=server.origin, model="acme/embed-2")
    with pytest.raises(kw_module.ExecutionError, match="already"):
        engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)


def interrupt(main, returned):
    signal.pthread_kill(main, signal.SIGINT)


def interrupt_then_collection(main, returned):
    # Python code runs on the main thread as soon as the call hands back its answer and meets
    # the pending interrupt first, as a finaliser of a busy run's garbage may: a collection is
    # kept due (objects counted with collection off) until the call is back, and its callback
    # can only drop the interrupt.
    signal.pthread_kill(main, signal.SIGINT)
    while not returned.is_set():
        gc.disable()
        kept = [[] for _ in range(gc.get_threshold()[0] + 2)]
        gc.enable()
        time.sleep(0.001)
    del kept


@contextlib.contextmanager
def collector_callback():
    threshold = gc.get_threshold()
    callback = lambda phase, info: None  # noqa: E731
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    try:
        yield
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(callback)


@pytest.mark.parametrize("send, around", [(interrupt, contextlib.nullcontext),
                                          (interrupt_then_collection, collector_callback)],
                         ids=["alone", "Python code first"])
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_the_interrupt_key_stops_a_stalled_call_and_publishes_nothing(tmp_path, server, send,
                                                                      around):
    engine = project_with_docs(tmp_path / "project", server.origin, timeout_millis=30000)
    server.script = ["stall"]
    main = threading.main_thread().ident

    def when_stalled():
        # Once the stand-in holds the request the call is inside the engine, however late a
        # loaded machine let it start.
        end = time.monotonic() + 20
        while not server.requests and time.monotonic() < end:
            time.sleep(0.01)
        send(main, returned)
    returned = threading.Event()
    sender = threading.Thread(target=when_stalled)
    # A shell that starts the run in the background leaves the key ignored; the key is Python's.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt), around():
            sender.start()
            engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)
    finally:
        returned.set()
        sender.join()
        signal.signal(signal.SIGINT, previous)
    assert time.monotonic() - started < 10
    assert engine.embedding_spaces() == []
    assert len(server.requests) == 1
