"""Forks children while threads of the parent write, as `multiprocessing` does on Linux; each
child opens a project of its own and writes to it. A child that is not done within its alarm
waited for a lock a parent thread held at the fork; prints the count of those per children.

    python bench/fork_beside_writes_loop.py --children 600
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import tempfile
import threading
import time

import knotwright


def child(directory: str, writes: int) -> None:
    signal.alarm(20)
    try:
        os.mkdir(directory)
        kw = knotwright.KnotWright(directory)
        for j in range(writes):
            kw.execute("CREATE (:C {j: $j})", {"j": j})
        kw.close()
        os._exit(0)
    except BaseException as error:  # noqa: BLE001 - the parent counts it by the status
        os.write(2, f"{error!r}\n".encode())
        os._exit(3)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--children", type=int, default=600)
    parser.add_argument("--writes", type=int, default=3)
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix="fork-beside-writes-")
    on_disk = os.path.join(base, "parent")
    os.mkdir(on_disk)
    engines = [knotwright.KnotWright(on_disk), knotwright.KnotWright()]
    stop = threading.Event()

    def write(kw: knotwright.KnotWright) -> None:
        i = 0
        while not stop.is_set():
            kw.execute("CREATE (:P {i: $i})", {"i": i})
            i += 1

    writers = [threading.Thread(target=write, args=(kw,)) for kw in engines]
    for writer in writers:
        writer.start()
    time.sleep(0.5)
    failed = []
    started = time.monotonic()
    for n in range(args.children):
        pid = os.fork()
        if pid == 0:
            child(os.path.join(base, f"child-{n}"), args.writes)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            failed.append((n, os.waitstatus_to_exitcode(status)))
    stop.set()
    for writer in writers:
        writer.join()
    for kw in engines:
        kw.close()
    shutil.rmtree(base, ignore_errors=True)
    print(f"children {args.children}  failed {len(failed)}  {failed[:10]}  "
          f"{time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
