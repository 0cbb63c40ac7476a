import json
import os
import subprocess
import sys

import pytest

from knotwright import _knotwright_rs as native
from knotwright import _knotwright_test_hooks as hooks


@pytest.fixture
def project(tmp_path):
    (tmp_path / "project").mkdir()
    path = str(tmp_path / "project")
    native.KnotWright(path).execute("CREATE (:Person {name: 'Ada'})")
    return path


def count(path):
    return native.KnotWright(path).execute("MATCH (n:Person) RETURN count(n) AS c")["c"][0].as_py()


def test_hold_blocks_writers_until_released(project):
    assert hooks._test_acquire_writer_hold(project) is None
    try:
        with pytest.raises(native.ValidationError, match="^writer-hold probe already active$"):
            hooks._test_acquire_writer_hold(project)
        with pytest.raises(native.StorageError) as busy:
            native.KnotWright(project).execute("CREATE (:Person {name: 'Grace'})")
        assert busy.value.code == "KW_WRITER_BUSY"
        assert count(project) == 1
    finally:
        assert hooks._test_release_writer_hold() is None
    with pytest.raises(native.ValidationError, match="^writer-hold probe is not active$"):
        hooks._test_release_writer_hold()
    native.KnotWright(project).execute("CREATE (:Person {name: 'Grace'})")
    assert count(project) == 2
    # A new hold after the release is granted again.
    hooks._test_acquire_writer_hold(project)
    hooks._test_release_writer_hold()


def test_hold_path_must_be_text():
    with pytest.raises(TypeError, match="path"):
        hooks._test_acquire_writer_hold(1)


def test_hold_ends_with_the_interpreter_that_took_it(project):
    # The child takes the hold and never releases it.
    code = (
        "import sys; from knotwright import _knotwright_test_hooks as n; "
        "n._test_acquire_writer_hold(sys.argv[1])"
    )
    subprocess.run([sys.executable, "-c", code, project], check=True)
    native.KnotWright(project).execute("CREATE (:Person {name: 'Grace'})")
    assert count(project) == 2


def test_hold_checks_the_participant_inventory_first(project):
    current = json.load(open(os.path.join(project, "CURRENT")))["generation_uuid"]
    stray = os.path.join(project, "generations", current, "participants", "stray.parquet")
    with open(stray, "wb") as f:
        f.write(b"not the manifest's")
    with pytest.raises(native.KnotWrightError) as refused:
        hooks._test_acquire_writer_hold(project)
    assert refused.value.code == "KW_TRANSACTION_FAILED"
    assert str(refused.value) == "participant inventory does not match the committed manifest"
    # Nothing is held: the next writer is not kept waiting.
    with pytest.raises(native.ValidationError, match="^writer-hold probe is not active$"):
        hooks._test_release_writer_hold()
