"""One batched Cypher write, the engine in memory and on a project directory beside Kuzu on disk,
in one run, each side in its own process so that its peak memory is its own:

    UNWIND range(1, N) AS x CREATE (:U {x: x})                       N = 1,000,000

    python bench/batched_create_bench.py [--rows N] [--runs 3] [--cores 8]
                                         [--before PYTHONPATH ...]

Every process is pinned to the same ``--cores`` cores (the first ones this process may use), and
the sides take turns run after run, so a busy machine weighs on each alike. ``--before`` adds the
engine of another build (a directory holding its ``knotwright`` package), interleaved with the
others, to compare a change against the build before it. Kuzu holds the nodes in a table keyed by
``x``, as a user would declare it; it is skipped when it cannot be imported. Each side's time is
taken around its execute call alone; the ratio printed is the engine's median over Kuzu's.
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

from bench_support import measured  # noqa: E402


def statement(rows: int) -> str:
    return f"UNWIND range(1, {rows}) AS x CREATE (:U {{x: x}})"


def child(side: str, rows: int) -> dict:
    folder = tempfile.mkdtemp(prefix=f"batched-create-{side}-")
    try:
        if side == "kuzu":
            import kuzu  # noqa: PLC0415

            conn = kuzu.Connection(kuzu.Database(folder + "/db"))
            conn.execute("CREATE NODE TABLE U(x INT64, PRIMARY KEY(x))")
            run = lambda: conn.execute(statement(rows))  # noqa: E731
            count = lambda: conn.execute("MATCH (n:U) RETURN count(*)").get_next()[0]  # noqa: E731
        else:
            from knotwright import _knotwright_rs as native  # noqa: PLC0415

            engine = native.KnotWright() if side.endswith("memory") else native.KnotWright(folder)
            run = lambda: engine.execute(statement(rows))  # noqa: E731
            count = lambda: engine.execute("MATCH (n:U) RETURN count(*) AS n").to_pylist()[0]["n"]  # noqa: E731
        started = time.perf_counter()
        run()
        ms = (time.perf_counter() - started) * 1000
        if count() != rows:
            raise SystemExit(f"{side}: wrong node count after the write")
        return {"ms": ms}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cores", type=int, default=8)
    parser.add_argument("--before", action="append", default=[],
                        help="a directory holding another build's knotwright package")
    parser.add_argument("--child", nargs=2, metavar=("SIDE", "ROWS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], int(args.child[1]))))
        return
    cores = sorted(os.sched_getaffinity(0))[: args.cores]
    os.sched_setaffinity(0, cores)
    try:
        import kuzu  # noqa: F401, PLC0415
        peers = ["kuzu"]
    except ImportError:
        peers = []
    here = os.environ.get("PYTHONPATH", "")
    # The peer first in each run, so that every ratio printed is over a time of the same run.
    sides = [(peer, here) for peer in peers] + [("memory", here), ("project", here)]
    for i, path in enumerate(args.before):
        label = "before" if len(args.before) == 1 else f"before{i + 1}"
        sides += [(f"{label} memory", path), (f"{label} project", path)]
    times: dict[str, list[float]] = {name: [] for name, _ in sides}
    peaks: dict[str, float] = {name: 0.0 for name, _ in sides}
    print(f"{statement(args.rows)}   {len(cores)} cores, {args.runs} runs")
    for run in range(args.runs):
        for name, path in sides:
            os.environ["PYTHONPATH"] = path
            kind = name.split()[-1]
            result, rss = measured(__file__, [kind, str(args.rows)], name)
            times[name].append(result["ms"])
            peaks[name] = max(peaks[name], rss)
            line = f"run {run + 1}  {name:16s} {result['ms']:9.1f} ms   peak {rss:7.0f} MiB"
            if peers and name != "kuzu" and times["kuzu"]:
                line += f"   / kuzu {result['ms'] / times['kuzu'][-1]:5.2f}"
            print(line, flush=True)
    os.environ["PYTHONPATH"] = here
    print()
    print(f"{'side':16s} {'median ms':>10s} {'runs ms':>28s} {'peak MiB':>9s}")
    for name, _ in sides:
        runs = " ".join(f"{ms:8.1f}" for ms in times[name])
        print(f"{name:16s} {statistics.median(times[name]):10.1f} {runs:>28s} {peaks[name]:9.0f}")
    if peers:
        theirs = statistics.median(times["kuzu"])
        for name, _ in sides:
            if name != "kuzu":
                print(f"ratio {name} / kuzu: {statistics.median(times[name]) / theirs:.2f}")
    else:
        print("kuzu is not installed: no ratios")


if __name__ == "__main__":
    main()
