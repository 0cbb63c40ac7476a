"""Opening a large project cold: ``KnotWright(path)`` on the 1 M / 10 M graph of
``graph_scale_bench.py`` (1 million people, 10 million KNOWS relationships, indexed by
``index_adjacency``) with none of the project's files in the page cache, against its floor: a
cold read and SHA-256 of the current generation's graph snapshot, the one check an open cannot
skip.

    python bench/cold_open_bench.py [--scale 1.0] [--rounds 5] [--project DIR] [--dirty MIB]

The project is built once (``--project DIR`` keeps it there and reuses it on the next run). Each
round then drops the page cache of every file of the project (``posix_fadvise(DONTNEED)`` after a
``sync``, so nothing dirty stays behind) before each of three new processes: the open, the
floor (read and hash, one thread, 4 MiB reads) and a cold read of the snapshot alone, which gives
the disk's read rate; the open and the floor take turns going first. Every clock starts with its
libraries loaded. Each round prints the times, the open's ratio to the floor, the disk's rate and
the peaks of resident memory (the open's also as it stood with its libraries loaded, before the
open); the medians close the run. The goal is a cold open of at most 1.3x the cold floor.

``--dirty MIB`` writes that many MiB beside the project just before each timed process, left for
the kernel to write back, so that every side meets a disk busy with other work's writes, as a
machine does after a build or a load.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import measured, sha256_pass_ms, uuid7  # noqa: E402,F401

GOAL = 1.3


def project_files(root: str) -> list[str]:
    found = []
    for folder, _, names in os.walk(root):
        found.extend(os.path.join(folder, name) for name in names)
    return found


def drop_cache(root: str) -> int:
    """Drops the cached pages of every file under ``root``; returns how many bytes that covers."""
    os.sync()
    covered = 0
    for path in project_files(root):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue  # a lock socket or a file gone meanwhile
        try:
            covered += os.fstat(fd).st_size
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
    return covered


def write_unflushed(path: str, mib: int) -> None:
    """``mib`` MiB of zeros at ``path``, left dirty in the page cache for the kernel to write."""
    block = bytes(4 << 20)
    with open(path, "wb", buffering=0) as f:
        for _ in range(max(0, mib) // 4):
            f.write(block)


def current_snapshot(root: str) -> str:
    """The graph snapshot of the generation CURRENT names."""
    current = json.loads(Path(root, "CURRENT").read_text())
    uuid = current.get("generation_uuid") or current.get("generation")
    path = Path(root, "generations", uuid, "participants", "graph", "snapshot.arrow")
    if not path.is_file():
        raise SystemExit(f"no graph snapshot at {path}")
    return str(path)


def build(path: str, scale: float) -> None:
    from graph_scale_bench import EDGES, NODES, load_engine

    kw = load_engine(int(NODES * scale), int(EDGES * scale), project=path)
    # As the scale bench leaves it: the adjacency index is in the snapshot too.
    kw.index_adjacency()
    kw.close()


def child(side: str, path: str) -> dict:
    if side == "open":
        import resource

        import knotwright

        libraries = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        started = time.perf_counter()
        kw = knotwright.KnotWright(path)
        spent = time.perf_counter() - started
        kw.close()
        return {"ms": spent * 1000, "libraries_mib": libraries}
    if side == "read":
        started = time.perf_counter()
        with open(path, "rb", buffering=0) as f:
            while f.read(4 << 20):
                pass
        return {"ms": (time.perf_counter() - started) * 1000}
    if side == "floor":
        # The open reads the snapshot in pieces of 4 MiB and hashes them on a second thread;
        # here one thread reads and hashes, which a read-ahead disk keeps busy just as well.
        return {"ms": sha256_pass_ms(path), "bytes": os.path.getsize(path)}
    raise SystemExit(f"unknown side {side}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--project", help="keep the built project here and reuse it")
    parser.add_argument("--dirty", type=int, default=0, metavar="MIB",
                        help="MiB written (and not flushed) beside the project before each side")
    parser.add_argument("--child", nargs="+")
    args = parser.parse_args()
    if args.child:
        if args.child[0] == "build":
            build(args.child[1], float(args.child[2]))
            print("{}", flush=True)
        else:
            print(json.dumps(child(*args.child)), flush=True)
        return

    script = str(Path(__file__).resolve())
    scratch = None
    project = args.project
    if project is None:
        scratch = tempfile.mkdtemp(prefix="kw-cold-open-bench-")
        project = os.path.join(scratch, "project")
    try:
        if not os.path.exists(os.path.join(project, "CURRENT")):
            os.makedirs(project, exist_ok=True)
            started = time.perf_counter()
            # In a child, so that this process stays small: a child's peak starts from its parent's.
            measured(script, ["build", project, str(args.scale)], "build")
            print(f"built the project in {time.perf_counter() - started:.1f} s")
        snapshot = current_snapshot(project)
        size = os.path.getsize(snapshot)
        print(f"project {project}: snapshot {size / 2**20:.0f} MiB")
        if args.dirty:
            print(f"each side meets {args.dirty} MiB of other writes not yet on the disk")
        print(f"{'round':>5} {'open ms':>9} {'floor ms':>9} {'ratio':>6} {'read ms':>8} "
              f"{'disk MB/s':>10} {'open MiB':>9} {'(libs)':>7} {'floor MiB':>10}")
        dirty = os.path.join(os.path.dirname(os.path.abspath(project)), ".kw-cold-open-dirty")
        rounds = []
        try:
            for index in range(max(1, args.rounds)):
                floor_first = index % 2 == 1
                results = {}
                sides = ("floor", "open") if floor_first else ("open", "floor")
                for side in (*sides, "read"):
                    drop_cache(project)
                    if args.dirty:
                        write_unflushed(dirty, args.dirty)
                    target = project if side == "open" else snapshot
                    results[side] = measured(script, [side, target], side)
                    if args.dirty:
                        os.remove(dirty)
                (opened, open_rss), (floor, floor_rss) = results["open"], results["floor"]
                read = results["read"][0]["ms"]
                ratio = opened["ms"] / floor["ms"]
                rate = size / 1e6 / (read / 1000)
                rounds.append((opened["ms"], floor["ms"], ratio, rate, open_rss, floor_rss, read))
                print(f"{index + 1:>5} {opened['ms']:>9.1f} {floor['ms']:>9.1f} {ratio:>6.2f} "
                      f"{read:>8.1f} {rate:>10.0f} {open_rss:>9.0f} "
                      f"{opened['libraries_mib']:>7.0f} {floor_rss:>10.0f}", flush=True)
        finally:
            if os.path.exists(dirty):
                os.remove(dirty)
        median = [statistics.median(r[i] for r in rounds) for i in range(7)]
        print(f"medians of {len(rounds)} rounds: cold open {median[0]:.1f} ms, cold read + SHA-256 "
              f"of the snapshot {median[1]:.1f} ms, ratio {median[2]:.2f}x (goal {GOAL}x); the "
              f"cold read alone {median[6]:.1f} ms ({median[3]:.0f} MB/s); peaks "
              f"{max(r[4] for r in rounds):.0f} MiB and {max(r[5] for r in rounds):.0f} MiB")
        print(f"ratio cold open / cold read + SHA-256: {median[2]:.2f}")
    finally:
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
