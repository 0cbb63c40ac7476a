"""An engine still alive when the interpreter exits leaves no private folder behind in the
system temporary directory; a project directory stays as it was."""

import os
import subprocess
import sys
import textwrap

import pytest

# Each child runs with its own TMPDIR, so everything the engine made there is visible to the
# test and nothing made by other processes is.
PRELUDE = textwrap.dedent("""
    import gc, os, sys, threading
    import knotwright
    project = sys.argv[1]
""")

CASES = {
    "module_level": """
        kw = knotwright.KnotWright()
        kw.execute("CREATE (:A {i: 1})")
    """,
    "reference_cycle": """
        gc.disable()
        kw = knotwright.KnotWright()
        kw.execute("CREATE (:A {i: 1})")
        cycle = [kw]
        cycle.append(cycle)
        del kw, cycle
    """,
    "closed_but_referenced": """
        kw = knotwright.KnotWright()
        kw.execute("CREATE (:A {i: 1})")
        kw.close()
        kw.close()
    """,
    "held_by_a_thread": """
        started = threading.Event()
        def hold():
            kw = knotwright.KnotWright()
            kw.execute("CREATE (:A {i: 1})")
            started.set()
            threading.Event().wait()
        threading.Thread(target=hold, daemon=True).start()
        started.wait()
    """,
    "project_directory": """
        kw = knotwright.KnotWright(project)
        kw.execute("CREATE (:A {i: 1})")
    """,
}


def run_child(tmp_path, body):
    temp = tmp_path / "temp"
    temp.mkdir()
    project = tmp_path / "project"
    project.mkdir()
    env = dict(os.environ, TMPDIR=str(temp), PYTHONPATH=os.pathsep.join(sys.path))
    script = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script, str(project)], env=env,
                          capture_output=True, text=True, timeout=300)
    return done, temp, project


@pytest.mark.parametrize("case", sorted(CASES))
def test_exit_with_a_live_engine_leaves_no_workspace(tmp_path, case):
    done, temp, project = run_child(tmp_path, CASES[case])
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(temp)) == []


def test_project_directory_survives_exit_and_reopens(tmp_path):
    done, _, project = run_child(tmp_path, CASES["project_directory"])
    assert done.returncode == 0, done.stderr
    assert os.listdir(project)
    import knotwright
    reopened = knotwright.KnotWright(str(project))
    rows = reopened.execute("MATCH (a:A) RETURN a.i AS i").to_pylist()
    reopened.close()
    assert rows == [{"i": 1}]


def test_forked_child_leaves_the_parent_workspace_alone(tmp_path):
    # The child drops its inherited copy of the engine and exits normally; the folders belong to
    # the parent, which must still find them afterwards.
    body = """
        kw = knotwright.KnotWright()
        kw.execute("CREATE (:A {i: 1})")
        before = sorted(os.listdir(os.environ["TMPDIR"]))
        pid = os.fork()
        if pid == 0:
            del kw
            gc.collect()
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert sorted(os.listdir(os.environ["TMPDIR"])) == before, before
        assert kw.execute("MATCH (a:A) RETURN a.i AS i").to_pylist() == [{"i": 1}]
    """
    done, temp, _ = run_child(tmp_path, body)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(temp)) == []


def test_folders_of_a_killed_engine_go_with_the_next_open_of_any_engine(tmp_path):
    # Killed after its writes, the child leaves its workspace and its rollback copies, both
    # locked by nothing; the next engine opened under the same TMPDIR, in memory and in another
    # process, removes them before its process ends.
    killed = """
        kw = knotwright.KnotWright(project)
        kw.execute("UNWIND range(1, 100) AS x CREATE (:A {i: x})")
        kw.execute("CREATE (:A {i: 0})")
        os._exit(0)
    """
    done, temp, project = run_child(tmp_path, killed)
    assert done.returncode == 0, done.stderr
    left = sorted(os.listdir(temp))
    assert {name.split(".")[0].rsplit("-", 1)[0] for name in left} == {
        "knotwright-graph-rollback", "knotwright-graph-workspace"}, left
    env = dict(os.environ, TMPDIR=str(temp), PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", "import knotwright; knotwright.KnotWright().close()"],
                   env=env, check=True, timeout=300)
    assert sorted(os.listdir(temp)) == []
    import knotwright
    reopened = knotwright.KnotWright(str(project))
    assert reopened.execute("MATCH (a:A) RETURN count(*) AS n").to_pylist() == [{"n": 101}]
    reopened.close()
