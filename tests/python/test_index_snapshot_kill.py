"""An index call killed while its snapshot streams beside the build leaves the project at the
generation before it, its partial snapshot goes with the next writer, and what it staged beside
its workspace goes with the next open."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import knotwright

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"

# Enough relationship properties (incompressible floats) to sort ahead of the index in the
# snapshot by more than the engine streams early for.
CHILD = r"""
import os, sys, time, uuid
import numpy as np
import pyarrow as pa
import knotwright

def uuid7():
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return uuid.UUID(bytes=bytes(raw))

kw = knotwright.KnotWright(sys.argv[1])
nodes, edges = 20_000, 1_000_000
rng = np.random.default_rng(7)
ids = kw.add_nodes("P", pa.table({"id": np.arange(nodes)}), operation_uuid=uuid7())
ends = ids.column("entity_uuid")
kw.add_edges("R", pa.table({
    "src_id": ends.take(pa.array(rng.integers(0, nodes, edges))),
    "dst_id": ends.take(pa.array(rng.integers(0, nodes, edges))),
    "w": rng.random(edges), "v": rng.random(edges)}), operation_uuid=uuid7())
print("indexing", flush=True)
kw.index_adjacency()
print("indexed", flush=True)
time.sleep(60)
"""


def streamed_leftovers(root):
    staging = root / "staging"
    return sorted(p.name for p in staging.glob("stream-*.partial")) if staging.exists() else []


# Kills before, inside and after the stretch in which the snapshot streams beside the build.
@pytest.mark.parametrize("delay", [0.0, 0.03, 0.06, 0.15])
def test_an_index_killed_while_its_snapshot_streams_leaves_the_generation_before(tmp_path,
                                                                                   delay):
    root = tmp_path / "project"
    root.mkdir()
    # The child's workspace and what a killed build leaves beside it stay in the test's folder.
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(root)], stdout=subprocess.PIPE,
                             env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR),
                                      TMPDIR=str(scratch)), text=True)
    try:
        assert child.stdout.readline().strip() == "indexing"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    # Any open in the same temporary folder reclaims the killed process's directories there.
    subprocess.run([sys.executable, "-c", "import knotwright; knotwright.KnotWright().close()"],
                   env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR), TMPDIR=str(scratch)),
                   check=True)
    assert [p.name for p in scratch.iterdir() if p.name.startswith(".knotwright-adjacency")] == []
    kw = knotwright.KnotWright(str(root))
    try:
        assert kw.execute("MATCH ()-[r:R]->() RETURN count(*) AS c").column("c").to_pylist() == [
            1_000_000]
        # The next writer takes the killed call's partial snapshot away.
        kw.index_adjacency()
        assert streamed_leftovers(root) == []
        assert kw.execute("MATCH ()-[r:R]->() RETURN count(*) AS c").column("c").to_pylist() == [
            1_000_000]
    finally:
        kw.close()
