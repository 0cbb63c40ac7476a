"""The background refresh of a provider space after writes, against an HTTPS stand-in the test
serves: a write the space embeds re-embeds it, one elsewhere sends nothing, and a process that
closes, exits, is interrupted or forks while a refresh waits on the provider ends cleanly with
nothing published."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from knotwright import KnotWright

MARKER = "sk-or-marker-3b90de"
MODEL = "acme/embed-1"


def published(path, origin):
    path.mkdir(exist_ok=True)
    engine = KnotWright(str(path))
    engine.execute("UNWIND range(1, 3) AS i CREATE (:Doc {title: 'doc ' + toString(i)})")
    engine.configure_openrouter(MARKER, origin=origin, model=MODEL)
    engine.set_embedding_refresh_project_policy(proactive=True, debounce_millis=20,
                                                max_concurrent_jobs=1)
    engine.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)
    return engine


def wait_until(done, seconds=20):
    end = time.monotonic() + seconds
    while not done():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.01)


def test_a_write_re_embeds_the_space_and_one_elsewhere_sends_nothing(tmp_path, server):
    engine = published(tmp_path / "p", server.origin)
    generation = engine.embedding_space("docs")["active"]["generation_id"]
    sent = len(server.requests)
    engine.execute("CREATE (:Other {title: 'x'})")
    assert engine.inspect_embedding_refresh("docs")["worker"]["queued_lineages"] == 0
    time.sleep(0.1)
    assert len(server.requests) == sent

    engine.execute("MATCH (d:Doc {title: 'doc 1'}) SET d.title = 'changed'")
    wait_until(lambda: engine.inspect_embedding_refresh("docs")["worker"]["succeeded"] == 1)
    state = engine.inspect_embedding_refresh("docs")
    assert state["worker"]["failed"] == state["worker"]["cancelled"] == 0
    assert state["worker"]["queued_lineages"] == state["worker"]["in_flight_lineages"] == 0
    assert state["last_outcome"]["status"] == "succeeded"
    assert "failure_class" not in state["last_outcome"]
    assert state["freshness"]["state"] == "fresh"
    assert len(server.requests) == sent + 1
    assert engine.embedding_space("docs")["active"]["generation_id"] != generation


def test_writes_racing_refresh_jobs_all_land(tmp_path, server):
    engine = published(tmp_path / "p", server.origin)
    engine.set_embedding_refresh_project_policy(proactive=True, debounce_millis=1,
                                                max_concurrent_jobs=1)
    rounds = 60
    for i in range(rounds):
        # Each write the space embeds queues a job that publishes while the next writes run.
        engine.execute("MATCH (d:Doc) WHERE d.title STARTS WITH 'doc 1' "
                       "SET d.title = 'doc 1 #' + toString($i)", {"i": i})
        engine.execute("CREATE (:Other {i: $i})", {"i": i})
        time.sleep(0.002 * (i % 4))

    def settled():
        worker = engine.inspect_embedding_refresh("docs")["worker"]
        return worker["queued_lineages"] == worker["in_flight_lineages"] == 0
    wait_until(settled)
    assert engine.execute("MATCH (o:Other) RETURN count(o) AS n").to_pylist() == [{"n": rounds}]
    assert engine.execute("MATCH (d:Doc) WHERE d.title STARTS WITH 'doc 1' "
                          "RETURN d.title AS t").to_pylist() == [{"t": f"doc 1 #{rounds - 1}"}]
    worker = engine.inspect_embedding_refresh("docs")["worker"]
    assert worker["succeeded"] >= 1 and worker["cancelled"] == 0
    engine.close()
    reopened = KnotWright(str(tmp_path / "p"))
    assert reopened.execute("MATCH (o:Other) RETURN count(o) AS n").to_pylist() == [{"n": rounds}]
    assert reopened.embedding_space("docs")["active"]["generation_id"]



def delete_docs(engine, caller_space):
    assert engine.delete_embedding_space("docs") is True


def rebind_docs(engine, caller_space):
    engine.bind_embedding_space_alias("docs", caller_space, replace=True)


# The user moves "docs" while its refresh waits out the debounce, or while the refresh waits on
# the provider: the refresh must leave the user's catalog as it is, a queued one sends nothing,
# and either ends as cancelled by the user's change, recording nothing on any lineage.
@pytest.mark.parametrize("in_flight", [False, True], ids=["queued", "in flight"])
@pytest.mark.parametrize("script, aliases", [
    (delete_docs, {"mine": "caller_supplied"}),
    (rebind_docs, {"docs": "caller_supplied", "mine": "caller_supplied"}),
], ids=["delete", "rebind"])
def test_a_refresh_leaves_the_users_alias_change_alone(
        tmp_path, server, script, aliases, in_flight):
    engine = published(tmp_path / "p", server.origin)
    provider_space = engine.embedding_space("docs")["compatibility_id"]
    engine.set_embedding_refresh_project_policy(proactive=True, debounce_millis=300,
                                                max_concurrent_jobs=1)
    rows = [{"node": {"label": "Doc", "property": "title", "value": f"doc {i}"},
             "vector": [float(i)] + [0.5] * 7} for i in (1, 2, 3)]
    caller_space = engine.publish_caller_embeddings("mine", rows, dimensions=8,
                                                    source_projection={"by": "test"})
    release = threading.Event()

    def held(body):
        release.wait(20)
        return body
    server.script = [held]
    sent = len(server.requests)
    engine.execute("MATCH (d:Doc {title: 'doc 1'}) SET d.title = 'changed'")
    assert engine.inspect_embedding_refresh("mine")["worker"]["queued_lineages"] == 1
    if in_flight:
        wait_until(lambda: len(server.requests) == sent + 1)
    script(engine, caller_space)
    release.set()

    def settled():
        worker = engine.inspect_embedding_refresh("mine")["worker"]
        return worker["queued_lineages"] == worker["in_flight_lineages"] == 0
    wait_until(settled)
    worker = engine.inspect_embedding_refresh("mine")["worker"]
    assert (worker["succeeded"], worker["failed"], worker["cancelled"]) == (0, 0, 1)
    assert len(server.requests) == sent + in_flight
    spaces = engine.embedding_spaces()
    assert {a: s["producer"]["kind"] for s in spaces for a in s["aliases"]} == aliases
    left = {s["compatibility_id"] for s in spaces}
    assert left == ({caller_space} if script is delete_docs else {caller_space, provider_space})
    if script is rebind_docs:
        assert engine.inspect_embedding_refresh("docs")["last_outcome"] is None
        engine.bind_embedding_space_alias("docs", provider_space, replace=True)
        assert engine.inspect_embedding_refresh("docs")["last_outcome"] is None


# While "docs" names another lineage or none, a write the provider's space embeds queues, counts
# and sends nothing; the binding stays while the engine lives.
@pytest.mark.parametrize("script", [delete_docs, rebind_docs], ids=["delete", "rebind"])
def test_writes_while_the_alias_names_another_lineage_queue_nothing(tmp_path, server, script):
    engine = published(tmp_path / "p", server.origin)
    caller_space = engine.publish_caller_embeddings("mine", caller_rows(), dimensions=8,
                                                    source_projection={"by": "test"})
    script(engine, caller_space)
    sent = len(server.requests)
    engine.execute("MATCH (d:Doc {title: 'doc 1'}) SET d.title = 'changed'")
    worker = engine.inspect_embedding_refresh("mine")["worker"]
    assert worker["queued_lineages"] == worker["in_flight_lineages"] == 0
    time.sleep(0.2)  # well past the 20 ms debounce a queued refresh would wait
    worker = engine.inspect_embedding_refresh("mine")["worker"]
    assert (worker["succeeded"], worker["failed"], worker["cancelled"]) == (0, 0, 0)
    assert len(server.requests) == sent


def caller_rows():
    return [{"node": {"label": "Doc", "property": "title", "value": f"doc {i}"},
             "vector": [float(i)] + [0.5] * 7} for i in (1, 2, 3)]


# "docs" rebound to a caller space and back to the provider's lineage: a write while it is away
# sends nothing, one after it came back re-embeds the space, which stays fresh and answers a
# semantic find.
def test_the_alias_rebound_away_and_back_refreshes_again(tmp_path, server):
    engine = published(tmp_path / "p", server.origin)
    provider_space = engine.embedding_space("docs")["compatibility_id"]
    caller_space = engine.publish_caller_embeddings("mine", caller_rows(), dimensions=8,
                                                    source_projection={"by": "test"})
    rebind_docs(engine, caller_space)
    sent = len(server.requests)
    engine.execute("MATCH (d:Doc {title: 'doc 1'}) SET d.title = 'away'")
    time.sleep(0.2)
    assert len(server.requests) == sent

    engine.bind_embedding_space_alias("docs", provider_space, replace=True)
    engine.execute("MATCH (d:Doc {title: 'doc 2'}) SET d.title = 'back'")
    wait_until(lambda: engine.inspect_embedding_refresh("docs")["worker"]["succeeded"] == 1)
    assert len(server.requests) == sent + 1
    texts = {t for r in server.requests[sent:] for t in r["body"]["input"]}
    assert {'{"title":"away"}', '{"title":"back"}'} <= texts
    state = engine.inspect_embedding_refresh("docs")
    assert (state["worker"]["failed"], state["worker"]["cancelled"]) == (0, 0)
    assert state["last_outcome"]["status"] == "succeeded"
    assert state["freshness"]["state"] == "fresh"
    found = engine.find(label="Doc", semantic_query="back", space="docs", limit=3,
                        suppress_rerank_advisory=True)
    assert found.num_rows == 3


# After a reopen no binding of this process knows the space; inspection recomputes its source
# from the graph and judges it from the recorded changes alone, sending nothing.
@pytest.mark.parametrize("before_close, after_reopen, state, reason", [
    (None, None, "fresh", None),
    ("MATCH (d:Doc {title: 'doc 1'}) SET d.title = 'changed'", None,
     "substantially_stale", "unproven_mutation_scope"),
    ("MATCH (d:Doc {title: 'doc 1'}) SET d.title = 'changed'", "CREATE (:Other {title: 'x'})",
     "substantially_stale", "unproven_mutation_scope"),
    (None, "MATCH (d:Doc {title: 'doc 2'}) SET d.title = 'changed'",
     "substantially_stale", "unproven_mutation_scope"),
    (None, "CREATE (:Other {title: 'x'})", "fresh", None),
])
def test_inspection_after_a_reopen_judges_the_space_without_its_binding(
        tmp_path, server, before_close, after_reopen, state, reason):
    path = tmp_path / "p"
    engine = published(path, server.origin)
    engine.set_embedding_refresh_project_policy(proactive=False, debounce_millis=20,
                                                max_concurrent_jobs=1)
    if before_close:
        engine.execute(before_close)
    engine.close()
    sent = len(server.requests)
    reopened = KnotWright(str(path))
    if after_reopen:
        reopened.execute(after_reopen)
    report = reopened.inspect_embedding_refresh("docs")
    assert (report["freshness"]["state"], report["freshness"]["reason"]) == (state, reason)
    assert report["worker"]["queued_lineages"] == report["worker"]["in_flight_lineages"] == 0
    assert len(server.requests) == sent


CHILD = textwrap.dedent("""
    import os, sys, time
    from knotwright import KnotWright
    path, origin, mode = sys.argv[1:]
    kw = KnotWright(path)
    kw.execute("UNWIND range(1, 3) AS i CREATE (:Doc {title: 'doc ' + toString(i)})")
    kw.configure_openrouter("%s", origin=origin, model="%s")
    kw.set_embedding_refresh_project_policy(proactive=True, debounce_millis=1,
                                            max_concurrent_jobs=1)
    kw.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)
    print(kw.embedding_space("docs")["active"]["generation_id"], flush=True)
    kw.execute("MATCH (d:Doc {title: 'doc 1'}) SET d.title = 'changed'")
    while not kw.inspect_embedding_refresh("docs")["worker"]["selected_lineage_in_flight"]:
        time.sleep(0.005)
    print("in flight", flush=True)
    sys.stdin.readline()  # the parent has seen the refresh's request arrive
    if mode == "close":
        kw.close()
        print("closed", flush=True)
    elif mode == "fork":
        # A child forked while the worker waits on the provider has the engine but not the
        # thread: closing it there and exiting must neither wait for that thread nor touch it.
        pid = os.fork()
        if pid == 0:
            kw.close()
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print("forked child", os.waitstatus_to_exitcode(status), flush=True)
    elif mode == "interrupt":
        time.sleep(60)
""") % (MARKER, MODEL)


@pytest.mark.parametrize("mode", ["close", "exit", "interrupt", "fork"])
def test_a_child_ending_while_a_refresh_waits_on_the_provider_publishes_nothing(
        tmp_path, server, mode):
    server.script = ["answer", "stall"]
    path = tmp_path / "p"
    path.mkdir()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path), server.origin, mode],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    generation = child.stdout.readline().strip()
    assert child.stdout.readline().strip() == "in flight", child.stderr.read()
    wait_until(lambda: len(server.requests) == 2)
    child.stdin.write("go\n")
    child.stdin.flush()
    if mode == "interrupt":
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
    started = time.monotonic()
    out, err = child.communicate(timeout=20)
    # Well before the stalled answer's 30 s: the call was cancelled, not waited out.
    assert time.monotonic() - started < 10
    if mode == "interrupt":
        assert child.returncode in (1, -signal.SIGINT) and "KeyboardInterrupt" in err, err
    else:
        assert child.returncode == 0, err
    if mode == "close":
        assert out.strip() == "closed"
    if mode == "fork":
        assert out.strip() == "forked child 0", err
    assert MARKER not in out + err
    assert len(server.requests) == 2
    reopened = KnotWright(str(path))
    assert reopened.embedding_space("docs")["active"]["generation_id"] == generation


FORK_WHILE_WAITING = textwrap.dedent("""
    import os, sys, time
    from knotwright import KnotWright
    path, origin = sys.argv[1:]
    kw = KnotWright(path)
    kw.execute("UNWIND range(1, 3) AS i CREATE (:Doc {title: 'doc ' + toString(i)})")
    kw.configure_openrouter("%s", origin=origin, model="%s")
    kw.set_embedding_refresh_project_policy(proactive=True, debounce_millis=60000,
                                            max_concurrent_jobs=1)
    kw.publish_provider_embeddings("docs", "Doc", ["title"], dimensions=8)
    kw.execute("MATCH (d:Doc {title: 'doc 1'}) SET d.title = 'changed'")
    time.sleep(0.2)  # the worker now sleeps until the debounce's deadline
    pid = os.fork()
    if pid == 0:
        kw.close()
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    print("forked child", os.waitstatus_to_exitcode(status), flush=True)
    kw.close()
""") % (MARKER, MODEL)


def test_a_child_forked_while_the_worker_sleeps_closes_without_it(tmp_path, server):
    path = tmp_path / "p"
    path.mkdir()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", FORK_WHILE_WAITING, str(path), server.origin],
                         capture_output=True, text=True, env=env, timeout=30)
    assert out.returncode == 0 and out.stdout.strip() == "forked child 0", out.stderr
