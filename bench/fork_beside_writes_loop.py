"""Forks children while threads of the parent write, as `multiprocessing` does on Linux; each
child opens a project of its own and writes to it. A child that is not done within its alarm
waited for a lock a parent thread held at the fork; prints the count of those per children.

    python bench/fork_beside_writes_loop.py --children 600
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

import knotwright  # noqa: E402
from fork_children import exit_code_of_child, writing_beside  # noqa: E402


def child(directory: str, writes: int) -> None:
    os.mkdir(directory)
    kw = knotwright.KnotWright(directory)
    for j in range(writes):
        kw.execute("CREATE (:C {j: $j})", {"j": j})
    kw.close()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--children", type=int, default=600)
    parser.add_argument("--writes", type=int, default=3)
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix="fork-beside-writes-")
    on_disk = os.path.join(base, "parent")
    os.mkdir(on_disk)
    engines = [knotwright.KnotWright(on_disk), knotwright.KnotWright()]
    failed = []
    with writing_beside(engines):
        time.sleep(0.5)
        started = time.monotonic()
        for n in range(args.children):
            code = exit_code_of_child(
                lambda: child(os.path.join(base, f"child-{n}"), args.writes))
            if code != 0:
                failed.append((n, code))
    for kw in engines:
        kw.close()
    shutil.rmtree(base, ignore_errors=True)
    print(f"children {args.children}  failed {len(failed)}  {failed[:10]}  "
          f"{time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
