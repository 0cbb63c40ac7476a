"""Two processes on one project: a process that only reopens to read never makes the other's
writes fail."""

import os
import subprocess
import sys
import textwrap
import time

import knotwright

READER = textwrap.dedent("""
    import os, sys
    import knotwright
    path, ready, stop = sys.argv[1:4]
    opens = 0
    while not os.path.exists(stop):
        kw = knotwright.KnotWright(path)
        kw.execute("MATCH (n:W) RETURN count(n) AS c")
        opens += 1
        if opens == 1:
            open(ready, "w").close()
    print(opens)
""")


def test_reopening_reader_never_makes_a_write_fail(tmp_path):
    path = str(tmp_path / "project")
    os.mkdir(path)
    writer = knotwright.KnotWright(path)
    writer.execute("CREATE (:W {i: 0})")
    ready, stop = tmp_path / "ready", tmp_path / "stop"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    reader = subprocess.Popen([sys.executable, "-c", READER, path, str(ready), str(stop)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        while not ready.exists():
            assert reader.poll() is None, reader.stderr.read()
            time.sleep(0.01)
        failures = []
        for i in range(1, 301):
            try:
                writer.execute("CREATE (:W {i: $i})", {"i": i})
            except knotwright.StorageError as e:
                failures.append((i, e.code))
    finally:
        stop.touch()
        out, err = reader.communicate(timeout=120)
    assert reader.returncode == 0, err
    assert int(out) > 1  # the reader kept reopening while the writes ran
    assert failures == []
    count = knotwright.KnotWright(path).execute("MATCH (n:W) RETURN count(n) AS c")
    assert count["c"][0].as_py() == 301


OPENER = textwrap.dedent("""
    import os, sys, time
    import knotwright
    path, start, rounds = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    while time.time() < start:
        time.sleep(0.001)
    failures = []
    for _ in range(rounds):
        try:
            kw = knotwright.KnotWright(path)
            kw.execute("MATCH (n:W) RETURN count(n) AS c")
            kw.close()
        except knotwright.KnotWrightError as e:
            failures.append(f"{e.code}: {e}")
    print(repr(failures))
""")


def test_processes_opening_at_once_wait_for_each_other(tmp_path):
    path = str(tmp_path / "project")
    os.mkdir(path)
    knotwright.KnotWright(path).execute("CREATE (:W {i: 0})")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # One start time for all, so their opens meet rather than follow the interpreters' start-up.
    start = str(time.time() + 1.5)
    openers = [subprocess.Popen([sys.executable, "-c", OPENER, path, start, "50"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
               for _ in range(3)]
    results = [p.communicate(timeout=120) for p in openers]
    for p, (out, err) in zip(openers, results):
        assert p.returncode == 0, err
        assert out.strip() == "[]"
