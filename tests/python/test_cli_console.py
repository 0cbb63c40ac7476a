"""The `knotwright` console script as a shell runs it: arguments as the operating system passes
them, standard output a terminal or a pipe, and no Python traceback for anything."""

import os
import pathlib
import pty
import select
import subprocess
import sys
import uuid

import pyarrow.ipc as ipc
import pytest

import knotwright
from knotwright import _knotwright_rs as native
from knotwright import cli

PACKAGE_ROOT = str(pathlib.Path(knotwright.__file__).resolve().parents[1])


def console(*args, stdout=subprocess.PIPE, cwd=None):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    return subprocess.run([sys.executable, "-m", "knotwright.cli", *args], stdout=stdout,
                          stderr=subprocess.PIPE, env=env, cwd=cwd, timeout=120)


def on_terminal(*args):
    """Runs the script with standard output on a pseudo-terminal: (exit code, what the terminal
    showed, standard error)."""
    main, secondary = pty.openpty()
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    child = subprocess.Popen([sys.executable, "-m", "knotwright.cli", *args], stdout=secondary,
                             stderr=subprocess.PIPE, env=env)
    os.close(secondary)
    shown = b""
    try:
        while True:
            ready, _, _ = select.select([main], [], [], 120)
            assert ready, "the console script hung"
            try:
                chunk = os.read(main, 65536)
            except OSError:  # the last writer closed the terminal
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(main)
    err = child.stderr.read()
    child.stderr.close()
    return child.wait(120), shown, err


@pytest.fixture
def project(tmp_path):
    path = tmp_path / "project"
    path.mkdir()
    native.KnotWright(str(path)).close()
    return str(path)


def test_an_argument_that_is_not_utf8_gets_its_error(tmp_path):
    out = console("--project", os.fsdecode(b"proj\xff"), "checkpoint", "list", cwd=tmp_path)
    assert (out.returncode, out.stdout, out.stderr) == (
        2, b"", b"KW_VALIDATION: validation error: --project must be valid UTF-8\n")


def test_a_failure_around_the_command_is_one_line(monkeypatch, capsys):
    def broken(args, **kwargs):
        raise RuntimeError("the interpreter is shutting down")

    monkeypatch.setattr(native, "_cli_execute", broken)
    with pytest.raises(SystemExit) as exited:
        cli.main()
    assert exited.value.code == 1
    assert capsys.readouterr().err == "knotwright: the interpreter is shutting down\n"


@pytest.mark.parametrize("command", [
    ["checkpoint", "list"],
    ["checkpoint", "show", "a"],
    ["checkpoint", "create", "b", "--idempotency-key", str(uuid.uuid4())],
])
def test_arrow_stream_refused_on_a_terminal_and_written_to_a_pipe(project, command):
    key = str(uuid.uuid4())
    assert console("--project", project, "checkpoint", "create", "a", "--idempotency-key",
                   key).returncode == 0
    code, shown, err = on_terminal("--project", project, *command)
    assert (code, shown) == (2, b"")
    assert err == (b"KW_VALIDATION: validation error: Arrow stream not written to a terminal: "
                   b"redirect standard output or use --json\n")
    listed = console("--project", project, "checkpoint", "list").stdout
    # The refused create made nothing.
    assert ipc.open_stream(listed).read_all().column("name").to_pylist() == ["a"]
    piped = console("--project", project, *command)
    assert (piped.returncode, piped.stderr) == (0, b"")
    assert ipc.open_stream(piped.stdout).read_all().num_rows == 1
    code, shown, err = on_terminal("--json", "--project", project, "checkpoint", "list")
    assert (code, err) == (0, b"") and b'"contract":"knotwright-cli-result/1"' in shown



@pytest.mark.parametrize("module", ["knotwright", "knotwright.cli"])
@pytest.mark.parametrize("args", [["--version"], ["--help"], ["--bogus"]])
def test_python_dash_m_runs_the_command_line(module, args):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    out = subprocess.run([sys.executable, "-m", module, *args], capture_output=True, env=env,
                         timeout=120)
    assert (out.returncode, out.stdout, out.stderr) == native._cli_execute(["knotwright", *args])


def test_the_checkouts_environment_runs_the_checkouts_command_line(tmp_path):
    # `make demo` and `make test` write the launcher; it finds the checkout from the path it is
    # called by, so a worktree that links another checkout's environment runs its own code.
    checkout = pathlib.Path(__file__).resolve().parents[2]
    launcher = checkout / ".venv" / "bin" / "knotwright"
    assert launcher.is_file(), "scripts/setup writes .venv/bin/knotwright"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    for args in (["--version"], ["--json", "--bogus"]):
        out = subprocess.run([str(launcher), *args], env=env, capture_output=True, timeout=120)
        assert (out.returncode, out.stdout, out.stderr) == native._cli_execute(
            ["knotwright", *args]), args

    worktree = tmp_path / "worktree"
    package = worktree / "python" / "knotwright"
    package.mkdir(parents=True)
    (worktree / ".venv").symlink_to(checkout / ".venv")
    for item in (checkout / "python" / "knotwright").iterdir():
        if item.name != "cli.py" and item.name != "__pycache__":
            (package / item.name).symlink_to(item)
    (package / "cli.py").write_text("def main():\n    print('the worktree')\n\n\n"
                                    "if __name__ == '__main__':\n    main()\n")
    out = subprocess.run([str(worktree / ".venv" / "bin" / "knotwright")], env=env,
                         capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout) == (0, "the worktree\n"), out.stderr
