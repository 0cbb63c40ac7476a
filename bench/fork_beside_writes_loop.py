"""Forks children while threads of the parent call the engine, as `multiprocessing` does on
Linux, one family of calls at a time (find by vector, text and both, the space listing,
publications, bulk loads, Cypher reads and writes, algorithms, provenance, checkpoints, zoned
times) and then all of them at once. Each child opens a project of its own and makes a call of
every family. A child not done within its alarm (-14) waited for a lock a parent thread held at
the fork; one ended by another signal (-6, say) met state the fork left torn. Prints, per round,
the children that failed and the parent's calls refused (none may be, a checkpoint refused as
busy because of a child least of all).

    python bench/fork_beside_writes_loop.py --children 300
    python bench/fork_beside_writes_loop.py --children 300 --family "vector find"
    python bench/fork_beside_writes_loop.py --children 400 --together
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

from fork_children import call_families, child_calls, exit_code_of_child, looping  # noqa: E402


def run(base: Path, families: list[str] | None, children: int) -> tuple[list, dict]:
    bodies, engines = call_families(base / "parent")
    if families is not None:
        bodies = {name: bodies[name] for name in families}
    failed = []
    with looping(bodies) as errors:
        time.sleep(0.3)
        for n in range(children):
            code = exit_code_of_child(lambda: child_calls(base / f"child-{n}"))
            if code != 0:
                failed.append((n, code))
            shutil.rmtree(base / f"child-{n}", ignore_errors=True)
    for kw in engines:
        kw.close()
    return failed, {name: raised for name, raised in errors.items() if raised}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--children", type=int, default=300, help="children per family")
    parser.add_argument("--family", action="append", help="only these families (repeatable)")
    parser.add_argument("--together", action="store_true", help="only the all-at-once round")
    args = parser.parse_args()
    base = Path(tempfile.mkdtemp(prefix="fork-beside-calls-"))
    try:
        probe, engines = call_families(base / "probe")
        for kw in engines:
            kw.close()
        rounds = [[name] for name in (args.family or list(probe))] + [None]
        if args.family:
            rounds = [args.family]
        if args.together:
            rounds = [None]
        for k, families in enumerate(rounds):
            started = time.monotonic()
            failed, refused = run(base / f"round-{k}", families, args.children)
            label = "all at once" if families is None else ", ".join(families)
            print(f"{label:<16} children {args.children}  failed {len(failed)} {failed[:5]}  "
                  f"parent calls refused {sum(map(len, refused.values()))} "
                  f"{ {n: repr(e[0])[:120] for n, e in refused.items()} }  "
                  f"{time.monotonic() - started:.1f} s", flush=True)
            shutil.rmtree(base / f"round-{k}", ignore_errors=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
