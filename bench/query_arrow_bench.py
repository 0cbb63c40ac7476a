"""``execute("MATCH (n:Person) RETURN n.id, n.score")`` over a million nodes into a pyarrow table,
against Kuzu's ``get_as_arrow`` on the same graph. Each side loads and queries in its own process
so that its peak memory is its own; the load is not timed, the query is (best of a few runs). Peak
memory is reported after the load and at the end, so that what the query adds shows apart from
the load.

    python bench/query_arrow_bench.py [--nodes 1000000] [--runs 3]

Kuzu is installed by ``make bench``; without it only the engine side runs.
"""

from __future__ import annotations

import argparse
import json
import resource
import tempfile
import time

from bench_support import run_side


def engine_side(nodes: int, runs: int) -> dict:
    import knotwright

    kw = knotwright.KnotWright()
    kw.execute(
        f"UNWIND range(1, {nodes}) AS i CREATE (:Person {{id: i, score: toFloat(i % 1000) / 1000.0}})"
    )
    loaded = peak_mib()
    best = float("inf")
    for _ in range(runs):
        started = time.perf_counter()
        table = kw.execute("MATCH (n:Person) RETURN n.id, n.score")
        best = min(best, time.perf_counter() - started)
        assert table.num_rows == nodes
    return {"seconds": best, "load_peak_mib": loaded}


def kuzu_side(nodes: int, runs: int) -> dict:
    import kuzu
    import pyarrow as pa
    import pyarrow.parquet as pq

    folder = tempfile.mkdtemp(prefix="kuzu-bench-")
    conn = kuzu.Connection(kuzu.Database(folder + "/db"))
    conn.execute("CREATE NODE TABLE Person(id INT64, score DOUBLE, PRIMARY KEY (id))")
    ids = pa.array(range(1, nodes + 1), type=pa.int64())
    scores = pa.array([(i % 1000) / 1000.0 for i in range(1, nodes + 1)])
    pq.write_table(pa.table({"id": ids, "score": scores}), folder + "/people.parquet")
    conn.execute(f"COPY Person FROM '{folder}/people.parquet'")
    loaded = peak_mib()
    best = float("inf")
    for _ in range(runs):
        started = time.perf_counter()
        table = conn.execute("MATCH (n:Person) RETURN n.id, n.score").get_as_arrow()
        best = min(best, time.perf_counter() - started)
        assert table.num_rows == nodes
    return {"seconds": best, "load_peak_mib": loaded}


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(side: str, nodes: int, runs: int) -> None:
    result = (engine_side if side == "engine" else kuzu_side)(nodes, runs)
    result["peak_mib"] = peak_mib()
    print(json.dumps(result))


def run(side: str, nodes: int, runs: int) -> dict | None:
    return run_side(__file__, side, ["--nodes", str(nodes), "--runs", str(runs)])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--child", choices=["engine", "kuzu"])
    args = parser.parse_args()
    if args.child:
        child(args.child, args.nodes, args.runs)
        return
    ours = run("engine", args.nodes, args.runs)
    theirs = run("kuzu", args.nodes, args.runs)
    for name, result in (("knotwright", ours), ("kuzu", theirs)):
        if result:
            print(f"{name:<10} {result['seconds'] * 1000:9.1f} ms  peak {result['peak_mib']:8.1f} MiB"
                  f" (after the load {result['load_peak_mib']:8.1f} MiB)")
    if ours and theirs:
        print(f"time ratio {ours['seconds'] / theirs['seconds']:.2f}x (target at most 1.0x)")
        print(f"peak memory ratio {ours['peak_mib'] / theirs['peak_mib']:.2f}x")


if __name__ == "__main__":
    main()
