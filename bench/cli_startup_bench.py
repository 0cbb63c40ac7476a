"""Start-up cost of the `knotwright` command line, in fresh processes, beside its floors:
`python -c 'import knotwright'` (what any use of the package pays) and `git status` in a small
repository (what a developer tool on the command line costs). Each figure is the median of
`--runs` processes, with the peak resident memory of one of them (os.wait4).

    python bench/cli_startup_bench.py [--runs 20] [--checkpoints 1000]

`knotwright --version` should stay within 1.1x of the import, and
`knotwright --json --project P checkpoint list --limit 1000` over 1,000 checkpoints within 1.5x;
the engine open's share of the latter is an engine opened and closed over P from Python.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))

from run import run_child  # noqa: E402


def script_command() -> list[str]:
    """The installed console script when this environment has one, else the same entry."""
    installed = Path(sys.executable).with_name("knotwright")
    if installed.exists():
        return [str(installed)]
    return [sys.executable, "-c", "import sys; from knotwright.cli import main; main()"]


def timed(cmd: list[str], runs: int, cwd: str | None = None) -> tuple[float, float]:
    """Median wall milliseconds over `runs` fresh processes and the largest peak MiB."""
    env = dict(os.environ)
    env.setdefault("PYTHONPATH", str(REPO / "python"))
    times, peak = [], 0.0
    for _ in range(runs):
        started = time.perf_counter()
        if cwd is None:
            code, _, err, rss = run_child(cmd, env)
        else:
            proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            _, status, usage = os.wait4(proc.pid, 0)
            code, err = os.waitstatus_to_exitcode(status), proc.stderr.read()
            rss = usage.ru_maxrss / 1024
            proc.stderr.close()
        times.append((time.perf_counter() - started) * 1000)
        if code != 0:
            raise SystemExit(f"{' '.join(cmd[:3])} failed ({code}): {err}")
        peak = max(peak, rss)
    return statistics.median(times), peak


def make_project(path: Path, checkpoints: int) -> None:
    """Runs in a child (`--make-project`): this process stays small, since a child's peak memory
    starts from its parent's."""
    sys.path.insert(0, str(REPO / "python"))
    import knotwright

    path.mkdir()
    kw = knotwright.KnotWright(str(path))
    kw.execute("CREATE (:P {n: 1})")
    for i in range(checkpoints):
        kw.checkpoint(name=f"cp-{i:05d}", idempotency_key=str(uuid.uuid4()))
    kw.close()


def make_repository(path: Path) -> None:
    path.mkdir()
    for i in range(20):
        (path / f"file{i}.txt").write_text(f"line {i}\n")
    git = ["git", "-c", "user.name=b", "-c", "user.email=b@example.com"]
    subprocess.run(["git", "init", "-q", str(path)], check=True)
    subprocess.run([*git, "-C", str(path), "add", "."], check=True)
    subprocess.run([*git, "-C", str(path), "commit", "-q", "-m", "init"], check=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--checkpoints", type=int, default=1000)
    parser.add_argument("--make-project", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_project:
        make_project(Path(args.make_project), args.checkpoints)
        return
    scratch = Path(tempfile.mkdtemp(prefix="kw-cli-bench-"))
    try:
        project, repository = scratch / "project", scratch / "repo"
        env = {**os.environ, "PYTHONPATH": str(REPO / "python")}
        subprocess.run([sys.executable, __file__, "--make-project", str(project),
                        "--checkpoints", str(args.checkpoints)], check=True, env=env)
        make_repository(repository)
        cli = script_command()
        rows = [
            ("import knotwright", [sys.executable, "-c", "import knotwright"], None),
            ("git status", ["git", "status"], str(repository)),
            ("knotwright --version", [*cli, "--version"], None),
            (f"checkpoint list ({args.checkpoints})",
             [*cli, "--json", "--project", str(project), "checkpoint", "list", "--limit",
              str(args.checkpoints)], None),
        ]
        figures = {}
        print(f"{'command':<32} {'median ms':>10} {'peak MiB':>9}")
        for label, cmd, cwd in rows:
            ms, rss = timed(cmd, args.runs, cwd)
            figures[label] = ms
            print(f"{label:<32} {ms:>10.1f} {rss:>9.0f}")
        base = figures["import knotwright"]
        listing = figures[f"checkpoint list ({args.checkpoints})"]
        print(f"ratio knotwright --version / import: {figures['knotwright --version'] / base:.2f}")
        print(f"ratio checkpoint list / import: {listing / base:.2f}")
        print(f"ratio knotwright --version / git status: "
              f"{figures['knotwright --version'] / figures['git status']:.2f}")
        # The engine's open and close over P, timed inside one process after the import.
        probe = ("import time, knotwright; t = time.perf_counter(); "
                 f"knotwright.KnotWright({str(project)!r}).close(); "
                 "print((time.perf_counter() - t) * 1000)")
        opens = []
        for _ in range(args.runs):
            out = subprocess.run([sys.executable, "-c", probe], env=env, check=True,
                                 capture_output=True, text=True).stdout
            opens.append(float(out.strip()))
        open_ms = statistics.median(opens)
        print(f"engine open and close: {open_ms:.1f} ms, {open_ms / listing:.0%} of the listing")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
