"""Batched Cypher writes, one after another into one graph, the engine in memory and on a project
directory beside Kuzu on disk, in one run, each side in its own process so that its peak memory
is its own. Shape ``range`` (N = 1,000,000):

    first    UNWIND range(1, N) AS x CREATE (:U {x: x})          into an empty graph
    second   UNWIND range(N + 1, 2N) AS x CREATE (:U {x: x})     the same label again
    third    UNWIND range(1, N) AS x CREATE (:V {x: x})          another label beside them

and the batches a program builds from its records (N = 100,000 Python dicts a batch, two
batches into one label):

    UNWIND $rows AS r CREATE (:L {id: r.id, x: r.x, s: r.s})
    records    every record holds id, x (a float) and s (a text)
    optional   every tenth record has no s (Kuzu is given s: null, as it needs every key)
    lists      s is a list of two integers, empty on every third record
    dates      s: date(r.s) from an ISO text, null on every fifth record (by a CASE on r.id)

two upserts of words (N = 100,000 dicts a batch, two batches):

    UNWIND $rows AS r MERGE (n:Word {w: r.w}) ON CREATE SET n.c = 1 ON MATCH SET n.c = n.c + 1
    counter    the rows cycle over 1,000 words, so most rows count a word an earlier row met
    upsert     every row of a batch its own word, created by the first batch, matched by the
               second (the batch whose rows each meet a different entity)

and two property-holding nodes a row, joined by a relationship (N = 10,000, 20,000 and 100,000,
each size its own table, so that a cost growing with the rows before it shows as more than ten
times the 10,000 figure at 100,000):

    pairs    UNWIND range(1, N) AS x CREATE (:P {x: x})-[:R]->(:Q {x: x})
             and again over range(N + 1, 2N) into the same graph

Kuzu 0.11.3 answers the counter shape with lost counts (a word met twice in a batch ends null),
so its time there is that of another answer; the engine's counts are checked after each batch.

    python bench/batched_create_bench.py [--shape range|records|...|pairs|all]
                                         [--rows N] [--runs 3] [--cores 8]
                                         [--before PYTHONPATH ...]

Every process is pinned to the same ``--cores`` cores (the first ones this process may use), and
the sides take turns run after run, so a busy machine weighs on each alike. ``--before`` adds the
engine of another build (a directory holding its ``knotwright`` package), interleaved with the
others, to compare a change against the build before it. Kuzu holds each label in a table keyed
by its first property, as a user would declare it (declared before the first batch, outside its
time); it is skipped when it cannot be imported. Each batch's time is taken around its execute
call alone (the records are built before it); the peak after a batch is the process's resident
high-water mark so far, so the peak after later batches shows what they add to the first's.
Ratios are the engine's median over Kuzu's, batch by batch.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import machine_load, measured  # noqa: E402

SHAPES = ("range", "records", "optional", "lists", "dates", "counter", "upsert", "pairs")
PAIR_ROWS = (10_000, 20_000, 100_000)
RECORD_STATEMENT = "UNWIND $rows AS r CREATE (:L {id: r.id, x: r.x, s: r.s})"
COUNTER_STATEMENT = ("UNWIND $rows AS r MERGE (n:Word {w: r.w}) "
                     "ON CREATE SET n.c = 1 ON MATCH SET n.c = n.c + 1")
COUNTER_WORDS = 1_000


def batches(shape: str) -> tuple[str, ...]:
    return ("first", "second", "third") if shape == "range" else ("first", "second")


def record(shape: str, i: int, peer: bool) -> dict:
    """The i-th record of a batch of the shape; `peer` for Kuzu, which needs every key."""
    if shape == "records":
        return {"id": i, "x": i * 0.5, "s": f"s{i}"}
    if shape == "optional":
        if i % 10:
            return {"id": i, "x": i * 0.5, "s": f"s{i}"}
        return {"id": i, "x": i * 0.5, "s": None} if peer else {"id": i, "x": i * 0.5}
    if shape == "lists":
        return {"id": i, "x": i * 0.5, "s": [i, i + 1] if i % 3 else []}
    if shape == "counter":
        return {"w": f"w{i % COUNTER_WORDS}"}
    return {"id": i, "x": i * 0.5, "s": f"20{i % 100:02d}-01-02"}


def statements(shape: str, rows: int) -> list[tuple[str, str]]:
    """(label, statement) of each batch."""
    if shape == "range":
        return [("U", f"UNWIND range(1, {rows}) AS x CREATE (:U {{x: x}})"),
                ("U", f"UNWIND range({rows + 1}, {2 * rows}) AS x CREATE (:U {{x: x}})"),
                ("V", f"UNWIND range(1, {rows}) AS x CREATE (:V {{x: x}})")]
    if shape in ("counter", "upsert"):
        return [("Word", COUNTER_STATEMENT), ("Word", COUNTER_STATEMENT)]
    if shape == "pairs":
        pair = "UNWIND range({}, {}) AS x CREATE (:P {{x: x}})-[:R]->(:Q {{x: x}})"
        return [("P", pair.format(1, rows)), ("P", pair.format(rows + 1, 2 * rows))]
    statement = RECORD_STATEMENT
    if shape == "dates":
        statement = statement.replace(
            "s: r.s", "s: CASE WHEN r.id % 5 = 0 THEN null ELSE date(r.s) END")
    return [("L", statement), ("L", statement)]


def kuzu_tables(shape: str) -> list[str]:
    if shape == "range":
        return ["CREATE NODE TABLE U(x INT64, PRIMARY KEY(x))",
                "CREATE NODE TABLE V(x INT64, PRIMARY KEY(x))"]
    if shape in ("counter", "upsert"):
        return ["CREATE NODE TABLE Word(w STRING, c INT64, PRIMARY KEY(w))"]
    if shape == "pairs":
        return ["CREATE NODE TABLE P(x INT64, PRIMARY KEY(x))",
                "CREATE NODE TABLE Q(x INT64, PRIMARY KEY(x))", "CREATE REL TABLE R(FROM P TO Q)"]
    kind = {"lists": "INT64[]", "dates": "DATE"}.get(shape, "STRING")
    return [f"CREATE NODE TABLE L(id INT64, x DOUBLE, s {kind}, PRIMARY KEY(id))"]


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(side: str, rows: int, shape: str) -> dict:
    folder = tempfile.mkdtemp(prefix=f"batched-create-{side}-")
    try:
        if side == "kuzu":
            import kuzu  # noqa: PLC0415

            conn = kuzu.Connection(kuzu.Database(folder + "/db"))
            for table in kuzu_tables(shape):
                conn.execute(table)
            run = conn.execute
            count = lambda label: conn.execute(  # noqa: E731
                f"MATCH (n:{label}) RETURN count(*)").get_next()[0]
            counted = lambda: conn.execute(  # noqa: E731
                "MATCH (n:Word) RETURN sum(n.c)").get_next()[0]
        else:
            from knotwright import _knotwright_rs as native  # noqa: PLC0415

            engine = native.KnotWright() if side.endswith("memory") else native.KnotWright(folder)
            run = engine.execute
            count = lambda label: engine.execute(  # noqa: E731
                f"MATCH (n:{label}) RETURN count(*) AS n").to_pylist()[0]["n"]
            counted = lambda: engine.execute(  # noqa: E731
                "MATCH (n:Word) RETURN sum(n.c) AS s").to_pylist()[0]["s"]
        out = {"ms": [], "peak": []}
        expected = {"U": 0, "V": 0, "L": 0, "Word": 0, "P": 0}
        for b, (label, statement) in enumerate(statements(shape, rows)):
            params = None
            if shape == "upsert":
                params = {"rows": [{"w": f"w{i}"} for i in range(rows)]}
            elif shape != "range":
                params = {"rows": [record(shape, i, side == "kuzu")
                                   for i in range(b * rows, (b + 1) * rows)]}
            started = time.perf_counter()
            run(statement, params) if params is not None else run(statement)
            out["ms"].append((time.perf_counter() - started) * 1000)
            out["peak"].append(peak_mib())
            if shape == "counter":
                expected[label] = min(rows, COUNTER_WORDS)
            elif shape == "upsert":
                expected[label] = rows
            else:
                expected[label] += rows
            if count(label) != expected[label]:
                raise SystemExit(f"{side}: wrong {label} count after the write")
            # Kuzu 0.11.3 loses the counts of a word repeated within one batch (it stores
            # null for it), so only the engine's counts are checked.
            if label == "Word" and side != "kuzu" and counted() != rows * (b + 1):
                raise SystemExit(f"{side}: wrong word counts after the write")
        return out
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_shape(shape: str, rows: int, runs: int, peers: list[str], sides: list[tuple[str, str]],
              here: str) -> None:
    names = batches(shape)
    times = {name: [[] for _ in names] for name, _ in sides}
    peaks = {name: [0.0 for _ in names] for name, _ in sides}
    print(f"\nshape {shape}, {rows} rows a batch")
    for batch, (_, statement) in zip(names, statements(shape, rows)):
        print(f"{batch:7s} {statement}")
    for run in range(runs):
        for name, path in sides:
            os.environ["PYTHONPATH"] = path
            kind = name.split()[-1]
            result, _ = measured(__file__, [kind, str(rows), shape], name)
            line = f"run {run + 1}  {name:16s}"
            for b, batch in enumerate(names):
                ms, peak = result["ms"][b], result["peak"][b]
                times[name][b].append(ms)
                peaks[name][b] = max(peaks[name][b], peak)
                line += f"  {batch} {ms:8.1f} ms"
                if peers and name != "kuzu" and times["kuzu"][b]:
                    line += f" ({ms / times['kuzu'][b][-1]:4.2f}x)"
            line += "   peak " + " / ".join(f"{p:.0f}" for p in result["peak"]) + " MiB"
            print(line, flush=True)
    os.environ["PYTHONPATH"] = here
    print(f"{'side':16s} {'batch':7s} {'median ms':>10s} {'runs ms':>28s} {'peak MiB':>9s}"
          + ("  / kuzu" if peers else ""))
    for name, _ in sides:
        for b, batch in enumerate(names):
            runs_ms = " ".join(f"{ms:8.1f}" for ms in times[name][b])
            median = statistics.median(times[name][b])
            line = f"{name:16s} {batch:7s} {median:10.1f} {runs_ms:>28s} {peaks[name][b]:9.0f}"
            if peers and name != "kuzu":
                line += f"  {median / statistics.median(times['kuzu'][b]):6.2f}"
            print(line)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--shape", choices=[*SHAPES, "all"], default="all")
    parser.add_argument("--rows", type=int, default=None,
                        help="rows a batch (default 1,000,000 for range, 10,000, 20,000 and "
                             "100,000 for pairs, 100,000 for the others)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cores", type=int, default=8)
    parser.add_argument("--before", action="append", default=[],
                        help="a directory holding another build's knotwright package")
    parser.add_argument("--child", nargs=3, metavar=("SIDE", "ROWS", "SHAPE"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], int(args.child[1]), args.child[2])))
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
    print(f"{len(cores)} cores, {args.runs} runs; machine load (1, 5, 15 min) at the start: "
          f"{machine_load()}", flush=True)
    for shape in SHAPES if args.shape == "all" else (args.shape,):
        sizes = (1_000_000,) if shape == "range" else PAIR_ROWS if shape == "pairs" else (100_000,)
        for rows in (args.rows,) if args.rows else sizes:
            run_shape(shape, rows, args.runs, peers, sides, here)
    print(f"\nmachine load (1, 5, 15 min) at the end: {machine_load()}")
    if not peers:
        print("kuzu is not installed: no ratios")


if __name__ == "__main__":
    main()
