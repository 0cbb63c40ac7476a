"""A project this process may only read still answers its reads: queries, the checkpoint list
and a checkpoint's view take their locks shared, which needs no write access."""

import os
import shutil
import stat
import tempfile

from pathlib import Path

import pytest

import knotwright

NOBODY = 65534


def _make_read_only(root):
    for path, dirs, files in os.walk(root):
        for name in files:
            os.chmod(os.path.join(path, name), 0o444)
        os.chmod(path, 0o555)


def _reads_in_a_child(root, scratch, with_checkpoint):
    """Runs the reads in a child that cannot write the project; returns what it read."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        status = 1
        try:
            # The engine's own scratch goes where the child may write.
            os.environ["TMPDIR"] = str(scratch)
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
            kw = knotwright.KnotWright(str(root))
            count = kw.execute("MATCH (n:P) RETURN count(n) AS c").to_pylist()[0]["c"]
            names = kw.list_checkpoints().column("name").to_pylist()
            seen = None
            if with_checkpoint:
                view = kw.open_checkpoint("first")
                seen = view.execute("MATCH (n:P) RETURN count(n) AS c").to_pylist()[0]["c"]
            os.write(write_end, repr((count, names, seen)).encode())
            status = 0
        except BaseException as error:  # the parent reports it
            os.write(write_end, repr(("error", type(error).__name__, str(error))).encode())
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        told = pipe.read().decode()
    os.waitpid(pid, 0)
    return eval(told)  # noqa: S307 - our own child's repr


@pytest.mark.parametrize("with_checkpoint", [False, True], ids=["never-checkpointed", "checkpointed"])
def test_a_read_only_project_answers_its_reads(with_checkpoint):
    with tempfile.TemporaryDirectory() as folder:
        base = Path(folder)
        os.chmod(base, 0o755)
        # The unprivileged child must pass through the folders above (a test runner's private
        # TMPDIR among them): each that others may not enter lets them pass, not list, for the
        # test's length.
        closed = [p for p in base.parents if os.geteuid() == 0 and not os.stat(p).st_mode & 0o001]
        for path in closed:
            os.chmod(path, os.stat(path).st_mode | 0o001)
        try:
            _check_reads(base, with_checkpoint)
        finally:
            for path in closed:
                os.chmod(path, os.stat(path).st_mode & ~0o001)


def _check_reads(base, with_checkpoint):
    source = base / "source"
    source.mkdir()
    kw = knotwright.KnotWright(str(source))
    kw.execute("UNWIND range(1, 3) AS i CREATE (:P {i: i})")
    if with_checkpoint:
        kw.checkpoint(name="first", idempotency_key="0190a000-0000-7000-8000-000000000001")
    kw.close()
    copy = base / "copy"
    shutil.copytree(source, copy)
    _make_read_only(copy)
    scratch = base / "scratch"
    scratch.mkdir()
    os.chmod(scratch, 0o777)
    try:
        assert _reads_in_a_child(copy, scratch, with_checkpoint) == (
            3, ["first"] if with_checkpoint else [], 3 if with_checkpoint else None)
    finally:
        for path, dirs, files in os.walk(copy):
            os.chmod(path, stat.S_IRWXU)
