"""Kills a topology writer at random moments for many rounds and checks after each kill that
the graph workspace is whole or marked torn and restored to its generation. The loop is the C++
test ``WorkspaceIntegrityTest.RandomKillsLeaveWholeOrRepairableWorkspaces``, which CI runs for a
few dozen rounds; this script runs it for as many as asked.

    python bench/topology_kill_loop.py [--rounds 5000] [--binary build/kw_tests]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TEST = "WorkspaceIntegrityTest.RandomKillsLeaveWholeOrRepairableWorkspaces"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5000)
    parser.add_argument("--binary", type=Path, default=Path("build/kw_tests"))
    args = parser.parse_args()
    env = dict(os.environ, KW_TOPOLOGY_KILL_ROUNDS=str(args.rounds))
    with tempfile.TemporaryDirectory() as tmp:
        report = Path(tmp) / "report.json"
        started = time.perf_counter()
        run = subprocess.run(
            [str(args.binary), f"--gtest_filter={TEST}", f"--gtest_output=json:{report}"],
            env=env,
            check=False,
        )
        elapsed = time.perf_counter() - started
        torn = "?"
        if report.exists():
            case = json.loads(report.read_text())["testsuites"][0]["testsuite"][0]
            torn = case.get("torn_kills", "?")
    print(f"{args.rounds} rounds in {elapsed:.1f} s, {torn} kills left a torn workspace, "
          f"{'all repaired' if run.returncode == 0 else 'FAILED'}")
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
