"""Children forked while threads of the parent call the engine, as `multiprocessing` does on
Linux: the busy threads, one family of calls each, and a child's run to its exit status. Shared
by the fork tests and their longer loop in bench/."""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid
import zoneinfo
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path

import pyarrow as pa

import knotwright
from test_bulk import uuid7

CHECKPOINTS_BUSY = "another process or engine is changing this project's checkpoints"
ZONES = sorted(zoneinfo.available_timezones())
ZONED = "RETURN datetime({year: 2020, month: 6, day: 1, hour: 12, timezone: $z}).offset AS o"


@contextlib.contextmanager
def looping(bodies: dict[str, Callable[[int], None]]) -> Iterator[dict[str, list]]:
    """One thread per body, each calling it with a rising count until the block ends; gives the
    errors each raised (a thread goes on after one)."""
    stop = threading.Event()
    errors: dict[str, list] = {name: [] for name in bodies}

    def loop(name: str, body: Callable[[int], None]) -> None:
        i = 0
        while not stop.is_set():
            try:
                body(i)
            except Exception as error:  # noqa: BLE001 - the caller judges them
                errors[name].append(error)
            i += 1

    threads = [threading.Thread(target=loop, args=item) for item in bodies.items()]
    for thread in threads:
        thread.start()
    try:
        yield errors
    finally:
        stop.set()
        for thread in threads:
            thread.join()


@contextlib.contextmanager
def writing_beside(engines: Sequence[knotwright.KnotWright]) -> Iterator[None]:
    """One thread per engine creates nodes until the block ends."""
    bodies = {f"write-{k}": (lambda i, kw=kw: kw.execute("CREATE (:P {i: $i})", {"i": i}))
              for k, kw in enumerate(engines)}
    with looping(bodies) as errors:
        yield
    for name, raised in errors.items():
        assert not raised, (name, raised[:3])


def typed_rows(values) -> pa.Table:
    """A table whose column's type is given. pyarrow's type inference tries to import
    python-dateutil on every call where it is not installed; a fork beside that import leaves
    Python's lock for the module held in the child, whose own next inference then waits for good.
    That is Python's hazard, not the engine's, so neither side here infers."""
    return pa.table({"i": pa.array(values, pa.int64())})


def made(directory: Path) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    return directory


def searchable(directory: Path) -> knotwright.KnotWright:
    """An engine over a project of a few Docs with titles and vectors in the caller space
    "docs" (dimension 3), and a few Persons who know each other."""
    kw = knotwright.KnotWright(str(made(directory)))
    kw.execute("CREATE (a:Person {n: 1})-[:KNOWS]->(b:Person {n: 2})-[:KNOWS]->(a), "
               "(b)-[:KNOWS]->(:Person {n: 3})")
    docs = [kw.add_node("Doc", title=t) for t in ("apple crumble", "plum", "pear crumble", "fig")]
    kw.publish_caller_embeddings(
        "docs", [{"node": d, "vector": [1.0, float(k), 0.5]} for k, d in enumerate(docs)],
        dimensions=3, source_projection={"label": "Doc"})
    return kw


def with_provenance(kw: knotwright.KnotWright) -> None:
    kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="provenance",
                         capability_version=1)


def call_families(base: Path) -> tuple[dict[str, Callable[[int], None]], list]:
    """Every family of calls a user runs from several threads, each on a project of its own
    (so that none refuses another's), and the engines to close."""
    reads = searchable(base / "reads")
    spaces = searchable(base / "spaces")
    writes, bulk, provenance, checkpoints = (
        knotwright.KnotWright(str(made(base / name)))
        for name in ("writes", "bulk", "provenance", "checkpoints"))
    algorithms = searchable(base / "algorithms")
    with_provenance(provenance)
    provenance.execute("CREATE (:Doc {title: 'seed'})")
    docs = [str(uuid.UUID(bytes=row["node_uuid"]))
            for row in spaces.find("crumble", label="Doc").to_pylist()]

    def publish(i: int) -> None:
        spaces.publish_caller_embeddings(
            "docs", [{"node": d, "vector": [1.0, float(i % 7), 0.5]} for d in docs],
            dimensions=3, source_projection={"label": "Doc"}, replace=True)
        spaces.embedding_spaces()
        spaces.embedding_space("docs")

    def checkpoint(i: int) -> None:
        checkpoints.checkpoint(name=f"c{i}", idempotency_key=str(uuid.uuid4()))
        checkpoints.list_checkpoints(limit=5)
        # A few kept at a time: a long loop stays under the project's bound on checkpoints.
        if i >= 4:
            checkpoints.delete_checkpoint(name=f"c{i - 4}", idempotency_key=str(uuid.uuid4()))

    bodies = {
        "vector find": lambda i: reads.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs"),
        "text find": lambda i: reads.find("crumble", label="Doc"),
        "hybrid find": lambda i: reads.find("crumble", label="Doc", vector=[1.0, 0.0, 0.0],
                                            space="docs"),
        "listing": lambda i: (reads.embedding_spaces(), reads.embedding_space("docs")),
        "publication": publish,
        "bulk load": lambda i: bulk.add_nodes("B", typed_rows(range(i, i + 50)),
                                              operation_uuid=uuid7()),
        "cypher read": lambda i: reads.execute("MATCH (d:Doc) WHERE d.title <> $t RETURN d.title",
                                               {"t": str(i)}),
        "cypher write": lambda i: writes.execute("CREATE (:W {i: $i})", {"i": i}),
        "algorithm": lambda i: algorithms.rank("Person", by="pagerank"),
        "provenance": lambda i: provenance.list_provenance_history(limit=10),
        "checkpoint": checkpoint,
        # Each zone's rules are read on its first use: a loop over every zone keeps first reads
        # going beside the forks for a while.
        "zoned time": lambda i: reads.execute(ZONED, {"z": ZONES[i % len(ZONES)]}),
    }
    return bodies, [reads, spaces, writes, bulk, algorithms, provenance, checkpoints]


def child_calls(directory: Path) -> None:
    """What a child runs on a project of its own: a call of each family the parent's threads
    make, so that it takes every lock they may have held at the fork."""
    kw = searchable(directory)
    with_provenance(kw)
    kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs")
    kw.find("crumble", label="Doc", vector=[1.0, 0.0, 0.0], space="docs")
    kw.embedding_spaces()
    kw.embedding_space("docs")
    kw.add_nodes("B", typed_rows([1, 2, 3]), operation_uuid=uuid7())
    kw.execute("MATCH (d:Doc) SET d.seen = true")
    kw.rank("Person", by="pagerank")
    kw.list_provenance_history(limit=10)
    kw.checkpoint(name="child", idempotency_key=str(uuid.uuid4()))
    kw.list_checkpoints()
    kw.execute(ZONED, {"z": ZONES[os.getpid() % len(ZONES)]})
    kw.close()


def exit_code_of_child(body: Callable[[], None], alarm: int = 60) -> int:
    """Forks a child that runs `body` and gives its exit code: 0 when done, 3 when it raised (the
    error goes to standard error), -14 when it was not done within `alarm` seconds: a wait that
    would last for good (a child's calls take well under a second, a few seconds when the disk
    is busy with the parent's writes). Such a child's threads, where each waits, go to standard
    error before it is ended, so that a rare hang says which lock it met."""
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            body()
            code = 0
        except BaseException as error:  # noqa: BLE001 - the parent learns of it by the code
            os.write(2, f"{error!r}\n".encode())
        finally:
            os._exit(code)
    deadline = time.monotonic() + alarm
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    sys.stderr.write(where_it_waits(pid))
    os.kill(pid, signal.SIGALRM)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def where_it_waits(pid: int) -> str:
    """Each thread of a live process: its state and kernel wait, and its stacks from gdb where
    the machine has it."""
    lines = [f"child {pid} not done within its alarm; threads of the parent "
             f"{os.getpid()} and then of the child:"]
    for task in [*sorted(Path(f"/proc/{os.getpid()}/task").glob("*")),
                 *sorted(Path(f"/proc/{pid}/task").glob("*"))]:
        with contextlib.suppress(OSError):
            stat = (task / "stat").read_text()
            state = stat[stat.rindex(")") + 2:].split()[0]
            lines.append(f"  thread {task.name} {stat[stat.index('(') + 1:stat.rindex(')')]} "
                         f"state {state} waits in {(task / 'wchan').read_text() or '-'}")
    gdb = shutil.which("gdb")
    if gdb:
        with contextlib.suppress(OSError, subprocess.SubprocessError):
            lines.append(subprocess.run(
                [gdb, "-p", str(pid), "-batch", "-nx", "-iex", "set auto-load safe-path /",
                 "-ex", "thread apply all bt", "-ex", "thread apply all py-bt-full"],
                capture_output=True, text=True, timeout=60).stdout)
    return "\n".join(lines) + "\n"
