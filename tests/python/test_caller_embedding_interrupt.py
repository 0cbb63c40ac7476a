"""The interrupt key during `publish_caller_embeddings` and `publish_m18_embeddings`, in a child
process of its own: an interrupt that comes before the new generation is made active raises
KeyboardInterrupt and leaves the space serving its old vectors; one that comes later lets the
call answer and then reaches the caller, never dropped."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"

CHILD = r"""
import json, os, random, signal, subprocess, threading, time, uuid
import numpy as np
import pyarrow as pa
import knotwright

def op():  # a version-7 UUID, as every bulk load takes
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return uuid.UUID(bytes=bytes(raw))

# A shell that starts the run in the background leaves the key ignored; the key is Python's.
signal.signal(signal.SIGINT, signal.default_int_handler)
kw = knotwright.KnotWright(PATH)
ids = kw.add_nodes("Doc", pa.table({"i": list(range(300_000))}), operation_uuid=op()) \
    .column("entity_uuid").to_pylist()
nodes = [str(uuid.UUID(bytes=b)) for b in ids]

def rows(count, seed):
    return [{"node": n, "vector": [float(seed + 1)] + [float(k % 5 + 1)] * 7}
            for k, n in enumerate(nodes[:count])]

def publish(rows):
    return kw.publish_caller_embeddings("docs", rows, dimensions=8,
                                        source_projection={"label": "Doc"})

M18_META = {"knotwright.algorithm": "fast_random_projection", "knotwright.verb": "analyze",
            "knotwright.algorithm_version": "fastrp-v1",
            "knotwright.algorithm_schema_version": "1", "knotwright.dimensions": "8",
            "knotwright.seed": "7", "knotwright.rng_version": "splitmix64-v1",
            "knotwright.rng_derivation": "knotwright-embedding-substream-v1"}
M18_SCHEMA = pa.schema([pa.field("node_uuid", pa.binary(16), nullable=False),
                        pa.field("embedding",
                                 pa.list_(pa.field("item", pa.float32(), nullable=False), 8),
                                 nullable=False)], metadata=M18_META)

M18_BASE = np.tile((np.arange(8) % 5 + 1).astype(np.float32), len(ids))

def m18_table(seed):
    values = M18_BASE.copy()
    values[::8] = seed + 1
    vectors = pa.FixedSizeListArray.from_arrays(pa.array(values), 8).cast(
        M18_SCHEMA.field(1).type)
    return pa.Table.from_arrays([pa.array(ids, pa.binary(16)), vectors], schema=M18_SCHEMA)

def publish_m18(table):
    return kw.publish_m18_embeddings(
        "m18", table, algorithm="fast_random_projection", algorithm_version="fastrp-v1",
        dimensions=8, input_recipe={"label": "Doc"}, source_projection={"by": "test"},
        hyperparameters={"seed": 7})

def state(alias="docs"):
    space = kw.embedding_space(alias)
    return [space["compatibility_id"], space["active"]["generation_id"]]

class FromShell:
    # Another process, so the signal comes while the rows are converted under the lock too.
    def __init__(self, delay):
        self.delay = delay

    def start(self):
        self.shell = subprocess.Popen(["sh", "-c", f"sleep {self.delay}; kill -INT {os.getpid()}"])

    def wait(self):
        self.shell.wait()

class FromThread:
    # The thread runs only once the call lets go of the interpreter lock: in the engine.
    def __init__(self, delay):
        def send():
            time.sleep(0.001)
            time.sleep(delay)
            os.kill(os.getpid(), signal.SIGINT)
        self.thread = threading.Thread(target=send)

    def start(self):
        self.thread.start()

    def wait(self):
        self.thread.join()

def interrupted(sender, rows, publish=publish, alias="docs"):
    before = state(alias)
    answer = None
    seen = 0  # KeyboardInterrupts met, in the call or after it
    began = time.monotonic()
    try:  # a signal sent before the call is raised here too
        sender.start()
        answer = publish(rows)
    except KeyboardInterrupt:
        seen += 1
    ran = time.monotonic() - began
    while True:
        try:
            sender.wait()
            time.sleep(0.01)  # a signal sent just now is raised here
            break
        except KeyboardInterrupt:
            seen += 1
    return {"answered": answer is not None, "ran": ran, "seen": seen,
            "changed": state(alias) != before, "before": before}

class Counted:
    # Python's handler for the key, counting instead of raising: a call the key stopped still
    # raises KeyboardInterrupt itself; one that answered leaves only the count.
    def __init__(self):
        self.calls = 0

    def __call__(self, signum, frame):
        self.calls += 1

def counted(run):
    handler = Counted()
    signal.signal(signal.SIGINT, handler)
    try:
        out = run()
        time.sleep(0.01)
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    out["handled"] = handler.calls
    return out

class AfterThePointer:
    # Sends the key the moment the space's active.json is replaced: the call has made its
    # generation active and still has the project's publication ahead.
    def __init__(self, alias="docs"):
        self.active = os.path.join(PATH, "embeddings", "spaces", state(alias)[0], "active.json")
        self.sent = False

        def send():
            first = os.stat(self.active).st_ino
            deadline = time.monotonic() + 30
            while os.stat(self.active).st_ino == first and time.monotonic() < deadline:
                pass
            self.sent = True
            os.kill(os.getpid(), signal.SIGINT)
        self.thread = threading.Thread(target=send)

    def start(self):
        self.thread.start()

    def wait(self):
        self.thread.join()

def after_the_pointer(seed):
    sender = AfterThePointer()
    out = interrupted(sender, rows(2000, seed))
    out["sent"] = sender.sent
    return out

publish(rows(1000, 0))
publish_m18(m18_table(0))
m18_tables = [m18_table(seed) for seed in range(1, 22)]
out = {"large": {
    "while the rows convert": interrupted(FromShell(0.05), rows(len(nodes), 1)),
    "while the engine works": interrupted(FromThread(0.1), rows(len(nodes), 2)),
    # The table is converted before the engine is entered: the key comes there at once.
    "an analysis result": interrupted(FromThread(0.0), m18_tables[0], publish_m18, "m18"),
}}
kw.close()
kw = knotwright.KnotWright(PATH)
out["reopened"] = {"docs": state(), "m18": state("m18")}

# Analysis results interrupted at a random moment of their run.
began = time.monotonic()
publish_m18(m18_tables[1])
took = time.monotonic() - began
out["small m18"] = [
    counted(lambda: interrupted(FromThread(random.uniform(0, took)), table, publish_m18, "m18"))
    for table in m18_tables[2:]]

# Small publications, each interrupted at a random moment of its run: before or after the
# generation is made active, the answer and the change go together.
random.seed(7)
began = time.monotonic()
publish(rows(2000, 3))
took = time.monotonic() - began
# Each with vectors of its own, so that a publication that answers changes the space.
out["small"] = [counted(lambda: interrupted(FromThread(random.uniform(0, took)), rows(2000, seed)))
                for seed in range(4, 34)]
# Interrupts that come after the commit point, under Python's own handler.
out["after the pointer"] = [after_the_pointer(seed) for seed in range(40, 48)]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    path = tmp_path_factory.mktemp("caller-interrupt")
    out = subprocess.run([sys.executable, "-c", f"PATH = {str(path)!r}\n" + CHILD],
                         capture_output=True, text=True, timeout=300,
                         env={"PYTHONPATH": str(PYTHON_DIR), "PATH": "/usr/bin:/bin"})
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("when, alias", [("while the rows convert", "docs"),
                                         ("while the engine works", "docs"),
                                         ("an analysis result", "m18")])
def test_an_interrupt_before_the_commit_stops_a_large_publication(runs, when, alias):
    run = runs["large"][when]
    assert not run["answered"] and not run["changed"], run
    # Loose on purpose: how soon is a speed figure; a call that ran to its end publishes.
    assert run["ran"] < 15.0, run
    assert runs["reopened"][alias] == run["before"]


@pytest.mark.parametrize("kind", ["small", "small m18"])
def test_an_interrupted_publication_answers_exactly_when_it_published(runs, kind):
    rounds = runs[kind]
    # The key reaches Python's handler once whether or not it stopped the call.
    assert all(r["answered"] == r["changed"] and r["handled"] == 1 for r in rounds), rounds
    assert all(r["seen"] == (0 if r["answered"] else 1) for r in rounds), rounds
    assert any(not r["answered"] for r in rounds), rounds


def test_an_interrupt_after_the_commit_point_reaches_the_caller(runs):
    rounds = runs["after the pointer"]
    # The change stands and the interrupt is raised once, right after the call returned.
    assert all(r["sent"] and r["changed"] and r["seen"] == 1 for r in rounds), rounds
