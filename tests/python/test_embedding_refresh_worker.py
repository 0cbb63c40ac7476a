"""The background refresh of a provider space after writes, against an HTTPS stand-in the test
serves: a write the space embeds re-embeds it, one elsewhere sends nothing, and a process that
closes, exits or is interrupted while a refresh waits on the provider ends cleanly with nothing
published."""

import os
import signal
import subprocess
import sys
import textwrap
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


CHILD = textwrap.dedent("""
    import sys, time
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
    elif mode == "interrupt":
        time.sleep(60)
""") % (MARKER, MODEL)


@pytest.mark.parametrize("mode", ["close", "exit", "interrupt"])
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
    assert MARKER not in out + err
    assert len(server.requests) == 2
    reopened = KnotWright(str(path))
    assert reopened.embedding_space("docs")["active"]["generation_id"] == generation
