"""The interrupt key during a long engine call: a child process sends itself SIGINT while the
call runs without the interpreter lock; the call must raise KeyboardInterrupt soon after, and
the project must reopen as it was before the call."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"

SETUP = """
import os, time, uuid
import pyarrow as pa
import knotwright

def op():  # a version-7 UUID, as every bulk load takes
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return uuid.UUID(bytes=bytes(raw))

def ring(label, rel_type, n, degree):
    ids = kw.add_nodes(label, pa.table({"i": list(range(n))}), operation_uuid=op()) \
        .column("entity_uuid").to_pylist()
    src = [ids[i] for i in range(n) for _ in range(degree)]
    dst = [ids[(i * 7 + k * 131 + 1) % n] for i in range(n) for k in range(degree)]
    kw.add_edges(rel_type, pa.table({"src_id": pa.array(src, pa.binary(16)),
                                     "dst_id": pa.array(dst, pa.binary(16))}),
                 operation_uuid=op())

kw = knotwright.KnotWright(path)
if not kw.execute("MATCH (p:P) RETURN count(p) AS n").column("n")[0].as_py():
    ring("P", "K", 6000, 8)      # cross products of it run for minutes
    ring("R", "L", 400_000, 1)   # a score written back to every node takes seconds
"""

# The published generation, and what the statements of CALLS would add to.
STATE = ('[kw.inspect_adjacency()["project_generation_uuid"], kw.execute('
         '"MATCH (q:Q) RETURN count(q) AS n").to_pylist()]')

# Each call with what it needs made beforehand, outside its time, and when the interrupt comes:
# soon enough that the call still runs on a fast machine.
CALLS = {
    "read": ("", 'kw.execute("MATCH (a:P), (b:P), (c:P) RETURN count(*) AS n")', 1.0),
    "write": ("", 'kw.execute("MATCH (a:P), (b:P) WITH a, b LIMIT 30000000 '
                  'CREATE (:Q {x: a.i, y: b.i})")', 1.0),
    "stream": ("", 'sum(b.num_rows for b in kw.execute_stream('
                   '"MATCH (a:P), (b:P), (c:P) RETURN a.i AS x"))', 1.0),
    "rank": ("", 'kw.rank("R", by="degree", write_property="centrality")', 1.0),
    "bulk": ('rows = pa.table({"x": list(range(10_000_000))})',
             'kw.add_nodes("Q", rows, operation_uuid=op())', 0.5),
}

CHILD = """
import signal, threading
sent = []
started = threading.Event()

def interrupt():
    started.wait()
    time.sleep(DELAY)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
PREPARE
before = eval(STATE)
began = time.monotonic()
started.set()
try:
    CALL
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
ended = time.monotonic()
still = eval(STATE)  # the interrupted engine goes on serving
kw.close()
kw = knotwright.KnotWright(path)
after = eval(STATE)
print(json.dumps({"outcome": outcome, "ran": ended - began,
                  "late": ended - sent[0] if sent else None,
                  "before": before, "still": still, "after": after}))
"""


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    path = tmp_path_factory.mktemp("interrupt")
    code = f"path = {str(path)!r}\n" + SETUP
    subprocess.run([sys.executable, "-c", code], check=True, timeout=300,
                   env={"PYTHONPATH": str(PYTHON_DIR)})
    return path


def run_child(project, prepare: str, call: str, delay: float) -> dict:
    code = "\n".join([
        "import json",
        f"path = {str(project)!r}",
        textwrap.dedent(SETUP),
        f"STATE = {STATE!r}",
        f"DELAY = {delay!r}",
        CHILD.replace("PREPARE", prepare).replace("CALL", call),
    ])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=600, env={"PYTHONPATH": str(PYTHON_DIR)})
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", list(CALLS))
def test_interrupt_stops_a_long_call_and_leaves_the_project_as_it_was(project, name):
    prepare, call, delay = CALLS[name]
    result = run_child(project, prepare, call, delay)
    assert result["outcome"] == "interrupted", result
    # The interrupt came while the call ran, and the call stopped long before it would have
    # ended on its own. The bound is loose on purpose: a loaded machine delays every step, and
    # how soon is a speed figure, not a test's to pin.
    assert result["ran"] >= delay, result
    assert result["late"] < 15.0, result
    assert result["still"] == result["before"] == result["after"], result
