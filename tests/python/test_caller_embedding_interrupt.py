"""The interrupt key during `publish_caller_embeddings`, in a child process of its own: an
interrupt that comes before the new generation is made active raises KeyboardInterrupt and
leaves the space serving its old vectors; one that comes later lets the call answer, and no
KeyboardInterrupt reports a change that was made."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"

CHILD = r"""
import json, os, random, signal, subprocess, threading, time, uuid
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

def state():
    space = kw.embedding_space("docs")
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

def interrupted(sender, rows):
    before = state()
    answer = None
    began = time.monotonic()
    try:  # a signal sent before the call is raised here too
        sender.start()
        answer = publish(rows)
    except KeyboardInterrupt:
        pass
    ran = time.monotonic() - began
    while True:
        try:
            sender.wait()
            time.sleep(0.01)  # a signal sent just now is raised here
            break
        except KeyboardInterrupt:
            pass
    return {"answered": answer is not None, "ran": ran,
            "changed": state() != before, "before": before}

publish(rows(1000, 0))
out = {"large": {
    "while the rows convert": interrupted(FromShell(0.05), rows(len(nodes), 1)),
    "while the engine works": interrupted(FromThread(0.1), rows(len(nodes), 2)),
}}
kw.close()
kw = knotwright.KnotWright(PATH)
out["reopened"] = state()

# Small publications, each interrupted at a random moment of its run: before or after the
# generation is made active, the answer and the change go together.
random.seed(7)
began = time.monotonic()
publish(rows(2000, 3))
took = time.monotonic() - began
# Each with vectors of its own, so that a publication that answers changes the space.
out["small"] = [interrupted(FromThread(random.uniform(0, took)), rows(2000, seed))
                for seed in range(4, 34)]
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


@pytest.mark.parametrize("when", ["while the rows convert", "while the engine works"])
def test_an_interrupt_before_the_commit_stops_a_large_publication(runs, when):
    run = runs["large"][when]
    assert not run["answered"] and not run["changed"], run
    # Loose on purpose: how soon is a speed figure; a call that ran to its end publishes.
    assert run["ran"] < 15.0, run
    assert runs["reopened"] == run["before"]


def test_an_interrupted_publication_answers_exactly_when_it_published(runs):
    rounds = runs["small"]
    assert all(r["answered"] == r["changed"] for r in rounds), rounds
    assert any(not r["answered"] for r in rounds), rounds
