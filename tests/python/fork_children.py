"""Children forked while threads of the parent write, as `multiprocessing` does on Linux: the
writing threads, and a child's run to its exit status. Shared by the fork test and its longer
loop in bench/."""

from __future__ import annotations

import contextlib
import os
import signal
import threading
from collections.abc import Callable, Iterator, Sequence

import knotwright


@contextlib.contextmanager
def writing_beside(engines: Sequence[knotwright.KnotWright]) -> Iterator[None]:
    """One thread per engine creates nodes until the block ends."""
    stop = threading.Event()

    def write(kw: knotwright.KnotWright) -> None:
        i = 0
        while not stop.is_set():
            kw.execute("CREATE (:P {i: $i})", {"i": i})
            i += 1

    writers = [threading.Thread(target=write, args=(kw,)) for kw in engines]
    for writer in writers:
        writer.start()
    try:
        yield
    finally:
        stop.set()
        for writer in writers:
            writer.join()


def exit_code_of_child(body: Callable[[], None]) -> int:
    """Forks a child that runs `body` and gives its exit code: 0 when done, 3 when it raised (the
    error goes to standard error), -14 when its alarm ended a wait that would last for good."""
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            signal.alarm(20)
            body()
            code = 0
        except BaseException as error:  # noqa: BLE001 - the parent learns of it by the code
            os.write(2, f"{error!r}\n".encode())
        finally:
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
