"""An ontology export killed while it writes leaves the destination whole (the old file or the
new one) and its partial file goes with the next export into that directory; files of the user's
beside it, whatever their names, stay."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import knotwright

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"
PREFIX = ".kw-partial-"

# Exports a large document over one destination again and again until it is killed.
EXPORTING_CHILD = """
import sys, knotwright
doc = {"ontology_id": "big", "version": "1",
       "entity_types": [{"name": f"T{i:03d}"} for i in range(50)],
       "properties": [{"owner": f"T{i // 100:03d}", "name": f"p{i % 100:02d}", "type": "utf8"}
                      for i in range(5000)]}
kw = knotwright.KnotWright()
print("ready", flush=True)
while True:
    kw.export_ontology("suggested", sys.argv[1], "json", document=doc)
"""


def partial_files(directory):
    return [name for name in os.listdir(directory) if name.startswith(PREFIX)]


def kill_while_writing(target):
    """Starts an exporting child and kills it once a partial file of its is seen; true when one
    was left behind."""
    child = subprocess.Popen([sys.executable, "-c", EXPORTING_CHILD, str(target)],
                             env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)),
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 60
        while not partial_files(target.parent) and time.monotonic() < deadline:
            pass
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait(timeout=60)
        child.stdout.close()
    assert child.returncode == -signal.SIGKILL
    return bool(partial_files(target.parent))


def test_a_killed_export_leaves_nothing_after_the_next(tmp_path):
    target = tmp_path / "ontology.json"
    users = tmp_path / ".tmpAb12Cd"
    users.write_text("the user's")
    left = False
    for _ in range(20):
        left = kill_while_writing(target) or left
        if target.exists():
            assert json.loads(target.read_text())["ontology_id"] == "big"
        if left:
            break
    assert left, "no kill came while a partial file was there"
    kw = knotwright.KnotWright()
    kw.export_ontology("suggested", str(target), "json",
                       document={"ontology_id": "small", "version": "1"})
    assert json.loads(target.read_text())["ontology_id"] == "small"
    assert sorted(os.listdir(tmp_path)) == sorted([".tmpAb12Cd", "ontology.json"])
    assert users.read_text() == "the user's"
