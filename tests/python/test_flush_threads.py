"""A write's flushes run on threads the process keeps: a child forked after writes began writes
its own project without its parent's threads, and the interpreter exits cleanly, in the parent
and in the child, also while another thread is in the middle of writes."""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPTS = {
    # The child ends through the interpreter's own exit, which stops the child's threads only.
    "forked_child_writes": """
        import os, sys, knotwright
        parent, child = sys.argv[1], sys.argv[2]
        kw = knotwright.KnotWright(parent)
        for i in range(5):
            kw.execute("CREATE (:A {i: $i})", {"i": i})
        # Closed before the fork, so the child holds no engine of its parent's; the flush
        # threads stay.
        kw.close()
        pid = os.fork()
        if pid == 0:
            mine = knotwright.KnotWright(child)
            for i in range(5):
                mine.execute("CREATE (:A {i: $i})", {"i": i})
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        knotwright.KnotWright(parent).execute("CREATE (:A {i: $i})", {"i": 5})
    """,
    "exit_while_a_thread_writes": """
        import sys, threading, knotwright
        parent, child = sys.argv[1], sys.argv[2]
        started = threading.Event()
        def write():
            kw = knotwright.KnotWright(child)
            i = 0
            while True:
                kw.execute("CREATE (:A {i: $i})", {"i": i})
                i += 1
                started.set()
        threading.Thread(target=write, daemon=True).start()
        started.wait()
        kw = knotwright.KnotWright(parent)
        for i in range(6):
            kw.execute("CREATE (:A {i: $i})", {"i": i})
    """,
}


def count(project):
    import knotwright

    rows = knotwright.KnotWright(str(project)).execute("MATCH (a:A) RETURN count(a) AS n")
    return rows.to_pylist()[0]["n"]


@pytest.mark.parametrize("case", sorted(SCRIPTS))
def test_writes_and_exit_with_flush_threads(tmp_path, case):
    parent = tmp_path / "parent"
    child = tmp_path / "child"
    parent.mkdir()
    child.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SCRIPTS[case]), str(parent), str(child)],
        env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert count(parent) == 6
    # The writer killed by the exit left every write it acknowledged, and at least one.
    assert count(child) >= (5 if case == "forked_child_writes" else 1)
