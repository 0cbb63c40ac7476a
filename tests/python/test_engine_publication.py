"""Each write publishes a generation; what it does not change is taken over from the previous
generation as the same file, and everything reads back after a reopen."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import knotwright


def generation_dirs(project: pathlib.Path) -> dict[str, pathlib.Path]:
    return {p.name: p for p in (project / "generations").iterdir() if p.is_dir()}


def current_generation(project: pathlib.Path) -> pathlib.Path:
    current = json.loads((project / "CURRENT").read_text())
    return project / "generations" / current["generation_uuid"]


def manifest(generation: pathlib.Path) -> dict:
    return json.loads((generation / "manifest.json").read_text())


def test_unchanged_participants_are_shared_and_writes_read_back(tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    # The three generations read below stay on disk.
    kw = knotwright.KnotWright(str(project), keep_generations=3)
    chain = []
    for i in range(1, 4):
        kw.execute("CREATE (:Person {id: $id, name: $name})", params={"id": i, "name": f"p{i}"})
        chain.append(current_generation(project))
    kw.close()

    for parent, child in zip(chain, chain[1:]):
        assert manifest(child)["parent_generation_uuid"] == parent.name
        parent_files = {p["relative_path"]: p for p in manifest(parent)["participants"]}
        for p in manifest(child)["participants"]:
            before = parent_files.get(p["relative_path"])
            child_file = child / "participants" / p["relative_path"]
            assert child_file.stat().st_size == p["byte_length"]
            if p["relative_path"].startswith("graph/"):
                assert p["content_sha256"] != before["content_sha256"]
            elif before is not None and before["content_sha256"] == p["content_sha256"]:
                parent_file = parent / "participants" / p["relative_path"]
                assert os.path.samefile(child_file, parent_file), p["relative_path"]

    reopened = knotwright.KnotWright(str(project))
    rows = reopened.execute("MATCH (n:Person) RETURN n.id AS id, n.name AS name ORDER BY id")
    assert rows.to_pylist() == [{"id": i, "name": f"p{i}"} for i in range(1, 4)]
    reopened.close()


def test_a_write_of_another_process_in_between_is_seen(tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    kw = knotwright.KnotWright(str(project))
    kw.execute("CREATE (:Person {id: 1})")
    mine = current_generation(project).name
    other = (
        "import sys, knotwright\n"
        "kw = knotwright.KnotWright(sys.argv[1])\n"
        "kw.execute('CREATE (:Person {id: 2})')\n"
        "kw.close()\n"
    )
    subprocess.run([sys.executable, "-c", other, str(project)], check=True, env=os.environ.copy())
    theirs = current_generation(project).name
    assert manifest(current_generation(project))["parent_generation_uuid"] == mine

    # Every later write of this instance is refused, each saying why and what helps.
    for attempt in ("CREATE (:Person {id: 3})", "CREATE (:Person {id: 4})"):
        with pytest.raises(knotwright.ValidationError,
                           match="project generation changed before graph publication") as info:
            kw.execute(attempt)
        assert info.value.__notes__ == [
            "Another process (or another KnotWright instance) published a newer generation of "
            "this project after this instance read it, and this instance does not write on top "
            "of it. A new KnotWright(path) sees the newer generation."]
    assert current_generation(project).name == theirs
    kw.close()

    # Opened again, the engine writes on top of the other process's generation.
    kw = knotwright.KnotWright(str(project))
    kw.execute("CREATE (:Person {id: 3})")
    assert manifest(current_generation(project))["parent_generation_uuid"] == theirs
    rows = kw.execute("MATCH (n:Person) RETURN n.id AS id ORDER BY id")
    assert rows.to_pylist() == [{"id": 1}, {"id": 2}, {"id": 3}]
    kw.close()
