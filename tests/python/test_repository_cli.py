"""The repository commands through the in-process command line: init, sync, remove, config,
infra and skills, each in a Git repository of its own."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from knotwright import _knotwright_rs as native

GIT = ["git", "-c", "core.fsmonitor=false", "-c", "user.name=t", "-c", "user.email=t@t"]
SKILLS = Path(__file__).resolve().parents[2] / "src" / "cli" / "skills"


TEMPLATE = ("schema_version: 1\nproject:\n  ontology: .knotwright/ontology\n"
            "  schemas: .knotwright/schemas\n  seeds: .knotwright/seeds\n"
            "  migrations: .knotwright/migrations\ntargets:\n  local:\n    kind: embedded\n"
            "    artifact:\n      kind: native_binary\n      version: 0.5.0-dev\n"
            "      sha256: " + "0" * 64 + "\n    write: { mode: single_writer }\n"
            "    storage: { kind: local, persistent: true }\n")


def with_seeds(repo: Path, seeds: str) -> None:
    (repo / ".knotwright").mkdir()
    (repo / ".knotwright/knotwright.yaml").write_text(
        TEMPLATE.replace("seeds: .knotwright/seeds", "seeds: " + seeds))


def cli(*args: str) -> tuple[int, bytes, bytes]:
    return native._cli_execute(["knotwright", *args])


def git(repo: Path, *args: str) -> None:
    subprocess.run([*GIT, "-C", str(repo), *args], check=True, capture_output=True)


@pytest.fixture
def repo(tmp_path: Path) -> Path:
    root = tmp_path / "repo"
    root.mkdir()
    git(root, "init", "-q")
    return root


def commit(repo: Path) -> None:
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "--allow-empty", "-m", "c")


def tree_digest(directory: Path) -> str:
    """A definition directory's digest: per file in path order, its path, NUL, its length as
    eight big-endian bytes and its bytes."""
    files = sorted((p for p in directory.rglob("*") if p.is_file()),
                   key=lambda p: p.relative_to(directory).parts)
    h = hashlib.sha256()
    for p in files:
        data = p.read_bytes()
        h.update(p.relative_to(directory).as_posix().encode() + b"\0" + struct.pack(">Q", len(data)))
        h.update(data)
    return h.hexdigest()


def test_init_prints_ok_and_json_and_is_idempotent(repo: Path) -> None:
    assert cli("--project-dir", str(repo), "init") == (0, b"ok\n", b"")
    assert (repo / ".knotwright/knotwright.yaml").read_text() == TEMPLATE
    assert len(TEMPLATE.encode()) == 418
    code, out, err = cli("--project-dir", str(repo), "--json", "init")
    assert (code, err) == (0, b"")
    assert out == (b'{"created_config":false,"ignore_changed":false,"root":".","skills":'
                   b'{"bundle_version":1,"changed":false,"installed_files":2},'
                   b'"state":".knotwright/state"}\n')


def test_init_without_skills_from_a_subdirectory_and_a_worktree(repo: Path, tmp_path: Path) -> None:
    (repo / "sub" / "deeper").mkdir(parents=True)
    (repo / "sub" / "deeper" / "f").write_text("x")
    commit(repo)
    code, out, _ = cli("--project-dir", str(repo / "sub" / "deeper"), "--json", "init", "--no-skills")
    assert code == 0
    assert json.loads(out)["skills"] is None
    assert (repo / ".knotwright/state").is_dir()
    assert not (repo / ".agents").exists()
    commit(repo)
    worktree = tmp_path / "wt"
    git(repo, "worktree", "add", "-q", str(worktree))
    assert cli("--project-dir", str(worktree), "init") == (0, b"ok\n", b"")
    assert (worktree / ".knotwright/state").is_dir()
    assert (worktree / ".agents/skills/.knotwright-managed.json").is_file()


@pytest.mark.parametrize("arrange, message", [
    (lambda r: (r / ".knotwright").symlink_to(r.parent), b"symlinks are not allowed in managed paths"),
    (lambda r: (r / ".gitignore").symlink_to(r.parent / "elsewhere"),
     b"symlinks are not allowed in managed paths"),
    (lambda r: with_seeds(r, "../seeds"), b"path must be repository-relative and contained"),
    (lambda r: with_seeds(r, "/seeds"), b"path must be repository-relative and contained"),
    (lambda r: with_seeds(r, "[1]"), b"KW_VALIDATION"),
])
def test_init_refuses_and_writes_nothing(repo: Path, arrange, message: bytes) -> None:
    arrange(repo)
    code, out, err = cli("--project-dir", str(repo), "init")
    assert code == 2 and out == b""
    assert message in err
    assert not (repo / ".knotwright/state").exists()
    assert not (repo.parent / "state").exists()


@pytest.mark.parametrize("target", ["gone.yaml", "elsewhere.yaml"])
def test_init_refuses_a_configuration_link(repo: Path, target: str) -> None:
    (repo / "elsewhere.yaml").write_text(TEMPLATE)
    (repo / ".knotwright").mkdir()
    (repo / ".knotwright/knotwright.yaml").symlink_to(repo / target)
    for command in (["init"], ["config", "validate"]):
        code, _, err = cli("--project-dir", str(repo), *command)
        assert code == 2 and b"symlinks are not allowed in managed paths" in err, err
    assert not (repo / "gone.yaml").exists()
    assert not (repo / ".knotwright/state").exists()


def test_remove_needs_yes_and_keeps_the_rest(repo: Path) -> None:
    assert cli("--project-dir", str(repo), "init")[0] == 0
    code, out, err = cli("--project-dir", str(repo), "remove")
    assert (code, out) == (2, b"")
    assert b"remove requires explicit confirmation" in err
    assert cli("--project-dir", str(repo), "--json", "remove", "--yes") == (
        0, b'{"removed":true,"target":".knotwright/state"}\n', b"")
    assert cli("--project-dir", str(repo), "--json", "remove", "--yes") == (
        0, b'{"removed":false,"target":".knotwright/state"}\n', b"")
    assert (repo / ".knotwright/knotwright.yaml").is_file()
    assert (repo / ".agents/skills/knotwright-bootstrap/SKILL.md").is_file()
    assert cli("--project-dir", str(repo), "init") == (0, b"ok\n", b"")
    assert (repo / ".knotwright/state/CURRENT").is_file()


def test_config_and_infra_lines(repo: Path) -> None:
    assert cli("--project-dir", str(repo), "init", "--no-skills")[0] == 0
    assert cli("--project-dir", str(repo), "config", "validate") == (0, b"ok\n", b"")
    assert cli("--project-dir", str(repo), "--json", "config", "validate") == (0, b'{"valid":true}\n', b"")
    code, out, _ = cli("--project-dir", str(repo), "config", "resolve")
    assert code == 0 and out.endswith(b"}\n") and b" " not in out
    assert json.dumps(json.loads(out), sort_keys=True, separators=(",", ":")).encode() + b"\n" == out
    assert cli("--project-dir", str(repo), "infra", "validate", "--target", "local") == (0, b"valid\n", b"")
    code, out, _ = cli("--project-dir", str(repo), "--json", "infra", "validate", "--target",
                       "local")
    report = json.loads(out)
    assert code == 0
    assert (report["static_validity"], report["connectivity"], report["readiness"]) == (
        "valid", "not_checked", "not_checked")


def test_sync_check_publish_and_replay(repo: Path) -> None:
    assert cli("--project-dir", str(repo), "init", "--no-skills")[0] == 0
    (repo / ".knotwright/ontology/people.yaml").write_text("name: people\n")
    commit(repo)
    code, out, err = cli("--project-dir", str(repo), "--json", "sync", "--check")
    assert (code, err) == (4, b"")
    result = json.loads(out)
    assert out == json.dumps(result, sort_keys=True, separators=(",", ":")).encode() + b"\n"
    assert result["status"] == "drift"
    assert [d["definition_id"] for d in result["definitions"]] == ["migrations", "ontology", "schemas", "seeds"]
    for d in result["definitions"]:
        assert d["sha256"] == tree_digest(repo / ".knotwright" / d["definition_id"])
    assert result["definitions"][0]["sha256"] == hashlib.sha256(b"").hexdigest()
    head = subprocess.run([*GIT, "-C", str(repo), "rev-parse", "HEAD"], capture_output=True, text=True)
    assert result["git"] == {"dirty": False, "sha": head.stdout.strip()}
    assert result["snapshot_operation_uuid"] is None

    code, _, err = cli("--project-dir", str(repo), "sync")
    assert code == 2 and b"sync drift requires an explicit operation UUID" in err
    key = str(uuid.uuid4())
    code, _, err = cli("--project-dir", str(repo), "sync", "--idempotency-key", key.upper())
    assert code == 2 and b"expected canonical lowercase hyphenated UUID" in err
    actor = str(uuid.uuid4())
    assert cli("--project-dir", str(repo), "sync", "--idempotency-key", key, "--actor-uuid", actor) == (
        0, b"published\n", b"")
    assert cli("--project-dir", str(repo), "sync", "--check") == (0, b"in_sync\n", b"")
    code, out, _ = cli("--project-dir", str(repo), "--json", "sync", "--idempotency-key", key,
                       "--actor-uuid", actor)
    replay = json.loads(out)
    assert code == 0 and replay["idempotent_replay"] and replay["status"] == "in_sync"
    code, _, err = cli("--project-dir", str(repo), "sync", "--idempotency-key", key)
    assert code == 1 and b"KW_IDEMPOTENCY_CONFLICT" in err

    (repo / ".knotwright/ontology/people.yaml").write_text("name: persons\n")
    commit(repo)
    code, _, err = cli("--project-dir", str(repo), "sync", "--idempotency-key", key, "--actor-uuid", actor)
    assert code == 1
    assert b"repository sync operation UUID was reused with different repository inputs" in err
    assert cli("--project-dir", str(repo), "sync", "--idempotency-key", str(uuid.uuid4()))[1] == b"published\n"


@pytest.mark.parametrize("lay_definitions, refusal", [
    # Git keeps neither the empty definition directories nor the ignored state.
    (False, b"declared definition directory is missing: .knotwright/migrations"),
    (True, b"project root does not exist or is inaccessible"),
])
def test_sync_in_a_fresh_clone_names_init(repo: Path, tmp_path: Path, lay_definitions: bool,
                                          refusal: bytes) -> None:
    assert cli("--project-dir", str(repo), "init", "--no-skills")[0] == 0
    commit(repo)
    clone = tmp_path / "clone"
    subprocess.run([*GIT, "clone", "-q", str(repo), str(clone)], check=True, capture_output=True)
    if lay_definitions:
        for kind in ("migrations", "ontology", "schemas", "seeds"):
            (clone / ".knotwright" / kind).mkdir(exist_ok=True)
    code, out, err = cli("--project-dir", str(clone), "sync", "--check")
    assert code != 0 and out == b""
    assert refusal in err and b"run `knotwright init` in it first" in err
    assert cli("--project-dir", str(clone), "init", "--no-skills")[0] == 0
    assert cli("--project-dir", str(clone), "sync", "--check") == (4, b"drift\n", b"")


def test_sync_outside_git(tmp_path: Path) -> None:
    root = tmp_path / "plain"
    root.mkdir()
    assert cli("--project-dir", str(root), "init", "--no-skills")[0] == 0
    code, out, _ = cli("--project-dir", str(root), "--json", "sync", "--check")
    assert code == 4 and json.loads(out)["git"] == {"dirty": False, "sha": None}


@pytest.mark.parametrize("make, message", [
    (lambda p: os.mkfifo(p), b"definition file must be a regular file"),
    (lambda p: (open(p, "wb").close(), os.truncate(p, 8 << 30)), b"definition file exceeds byte bound"),
    (lambda p: p.write_bytes(b"a: " + b"x" * (1048576 - 3)), None),
    (lambda p: p.write_bytes(b"a: " + b"x" * (1048576 - 2)), b"definition file exceeds byte bound"),
    (lambda p: p.symlink_to(p.parent / "other.yaml"), b"symlinks are not allowed in definitions"),
])
def test_definition_files_are_checked(repo: Path, make, message) -> None:
    assert cli("--project-dir", str(repo), "init", "--no-skills")[0] == 0
    make(repo / ".knotwright/seeds/a.yaml")
    code, _, err = cli("--project-dir", str(repo), "sync", "--check")
    if message is None:
        assert code == 4, err
    else:
        assert code == 2 and message in err


def test_skills_status_outdated_and_forced_update(repo: Path, tmp_path: Path) -> None:
    code, out, _ = cli("--project-dir", str(repo), "--json", "skills", "status")
    assert (code, out) == (0, b'{"bundle_version":null,"edited_files":[],"expected_bundle_version":1,'
                              b'"status":"missing"}\n')
    assert cli("--project-dir", str(repo), "skills", "install") == (0, b"ok\n", b"")
    v2 = tmp_path / "bundle-v2"
    shutil.copytree(SKILLS, v2)
    manifest = (v2 / "manifest.json").read_text().replace('"bundle_version": 1', '"bundle_version": 2')
    (v2 / "manifest.json").write_text(manifest)
    code, out, _ = cli("--skills-bundle-dir", str(v2), "--project-dir", str(repo), "--json", "skills", "status")
    assert json.loads(out) == {"bundle_version": 1, "edited_files": [], "expected_bundle_version": 2,
                               "status": "outdated"}
    skill = repo / ".agents/skills/knotwright-bootstrap/SKILL.md"
    skill.write_text("mine\n")
    code, _, err = cli("--skills-bundle-dir", str(v2), "--project-dir", str(repo), "skills", "update")
    assert code == 2 and b"rerun with --force" in err
    assert skill.read_text() == "mine\n"
    assert cli("--skills-bundle-dir", str(v2), "--project-dir", str(repo), "skills", "update", "--force")[0] == 0
    code, out, _ = cli("--skills-bundle-dir", str(v2), "--project-dir", str(repo), "--json", "skills", "status")
    assert json.loads(out)["status"] == "current"
    assert cli("--project-dir", str(repo), "--json", "skills", "remove") == (
        0, b'{"bundle_version":2,"changed":true,"installed_files":0}\n', b"")


def test_skills_status_prints_the_state_word(repo: Path, tmp_path: Path) -> None:
    v2 = tmp_path / "bundle-v2"
    shutil.copytree(SKILLS, v2)
    manifest = (v2 / "manifest.json").read_text().replace('"bundle_version": 1', '"bundle_version": 2')
    (v2 / "manifest.json").write_text(manifest)
    skill = repo / ".agents/skills/knotwright-bootstrap/SKILL.md"
    steps = [
        ("missing", [], lambda: None),
        ("current", [], lambda: cli("--project-dir", str(repo), "skills", "install")),
        ("outdated", ["--skills-bundle-dir", str(v2)], lambda: None),
        ("conflict", [], lambda: skill.write_text("mine\n")),
    ]
    for word, bundle, arrange in steps:
        arrange()
        assert cli(*bundle, "--project-dir", str(repo), "skills", "status") == (
            0, word.encode() + b"\n", b""), word
        code, out, _ = cli(*bundle, "--project-dir", str(repo), "--json", "skills", "status")
        assert (code, json.loads(out)["status"]) == (0, word)


def test_a_bundle_directory_that_is_a_file(repo: Path, tmp_path: Path) -> None:
    (tmp_path / "file").write_text("x")
    code, _, err = cli("--skills-bundle-dir", str(tmp_path / "file"), "--project-dir", str(repo), "init")
    assert code == 2 and b"packaged skill bundle root must be a real directory" in err
    assert not (repo / ".knotwright").exists()


def include_fifo(repo: Path) -> Path:
    os.mkfifo(repo / ".git/pipe")
    git(repo, "config", "include.path", "pipe")
    return repo / ".git/pipe"


def include_fifo_conditionally_through_a_file(repo: Path) -> Path:
    fifo = repo.parent / "pipe"
    os.mkfifo(fifo)
    (repo.parent / "more.gitconfig").write_text(f'[include]\n\tpath = "{fifo}" ; a comment\n')
    git(repo, "config", "includeIf.gitdir:/.path", "../../more.gitconfig")
    return fifo


def configuration_is_a_fifo(repo: Path) -> Path:
    (repo / ".git/config").unlink()
    os.mkfifo(repo / ".git/config")
    return repo / ".git/config"


RUN_CLI = "import sys; from knotwright import _knotwright_rs as n; " \
          "code, out, err = n._cli_execute(['knotwright', *sys.argv[1:]]); " \
          "sys.stderr.buffer.write(err); sys.exit(code)"


@pytest.mark.parametrize("arrange", [include_fifo, include_fifo_conditionally_through_a_file,
                                     configuration_is_a_fifo])
def test_a_fifo_in_the_git_configuration_is_refused(repo: Path, arrange) -> None:
    assert cli("--project-dir", str(repo), "init", "--no-skills")[0] == 0
    commit(repo)
    fifo = arrange(repo)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        for command in (["sync", "--check"], ["sync", "--idempotency-key", str(uuid.uuid4())],
                        ["skills", "status"], ["config", "validate"]):
            # In a child with a time limit: git would wait on the FIFO for good.
            run = subprocess.run([sys.executable, "-c", RUN_CLI, "--project-dir", str(repo),
                                  *command], capture_output=True, timeout=60, env=env)
            assert run.returncode == 1, (command, run.stderr)
            assert b"KW_UNSUPPORTED_FILESYSTEM" in run.stderr, (command, run.stderr)
            assert (f"the repository's Git configuration reads {fifo}, which is not a regular "
                    f"file").encode() in run.stderr, (command, run.stderr)
    finally:
        # A git left waiting on the FIFO reads its end and goes.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass


# Where a FIFO keeps git waiting beyond its configuration: each makes one of the git commands
# that the repository commands run block until something writes to it.
def fifo_at(path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.unlink(missing_ok=True)
    os.mkfifo(path)
    return path


def branch_ref(repo: Path) -> Path:
    name = subprocess.run([*GIT, "-C", str(repo), "symbolic-ref", "HEAD"], check=True,
                          capture_output=True, text=True).stdout.strip()
    git(repo, "pack-refs", "--all")
    return fifo_at(repo / ".git" / name)


def packed_refs(repo: Path) -> Path:
    git(repo, "pack-refs", "--all")
    return fifo_at(repo / ".git/packed-refs")


def attributes(repo: Path) -> Path:
    # git reads attributes only for a tracked file whose stat no longer matches the index.
    tracked = repo / ".knotwright/knotwright.yaml"
    os.utime(tracked, (tracked.stat().st_atime, tracked.stat().st_mtime + 10))
    return fifo_at(repo / ".gitattributes")


def excludes_file(repo: Path) -> Path:
    fifo = fifo_at(repo.parent / "excludes")
    git(repo, "config", "core.excludesFile", str(fifo))
    return fifo


HANGING_GIT_PLACES = {
    "work tree .gitignore": lambda repo, home: fifo_at(repo / "docs/.gitignore"),
    ".gitattributes": lambda repo, home: attributes(repo),
    "info/exclude": lambda repo, home: fifo_at(repo / ".git/info/exclude"),
    "index": lambda repo, home: fifo_at(repo / ".git/index"),
    "branch ref": lambda repo, home: branch_ref(repo),
    "packed-refs": lambda repo, home: packed_refs(repo),
    "core.excludesFile": lambda repo, home: excludes_file(repo),
    "global configuration": lambda repo, home: fifo_at(home / ".gitconfig"),
    "XDG configuration": lambda repo, home: fifo_at(home / "xdg/git/config"),
}
REPOSITORY_COMMANDS = [["sync", "--check"], ["sync", "--idempotency-key", str(uuid.uuid4())],
                       ["skills", "status"], ["config", "validate"]]


def git_children_in(repo: Path, command: str = "") -> list[int]:
    """Live git processes started on this repository (`-C <repo>`), running `command` when one
    is named; zombies have no command line."""
    needle = b"\0-C\0" + bytes(repo) + b"\0" + command.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmdline = Path("/proc", entry, "cmdline").read_bytes()
        except OSError:
            continue
        if needle in cmdline:
            found.append(int(entry))
    return found


def release(fifo: Path) -> None:
    # A git left waiting on the FIFO reads its end and goes.
    try:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


def start_cli(repo: Path, home: Path, limit: str, *command: str) -> subprocess.Popen:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), HOME=str(home),
               XDG_CONFIG_HOME=str(home / "xdg"), KNOTWRIGHT_GIT_TIMEOUT=limit)
    return subprocess.Popen([sys.executable, "-c", RUN_CLI, "--project-dir", str(repo), *command],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


@pytest.mark.parametrize("place", HANGING_GIT_PLACES)
def test_git_that_does_not_answer_is_stopped(repo: Path, tmp_path: Path, place: str) -> None:
    assert cli("--project-dir", str(repo), "init", "--no-skills")[0] == 0
    commit(repo)
    home = tmp_path / "home"
    (home / "xdg").mkdir(parents=True)
    fifo = HANGING_GIT_PLACES[place](repo, home)
    global_place = fifo.is_relative_to(home)
    runs = []
    try:
        runs = [(c, start_cli(repo, home, "0.5", *c)) for c in REPOSITORY_COMMANDS]
        for command, run in runs:
            # The limit guards against a hang of the test itself, not a speed.
            _, err = run.communicate(timeout=60)
            if global_place:
                assert run.returncode == 1, (command, err)
                assert (f"KW_UNSUPPORTED_FILESYSTEM: the repository's Git configuration reads "
                        f"{fifo}, which is not a regular file").encode() in err, (command, err)
            elif command[0] == "sync":
                assert run.returncode == 3, (command, err)
                assert (f"KW_IO: storage error: git did not answer within 0.5 s in the "
                        f"repository {repo} and was stopped").encode() in err, (command, err)
            else:
                # Repository discovery reads none of these files.
                assert run.returncode == 0, (command, err)
        assert git_children_in(repo) == []
    finally:
        for _, run in runs:
            run.kill()
        release(fifo)


def test_a_killed_command_takes_its_waiting_git_along(repo: Path, tmp_path: Path) -> None:
    assert cli("--project-dir", str(repo), "init", "--no-skills")[0] == 0
    commit(repo)
    home = tmp_path / "home"
    home.mkdir()
    fifo = fifo_at(repo / ".git/index")
    run = start_cli(repo, home, "600", "sync", "--check")
    try:
        for _ in range(600):
            waiting = git_children_in(repo, "status\0")
            if waiting:
                break
            time.sleep(0.05)
        assert waiting, "git never started"
        run.kill()
        run.wait()
        for _ in range(200):
            if not git_children_in(repo):
                break
            time.sleep(0.05)
        assert git_children_in(repo) == []
    finally:
        run.kill()
        release(fifo)


@pytest.mark.parametrize("limit", ["0", "-1", "soon", "1e9", "nan"])
def test_the_git_time_limit_must_be_seconds(repo: Path, tmp_path: Path, limit: str) -> None:
    run = start_cli(repo, tmp_path, limit, "config", "validate")
    _, err = run.communicate(timeout=60)
    assert run.returncode == 2, err
    assert (f"KNOTWRIGHT_GIT_TIMEOUT must be a number of seconds above 0 and at most 86400, "
            f"not '{limit}'").encode() in err
