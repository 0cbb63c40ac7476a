"""Write statements through the engine against the same statements in Kuzu, in one run:

    UNWIND range(1, N) AS i CREATE (:P {id: i})        N = 100,000
    MATCH (n:P) SET n.v = n.id * 2                       over those N nodes
    UNWIND range(1, K) AS i MERGE (:K {key: i})          K = 10,000

    python bench/write_statements_bench.py [--binary build/write_statements_bench]
                                           [--nodes 100000] [--keys 10000]

The engine side is the Google Benchmark binary ``write_statements_bench`` (built with
``-DKW_BUILD_BENCH=ON``). The Kuzu side runs when the ``kuzu`` package can be imported; the
ratio printed is engine time over Kuzu time.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import tempfile
import time
from pathlib import Path


def engine_times(binary: Path, nodes: int, keys: int) -> dict[str, float]:
    env = dict(os.environ, KW_WRITE_BENCH_NODES=str(nodes), KW_WRITE_BENCH_KEYS=str(keys))
    out = subprocess.run(
        [str(binary), "--benchmark_format=json"], env=env, check=True,
        stdout=subprocess.PIPE, text=True,
    ).stdout
    times = {}
    for result in json.loads(out)["benchmarks"]:
        if result.get("error_occurred"):
            raise SystemExit(f"{result['name']}: {result.get('error_message')}")
        times[result["name"].split("/")[0]] = float(result["real_time"])
    return times


def kuzu_times(nodes: int, keys: int) -> dict[str, float] | None:
    try:
        import kuzu  # noqa: PLC0415
    except ImportError:
        return None
    times = {}
    with tempfile.TemporaryDirectory() as tmp:
        conn = kuzu.Connection(kuzu.Database(str(Path(tmp) / "create")))
        conn.execute("CREATE NODE TABLE P(id INT64, v INT64, PRIMARY KEY(id))")
        start = time.perf_counter()
        conn.execute(f"UNWIND range(1, {nodes}) AS i CREATE (:P {{id: i}})")
        times["BM_UnwindCreate"] = (time.perf_counter() - start) * 1000
        start = time.perf_counter()
        conn.execute("MATCH (n:P) SET n.v = n.id * 2")
        times["BM_MatchSet"] = (time.perf_counter() - start) * 1000
        conn.execute("CREATE NODE TABLE K(key INT64, PRIMARY KEY(key))")
        start = time.perf_counter()
        conn.execute(f"UNWIND range(1, {keys}) AS i MERGE (:K {{key: i}})")
        times["BM_MergeKeys"] = (time.perf_counter() - start) * 1000
    return times


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", type=Path, default=Path("build/write_statements_bench"))
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--keys", type=int, default=10_000)
    args = parser.parse_args()
    ours = engine_times(args.binary, args.nodes, args.keys)
    theirs = kuzu_times(args.nodes, args.keys)
    for name, ms in ours.items():
        line = f"{name:18s} engine {ms:10.1f} ms"
        if theirs is not None:
            line += f"   kuzu {theirs[name]:10.1f} ms   ratio {ms / theirs[name]:6.2f}"
        print(line)
    if theirs is None:
        print("kuzu is not installed: no ratios")


if __name__ == "__main__":
    main()
