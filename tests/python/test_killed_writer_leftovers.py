"""What a writer killed part way leaves beside its work (a partial export envelope in its private
directory, a catalog file never renamed into place) goes with the next writer or open that
finds it, while a writer still at work keeps its own, and nothing else there is touched."""

import fcntl
import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

import knotwright
from knotwright import _knotwright_rs as native

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"


def export(project, output):
    code, out, err = native._cli_execute(["knotwright", "--project", str(project), "export",
                                          "--current", "--output", str(output)])
    assert code == 0, err
    return out


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "project"
    root.mkdir()
    kw = knotwright.KnotWright(str(root))
    nodes = [kw.add_node("Doc", title=t) for t in ("a", "b", "c")]
    kw.publish_caller_embeddings("docs", [{"node": n, "vector": [1.0, float(i), 0.5]}
                                          for i, n in enumerate(nodes)],
                                 dimensions=3, source_projection={"by": "test"})
    kw.close()
    return root


def killed_export_scratch(parent):
    """The private directory of an export killed while it wrote: a partial envelope inside."""
    scratch = parent / f".kw-export-{uuid.uuid4()}"
    scratch.mkdir(mode=0o700)
    (scratch / "envelope.kwx").write_bytes(b"KWENV" + b"\0" * 4096)
    return scratch


def catalog_temporary(project):
    temporary = project / "embeddings" / ".catalog.json.Kx81Qa.tmp"
    temporary.write_bytes(b'{"default":null,"entries":[{"compatib')
    return temporary


def open_project_in_new_process(project):
    done = subprocess.run([sys.executable, "-c", "import sys, knotwright\n"
                           "knotwright.KnotWright(sys.argv[1]).close()", str(project)],
                          env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def export_beside(project, parent):
    export(project, parent / f"{uuid.uuid4()}.kwenv")


# Where a killed writer's leftover lies, and the call that meets it next.
LEFTOVERS = [
    ("export scratch", lambda project, out: killed_export_scratch(out),
     lambda project, out: export_beside(project, out)),
    ("embedding catalog temporary", lambda project, out: catalog_temporary(project),
     lambda project, out: open_project_in_new_process(project)),
]


@pytest.mark.parametrize("name, leave, meet", LEFTOVERS, ids=[c[0] for c in LEFTOVERS])
def test_a_killed_writers_leftover_goes_with_the_next_call(project, tmp_path, name, leave, meet):
    out = tmp_path / "out"
    out.mkdir()
    leftover = leave(project, out)
    meet(project, out)
    assert not leftover.exists(), name


def test_an_export_keeps_what_is_not_a_killed_exports_scratch(project, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    # Another export at work holds its scratch locked, as every live export does.
    at_work = killed_export_scratch(out)
    held = os.open(at_work, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    # Names of ours holding more than a partial envelope, and names that only look like ours.
    crowded = killed_export_scratch(out)
    (crowded / "notes.txt").write_text("the user's")
    lookalikes = [out / ".kw-export-notes", out / f".kw-export-{str(uuid.uuid4()).upper()}"]
    for path in lookalikes:
        path.mkdir()
        (path / "envelope.kwx").write_bytes(b"x")
    linked = out / f".kw-export-{uuid.uuid4()}"
    linked.symlink_to(killed_export_scratch(tmp_path))
    before = sorted(p.name for p in out.iterdir())
    try:
        export_beside(project, out)
    finally:
        os.close(held)
    after = sorted(p.name for p in out.iterdir() if not p.name.endswith(".kwenv"))
    assert after == before
    assert (crowded / "envelope.kwx").exists() and (at_work / "envelope.kwx").exists()
