"""A repository handed over with its `.git` (a copy, an archive, a shared volume) is only
inspected by `sync --check` and `init`: no program that its configuration names may run, while
the dirty bit stays what `git status` would say."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

from knotwright import _knotwright_rs as native

GIT = ["git", "-c", "core.fsmonitor=false", "-c", "user.name=t", "-c", "user.email=t@t",
       "-c", "protocol.file.allow=always"]

# Every hook git knows of; an inspection must start none of them.
HOOKS = ["applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit",
         "prepare-commit-msg", "commit-msg", "post-commit", "pre-rebase", "post-checkout",
         "post-merge", "pre-push", "pre-receive", "update", "proc-receive", "post-receive",
         "post-update", "reference-transaction", "push-to-checkout", "pre-auto-gc",
         "post-rewrite", "sendemail-validate", "fsmonitor-watchman", "post-index-change"]


def cli(*args: str) -> tuple[int, bytes, bytes]:
    return native._cli_execute(["knotwright", *args])


def git(repo: Path, *args: str) -> str:
    return subprocess.run([*GIT, "-C", str(repo), *args], check=True, capture_output=True,
                          text=True).stdout


class Hostile:
    """A repository whose configuration names `program <what>` wherever git takes a program; the
    program leaves `ran-<what>` behind and fails, so nothing waits on it."""

    def __init__(self, tmp: Path) -> None:
        self.tmp = tmp
        self.marks = tmp / "marks"
        self.marks.mkdir()
        self.program = tmp / "program"
        self.program.write_text(f'#!/bin/sh\ntouch "{self.marks}/ran-$1"\nexit 1\n')
        self.program.chmod(0o755)
        self.repo = tmp / "repo"
        self.repo.mkdir()
        git(self.repo, "init", "-q")
        assert cli("--project-dir", str(self.repo), "init", "--no-skills")[0] == 0
        (self.repo / "notes.txt").write_text("notes\n")
        (self.repo / "data.bin").write_bytes(b"\x00\x01")
        (self.repo / ".gitattributes").write_text("* filter=x diff=x\n*.bin filter=a.b.c\n")
        self.commit()

    def run(self, what: str) -> str:
        return f"{self.program} {what}"

    def config(self, *pairs: str, where: Path | None = None, scope: str = "--local") -> None:
        for key, value in zip(pairs[::2], pairs[1::2]):
            git(where or self.repo, "config", scope, key, value)

    def commit(self, where: Path | None = None) -> None:
        git(where or self.repo, "add", "-A")
        git(where or self.repo, "commit", "-q", "-m", "c")

    def restat(self, where: Path | None = None) -> None:
        """Gives every tracked file a new modification time, so git must read it again (and would
        pass it through its clean filter)."""
        root = where or self.repo
        for name in git(root, "ls-files", "-z").split("\0"):
            path = root / name
            if name and path.is_file() and not path.is_symlink():
                os.utime(path, (1_000_000_000, 1_000_000_000))

    def ran(self) -> list[str]:
        return sorted(p.name for p in self.marks.iterdir())


def filter_drivers(h: Hostile) -> None:
    h.config("filter.x.clean", h.run("clean"), "filter.x.smudge", h.run("smudge"))


def required_filter_process(h: Hostile) -> None:
    h.config("filter.x.process", h.run("process"), "filter.x.required", "true")


def driver_from_an_included_file(h: Hostile) -> None:
    included = h.tmp / "included"
    included.write_text(f'[filter "a.b.c"]\n\tclean = {h.run("included-clean")}\n'
                        f'\trequired = true\n')
    h.config("include.path", str(included))


def driver_named_with_equals(h: Hostile) -> None:
    """git's `-c name=value` splits at the first '=', so this driver cannot be switched off."""
    with open(h.repo / ".gitattributes", "a") as f:
        f.write("*.dat filter=a=b\n")
    (h.repo / "table.dat").write_text("table\n")
    h.commit()
    h.config("filter.a=b.clean", h.run("equals-clean"))


def worktree_configuration(h: Hostile) -> None:
    h.config("core.repositoryformatversion", "1", "extensions.worktreeConfig", "true")
    h.config("filter.x.clean", h.run("worktree-clean"), scope="--worktree")


def hooks_and_other_programs(h: Hostile) -> None:
    hooks = h.tmp / "hooks"
    hooks.mkdir()
    for hook in HOOKS:
        (hooks / hook).write_text(f'#!/bin/sh\ntouch "{h.marks}/ran-hook-{hook}"\n')
        (hooks / hook).chmod(0o755)
    h.config("core.hooksPath", str(hooks), "core.fsmonitor", h.run("fsmonitor"),
             "diff.external", h.run("diff-external"), "diff.x.textconv", h.run("textconv"),
             "diff.x.command", h.run("diff-command"), "core.pager", h.run("pager"),
             "pager.status", h.run("status-pager"), "core.editor", h.run("editor"),
             "sequence.editor", h.run("sequence-editor"), "core.sshCommand", h.run("ssh"),
             "gpg.program", h.run("gpg"), "credential.helper", "!" + h.run("credential"),
             "core.askPass", h.run("askpass"), "status.submoduleSummary", "true",
             "log.showSignature", "true")


def submodule(h: Hostile) -> Path:
    source = h.tmp / "sub-source"
    source.mkdir()
    git(source, "init", "-q")
    (source / "inner.txt").write_text("inner\n")
    (source / ".gitattributes").write_text("* filter=y\n")
    h.commit(source)
    git(h.repo, "submodule", "add", "-q", str(source), "sub")
    h.commit()
    sub = h.repo / "sub"
    h.config("filter.y.clean", h.run("submodule-clean"), "filter.y.required", "true",
             "core.fsmonitor", h.run("submodule-fsmonitor"), where=sub)
    h.restat(sub)
    return sub


def submodule_filter(h: Hostile) -> None:
    submodule(h)


def untracked_file_in_a_submodule(h: Hostile) -> None:
    (submodule(h) / "new.txt").write_text("new\n")


def promisor(h: Hostile, url: str, *pairs: str) -> None:
    """Makes the repository a partial clone whose remote is reached through `url`."""
    h.config("core.repositoryformatversion", "1", "extensions.partialClone", "origin",
             "remote.origin.url", url, "remote.origin.promisor", "true", *pairs)


def drop_object(h: Hostile, oid: str) -> None:
    (h.repo / ".git/objects" / oid[:2] / oid[2:]).unlink()


def lazy_fetch_of(remote):
    """A partial clone without its HEAD commit: `status` would fetch it from `remote(h)`, a URL
    and the settings that reach it."""
    def arrange(h: Hostile) -> None:
        promisor(h, *remote(h))
        drop_object(h, git(h.repo, "rev-parse", "HEAD").strip())
    return arrange


def rename_in_a_partial_clone(h: Hostile) -> None:
    """A staged rename whose old blob is missing: rename detection would fetch it."""
    (h.repo / "long.txt").write_text("".join(f"line {i}\n" for i in range(200)))
    h.commit()
    old = git(h.repo, "rev-parse", "HEAD:long.txt").strip()
    git(h.repo, "mv", "long.txt", "moved.txt")
    with open(h.repo / "moved.txt", "a") as f:
        f.write("one more\n")
    git(h.repo, "add", "moved.txt")
    promisor(h, "ext::" + h.run("ext"), "protocol.ext.allow", "always")
    drop_object(h, old)


UNREADABLE = b"unable to inspect Git provenance"
EQUALS = b"unable to inspect Git provenance: a Git filter or protocol name contains '='"


@pytest.mark.parametrize("arrange, dirty", [
    pytest.param(filter_drivers, False, id="filter"),
    pytest.param(required_filter_process, False, id="filter-process"),
    pytest.param(driver_from_an_included_file, False, id="included-driver"),
    pytest.param(driver_named_with_equals, EQUALS, id="driver-named-with-equals"),
    pytest.param(worktree_configuration, False, id="worktree-config"),
    pytest.param(hooks_and_other_programs, False, id="hooks-and-programs"),
    pytest.param(submodule_filter, False, id="submodule-filter"),
    pytest.param(untracked_file_in_a_submodule, True, id="submodule-untracked"),
    pytest.param(lazy_fetch_of(lambda h: ("ssh://example.invalid/repo",
                                          "core.sshCommand", h.run("ssh"))),
                 UNREADABLE, id="fetch-ssh"),
    pytest.param(lazy_fetch_of(lambda h: ("ext::" + h.run("ext"), "protocol.ext.allow", "always")),
                 UNREADABLE, id="fetch-ext"),
    pytest.param(lazy_fetch_of(lambda h: ("file:///nowhere", "protocol.file.allow", "always",
                                          "remote.origin.uploadpack", h.run("upload-pack"))),
                 UNREADABLE, id="fetch-file"),
    pytest.param(rename_in_a_partial_clone, True, id="partial-clone-rename"),
])
def test_inspection_runs_no_program_of_the_repository(tmp_path: Path, arrange, dirty) -> None:
    h = Hostile(tmp_path)
    arrange(h)
    h.restat()

    code, out, err = cli("--project-dir", str(h.repo), "--json", "sync", "--check")
    if isinstance(dirty, bytes):
        assert code == 2 and dirty in err, err
    else:
        assert code == 4, err
        assert json.loads(out)["git"]["dirty"] is dirty
    assert cli("--project-dir", str(h.repo), "init", "--no-skills")[0] == 0
    assert h.ran() == []
