"""A process whose daemon threads are still inside the engine when the interpreter exits ends
normally: exit cancels the running calls and waits for them, and a write it cancels publishes
nothing."""

import os
import subprocess
import sys
import textwrap

import pytest

# Three daemon threads enter the engine; the main thread returns once the first has started,
# after a delay that varies from run to run so exit meets the calls at different points.
PRELUDE = textwrap.dedent("""
    import sys, threading, time
    import knotwright
    kw = knotwright.KnotWright(sys.argv[1])
    kw.execute("UNWIND range(1, 500) AS i CREATE (:P {i: i})")
    started = threading.Event()
""")

EPILOGUE = textwrap.dedent("""
    for _ in range(3):
        threading.Thread(target=run, daemon=True).start()
    started.wait()
    time.sleep(float(sys.argv[2]))
""")

CASES = {
    "read": """
        def run():
            started.set()
            kw.execute("UNWIND range(1, 3000) AS a UNWIND range(1, 3000) AS b RETURN count(*) AS n")
    """,
    "write": """
        def run():
            started.set()
            kw.execute("UNWIND range(1, 3000000) AS i CREATE (:Q {i: i})")
    """,
    "analyst_verbs": """
        def run():
            started.set()
            while True:
                kw.rank("P", by="pagerank")
    """,
    # A native call that never reaches a cancellation point: exit waits for it only so long.
    "deaf_call": """
        from knotwright import _knotwright_test_hooks

        def run():
            started.set()
            _knotwright_test_hooks._test_gil_release_probe()
    """,
}

RUNS = {"read": 8, "write": 4, "analyst_verbs": 8, "deaf_call": 1}


def run_child(project, body, delay):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = PRELUDE + textwrap.dedent(body) + EPILOGUE
    return subprocess.run([sys.executable, "-c", script, str(project), str(delay)], env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("case", sorted(CASES))
def test_exit_with_calls_still_running_ends_cleanly(tmp_path, case):
    for run in range(RUNS[case]):
        project = tmp_path / f"project{run}"
        project.mkdir()
        done = run_child(project, CASES[case], 0.01 * run)
        assert done.returncode == 0, (run, done.returncode, done.stderr[-6000:])
        assert "Traceback" not in done.stderr, done.stderr[-2000:]
        if case == "write":
            import knotwright
            reopened = knotwright.KnotWright(str(project))
            counts = reopened.execute(
                "MATCH (n) RETURN labels(n)[0] AS label, count(*) AS n ORDER BY label").to_pylist()
            reopened.close()
            assert counts in ([{"label": "P", "n": 500}],
                              [{"label": "P", "n": 500}, {"label": "Q", "n": 3000000}]), counts
