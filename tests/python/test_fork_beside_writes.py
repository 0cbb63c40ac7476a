"""A child forked while a thread of its parent writes opens a project of its own and writes to
it: no lock a parent thread held at the fork is left held in the child. The longer loop is
bench/fork_beside_writes_loop.py."""

import os
import signal
import threading

import knotwright


def test_children_forked_beside_a_writing_thread_all_finish(tmp_path):
    parent = tmp_path / "parent"
    parent.mkdir()
    engines = [knotwright.KnotWright(str(parent)), knotwright.KnotWright()]
    stop = threading.Event()

    def write(kw):
        i = 0
        while not stop.is_set():
            kw.execute("CREATE (:P {i: $i})", {"i": i})
            i += 1

    writers = [threading.Thread(target=write, args=(kw,)) for kw in engines]
    for writer in writers:
        writer.start()
    statuses = []
    try:
        for n in range(40):
            pid = os.fork()
            if pid == 0:
                code = 3
                try:
                    # A child waiting for good is killed rather than hanging the run.
                    signal.alarm(20)
                    directory = tmp_path / f"child-{n}"
                    directory.mkdir()
                    kw = knotwright.KnotWright(str(directory))
                    kw.execute("CREATE (:C {n: $n})", {"n": n})
                    kw.execute("MATCH (c:C) SET c.seen = true")
                    kw.close()
                    code = 0
                finally:
                    os._exit(code)
            statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    finally:
        stop.set()
        for writer in writers:
            writer.join()
    assert statuses == [0] * 40
    for kw in engines:
        kw.close()
