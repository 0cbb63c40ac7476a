"""Writes keyed by the caller's rows, the engine on a project directory beside Kuzu on disk, in
one run, the same rows on each side, each side in its own process so that its peak is its own:

    edges   UNWIND $rows AS r MATCH (a:L {id: r.src}), (b:L {id: r.dst})
            CREATE (a)-[:R {w: r.w}]->(b)
            E rows (default 100,000) over E nodes `L {id}` made before, outside the time;
            beside Kuzu's COPY of the same rows from a Parquet file written before its time
            (and Kuzu's same statement with --kuzu-statement: about a millisecond a row);
            then a second batch of E other rows into the same type, timed on its own, which
            meets the relationships of the first stored
    merge   UNWIND $rows AS r MERGE (n:M {id: r.id})
            at each of --merge-rows (default 10,000, 100,000 and 1,000,000) into an empty graph,
            beside Kuzu's same statement; µs a row shows whether the cost grows with the rows

    PYTHONPATH=python python bench/keyed_rows_bench.py [--edges E] [--merge-rows 10000,100000]
                                                       [--runs 3] [--cores 8] [--no-kuzu-merge]
                                                       [--kuzu-statement]

Every process is pinned to the same ``--cores`` cores; the sides take turns run after run. Times
are taken around the execute call alone (rows built before it); ratios are the engine's median
over the peer's. Kuzu is skipped when it cannot be imported.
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

from bench_support import machine_load, measured  # noqa: E402

EDGE_STATEMENT = ("UNWIND $rows AS r MATCH (a:L {id: r.src}), (b:L {id: r.dst}) "
                  "CREATE (a)-[:R {w: r.w}]->(b)")
MERGE_STATEMENT = "UNWIND $rows AS r MERGE (n:M {id: r.id})"


def edge_rows(n: int, batch: int = 0) -> list[dict]:
    step, shift = ((7, 1), (13, 5))[batch]
    return [{"src": i, "dst": (i * step + shift) % n, "w": (i * 0.5, -i * 0.25)[batch]}
            for i in range(n)]


def child(side: str, kind: str, rows: int) -> dict:
    folder = tempfile.mkdtemp(prefix=f"keyed-rows-{side}-")
    try:
        if side.startswith("kuzu"):
            import kuzu  # noqa: PLC0415

            conn = kuzu.Connection(kuzu.Database(folder + "/db"))
            run = conn.execute
            if kind == "edges":
                conn.execute("CREATE NODE TABLE L(id INT64, PRIMARY KEY(id))")
                conn.execute("CREATE REL TABLE R(FROM L TO L, w DOUBLE)")
            else:
                conn.execute("CREATE NODE TABLE M(id INT64, PRIMARY KEY(id))")
            count = lambda q: conn.execute(q).get_next()[0]  # noqa: E731
        else:
            from knotwright import _knotwright_rs as native  # noqa: PLC0415

            engine = native.KnotWright(folder)
            run = engine.execute
            count = lambda q: next(iter(engine.execute(q).to_pylist()[0].values()))  # noqa: E731
        if kind == "edges":
            run(f"UNWIND range(0, {rows - 1}) AS i CREATE (:L {{id: i}})")
            times = []
            for batch in (0, 1):
                params = {"rows": edge_rows(rows, batch)}
                if side == "kuzu copy":
                    import pyarrow as pa  # noqa: PLC0415
                    import pyarrow.parquet as pq  # noqa: PLC0415

                    path = folder + f"/rows-{batch}.parquet"
                    pq.write_table(pa.table({"src": [r["src"] for r in params["rows"]],
                                             "dst": [r["dst"] for r in params["rows"]],
                                             "w": [r["w"] for r in params["rows"]]}), path)
                    started = time.perf_counter()
                    run(f"COPY R FROM '{path}'")
                else:
                    started = time.perf_counter()
                    run(EDGE_STATEMENT, params)
                times.append((time.perf_counter() - started) * 1000)
                if count("MATCH ()-[r:R]->() RETURN count(*)") != rows * (batch + 1):
                    raise SystemExit(f"{side}: wrong relationship count")
            return {"ms": times[0], "second": times[1]}
        else:
            params = {"rows": [{"id": i} for i in range(rows)]}
            started = time.perf_counter()
            run(MERGE_STATEMENT, params)
            ms = (time.perf_counter() - started) * 1000
            if count("MATCH (n:M) RETURN count(*)") != rows:
                raise SystemExit(f"{side}: wrong node count")
        return {"ms": ms}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def compare(kind: str, rows: int, runs: int, sides: list[str]) -> None:
    # The edges child times a first and a second batch; the MERGE child one statement.
    parts = ["ms", "second"] if kind == "edges" else ["ms"]
    times = {(side, part): [] for side in sides for part in parts}
    peaks: dict[str, float] = {side: 0.0 for side in sides}
    for run in range(runs):
        line = f"run {run + 1}"
        for side in sides:
            result, peak = measured(__file__, [side, kind, str(rows)], side)
            for part in parts:
                times[side, part].append(result[part])
            peaks[side] = max(peaks[side], peak)
            line += f"  {side} " + " then ".join(f"{result[part]:7.1f}" for part in parts) + " ms"
        print(line, flush=True)
    for part in parts:
        label = {"ms": kind, "second": "then"}[part]
        ours = statistics.median(times["project", part])
        line = (f"{label:5s} {rows:>9,d} rows  project {ours:9.1f} ms"
                f"  {ours * 1000 / rows:7.2f} us/row  peak {peaks['project']:6.0f} MiB")
        for side in sides[1:]:
            theirs = statistics.median(times[side, part])
            ratios = " ".join(f"{a / b:4.2f}" for a, b in zip(times["project", part],
                                                                times[side, part]))
            line += (f"  | {side} {theirs:9.1f} ms {theirs * 1000 / rows:7.2f} us/row"
                     f" peak {peaks[side]:6.0f} MiB ratio {ours / theirs:5.2f} (runs {ratios})")
        print(line, flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--edges", type=int, default=100_000)
    parser.add_argument("--merge-rows", default="10000,100000,1000000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cores", type=int, default=8)
    parser.add_argument("--no-kuzu-merge", action="store_true",
                        help="time the engine's MERGE alone")
    parser.add_argument("--kuzu-statement", action="store_true",
                        help="time Kuzu's edges statement too, not only its COPY")
    parser.add_argument("--child", nargs=3, metavar=("SIDE", "KIND", "ROWS"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], args.child[1], int(args.child[2]))))
        return
    cores = sorted(os.sched_getaffinity(0))[: args.cores]
    os.sched_setaffinity(0, cores)
    try:
        import kuzu  # noqa: F401, PLC0415
        have_kuzu = True
    except ImportError:
        have_kuzu = False
    print(f"{len(cores)} cores, {args.runs} runs; machine load (1, 5, 15 min) at the start: "
          f"{machine_load()}", flush=True)
    print(EDGE_STATEMENT)
    if args.edges:
        compare("edges", args.edges, args.runs,
                ["project", "kuzu copy"] + (["kuzu"] if args.kuzu_statement else [])
                if have_kuzu else ["project"])
    print(MERGE_STATEMENT)
    for rows in (int(r) for r in args.merge_rows.split(",") if r):
        sides = ["project", "kuzu"] if have_kuzu and not args.no_kuzu_merge else ["project"]
        compare("merge", rows, args.runs, sides)
    print(f"machine load (1, 5, 15 min) at the end: {machine_load()}")
    if not have_kuzu:
        print("kuzu is not installed: no ratios")


if __name__ == "__main__":
    main()
