"""A batched CREATE made as whole columns over a project that holds nodes already, killed at
moments spread over its run: the reopened project holds the graph from before it or the graph
with the whole batch, never part of it, and takes the next batch as usual."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import knotwright

ROWS = 100_000
SEED = "UNWIND range(1, 5000) AS x CREATE (:U {x: x, s: 'seed'})"

CHILD = textwrap.dedent("""
    import sys, time
    import knotwright
    kw = knotwright.KnotWright(sys.argv[1])
    kw.execute("RETURN 1")
    print("go", flush=True)
    started = time.perf_counter()
    kw.execute(sys.argv[2])
    print(time.perf_counter() - started, flush=True)
""")


def start(project, statement):
    # A killed child leaves its scratch (the write's rollback copies) where it was told to make
    # it: beside its project, inside the test's own directory, not in the shared temporary one.
    scratch = project.parent / f"{project.name}-tmp"
    scratch.mkdir(exist_ok=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(scratch))
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(project), statement], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "go", child.stderr.read()[-2000:]
    return child


def graph(project):
    kw = knotwright.KnotWright(str(project))
    try:
        return kw.execute("MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c, sum(n.x) AS x, "
                          "count(n.s) AS s ORDER BY l").to_pylist()
    finally:
        kw.close()


def row(label, count, total, texts):
    return {"l": label, "c": count, "x": total, "s": texts}


SEEDED = [row("U", 5000, sum(range(1, 5001)), 5000)]
BATCHES = [
    ("the same label", f"UNWIND range(5001, {5000 + ROWS}) AS x CREATE (:U {{x: x}})",
     [row("U", 5000 + ROWS, sum(range(1, 5001 + ROWS)), 5000)]),
    ("another label", f"UNWIND range(1, {ROWS}) AS x CREATE (:V {{x: x, s: toString(x)}})",
     SEEDED + [row("V", ROWS, sum(range(1, ROWS + 1)), ROWS)]),
]


@pytest.mark.parametrize("name, statement, written", BATCHES, ids=[b[0] for b in BATCHES])
def test_a_killed_batch_is_all_or_nothing(tmp_path, name, statement, written):
    timed = tmp_path / "timed"
    timed.mkdir()
    kw = knotwright.KnotWright(str(timed))
    kw.execute(SEED)
    kw.close()
    # One run to the end gives the batch's duration, and what a finished batch leaves.
    child = start(timed, statement)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err[-2000:]
    duration = float(out.strip())
    assert graph(timed) == written
    outcomes = set()
    for step in range(6):
        project = tmp_path / f"killed-{step}"
        project.mkdir()
        kw = knotwright.KnotWright(str(project))
        kw.execute(SEED)
        kw.close()
        child = start(project, statement)
        time.sleep(duration * step / 5)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
        found = graph(project)
        assert found in (SEEDED, written), (step, child.returncode, found)
        outcomes.add(found == written)
        # The project takes the batch again, once whatever the kill left is cleared.
        if found == SEEDED:
            kw = knotwright.KnotWright(str(project))
            kw.execute(statement)
            kw.close()
            assert graph(project) == written
    # The kills began before the commit at least once.
    assert False in outcomes
