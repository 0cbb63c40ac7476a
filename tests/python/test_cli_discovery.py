"""Where the engine commands find their project without --project: the .knotwright/state
directory at the top of the Git work tree around the start directory, or under the start
directory itself outside one."""

import json
import os
import subprocess
import uuid

import pytest

from knotwright import _knotwright_rs as native

GIT = ["git", "-c", "user.name=t", "-c", "user.email=t@example.com",
       "-c", "init.defaultBranch=main", "-c", "protocol.file.allow=always"]


def run(*args):
    return native._cli_execute(["knotwright", *args])


def git(*args, cwd):
    subprocess.run([*GIT, *args], cwd=cwd, check=True, capture_output=True)


def make_repository(path):
    path.mkdir(parents=True)
    git("init", "-q", cwd=path)
    (path / "README").write_text("x\n")
    git("add", "README", cwd=path)
    git("commit", "-q", "-m", "init", cwd=path)


def make_project(root, name):
    """A project under root/.knotwright/state holding one checkpoint called `name`."""
    state = root / ".knotwright" / "state"
    state.mkdir(parents=True)
    native.KnotWright(str(state)).close()
    code, _, err = run("--project", str(state), "checkpoint", "create", name, "--idempotency-key",
                       str(uuid.uuid4()))
    assert code == 0, err


def listed(*args):
    code, out, err = run("--json", *args, "checkpoint", "list")
    assert code == 0, err
    return [row[1] for row in json.loads(out)["rows"]]


def error_of(*args):
    code, out, err = run("--json", *args, "checkpoint", "list")
    assert out == b""
    return code, json.loads(err)["error"]


def test_nested_directory_of_a_work_tree(tmp_path):
    repo = tmp_path / "repo"
    make_repository(repo)
    make_project(repo, "top")
    nested = repo / "a" / "b"
    nested.mkdir(parents=True)
    assert listed("--project-dir", str(nested)) == ["top"]
    # A start reached through a linked parent is canonicalised and accepted.
    (tmp_path / "via").symlink_to(repo)
    assert listed("--project-dir", str(tmp_path / "via" / "a")) == ["top"]


def test_linked_worktree_and_submodule(tmp_path):
    repo = tmp_path / "repo"
    make_repository(repo)
    make_project(repo, "main")
    git("worktree", "add", "-q", str(tmp_path / "linked"), cwd=repo)
    make_project(tmp_path / "linked", "linked")
    (tmp_path / "linked" / "deep").mkdir()
    assert listed("--project-dir", str(tmp_path / "linked" / "deep")) == ["linked"]

    make_repository(tmp_path / "library")
    git("submodule", "add", "-q", str(tmp_path / "library"), "library", cwd=repo)
    make_project(repo / "library", "sub")
    assert listed("--project-dir", str(repo / "library")) == ["sub"]


def test_plain_directory_and_relative_start(tmp_path, monkeypatch):
    plain = tmp_path / "plain"
    (plain / "inner").mkdir(parents=True)
    make_project(plain, "plain")
    assert listed("--project-dir", str(plain)) == ["plain"]
    monkeypatch.chdir(tmp_path)
    assert listed("--project-dir", "plain") == ["plain"]
    monkeypatch.chdir(plain)
    assert listed() == ["plain"]
    # Outside a work tree the start itself is the root: nothing is looked for above it.
    code, error = error_of("--project-dir", str(plain / "inner"))
    state = plain / "inner" / ".knotwright" / "state"
    assert (code, error["code"]) == (3, "KW_IO")
    assert error["message"] == (
        f"storage error: path does not exist: {state} (no KnotWright repository here: "
        "`knotwright init` makes one in this directory, or --project PATH names a project "
        "directory)")


def test_a_work_tree_whose_name_ends_in_a_space(tmp_path):
    spaced = tmp_path / "repo "
    make_repository(spaced)
    make_project(spaced, "spaced")
    plain = tmp_path / "repo"
    plain.mkdir()
    make_project(plain, "other")
    (spaced / "sub").mkdir()
    assert listed("--project-dir", str(spaced / "sub")) == ["spaced"]


@pytest.mark.parametrize("case", ["link", "file", "missing"])
def test_refused_starts(tmp_path, case):
    target = tmp_path / "real"
    target.mkdir()
    start = tmp_path / "start"
    if case == "link":
        start.symlink_to(target)
    elif case == "file":
        start.write_text("x")
    code, error = error_of("--project-dir", str(start))
    expected = {"link": (2, "KW_VALIDATION",
                         "validation error: the project directory itself must not be a symlink"),
                "file": (2, "KW_VALIDATION",
                         "validation error: project directory must be a directory"),
                "missing": (3, "KW_IO", "storage error: No such file or directory")}[case]
    assert (code, error["code"], error["message"]) == expected


def test_no_git_on_the_search_path(tmp_path, monkeypatch):
    plain = tmp_path / "plain"
    plain.mkdir()
    make_project(plain, "plain")
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    code, error = error_of("--project-dir", str(plain))
    assert (code, error["code"]) == (3, "KW_IO")
    # --project needs no discovery, so no git.
    assert listed("--project", str(plain / ".knotwright" / "state")) == ["plain"]
