"""Cypher functions inside the relational engine against DuckDB (one thread) and Arrow's Acero on
the same Arrow data: grouped count, sum, avg and collect over 10 million rows, and STARTS WITH
and an anchored regular expression over 10 million strings. Each side runs in its own process so
that its peak memory is its own.

    python bench/cypher_functions_bench.py [--rows 10000000] [--binary PATH]

The engine and Acero side is the Google Benchmark binary ``cypher_functions_bench`` (built by
``make bench``). DuckDB is installed by ``make bench``; without it only the binary's figures are
reported. Goal: at most 1.0 times DuckDB's time.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import run_child  # noqa: E402

# Operation -> (engine benchmark, Acero benchmark, DuckDB statement).
OPERATIONS = {
    "count": ("BM_CountEngine", "BM_CountAcero", "SELECT g, count(v) FROM t GROUP BY g"),
    "sum": ("BM_SumEngine", "BM_SumAcero", "SELECT g, sum(v) FROM t GROUP BY g"),
    "avg": ("BM_AvgEngine", "BM_AvgAcero", "SELECT g, avg(v) FROM t GROUP BY g"),
    "collect": ("BM_CollectEngine", "BM_CollectAcero", "SELECT g, list(v) FROM t GROUP BY g"),
    "STARTS WITH": ("BM_StartsWithEngine", "BM_StartsWithAcero",
                    "SELECT * FROM t WHERE starts_with(s, 'ab')"),
    "=~ (anchored)": ("BM_RegexEngine", "BM_RegexAcero",
                      "SELECT * FROM t WHERE regexp_full_match(s, 'ab[0-9]*7')"),
}


def write_input(path: Path, rows: int) -> None:
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(7)
    prefixes = np.array(["ab", "ba", "xy", "zz"], dtype=object)
    texts = prefixes[rng.integers(0, 4, rows)] + rng.integers(0, 100_000, rows).astype(str).astype(object)
    table = pa.table({
        "g": pa.array(rng.integers(0, 10_000, rows, dtype=np.int64)),
        "v": pa.array(rng.integers(0, 1_000, rows, dtype=np.int64)),
        "s": pa.array(texts, type=pa.utf8()),
    })
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table, max_chunksize=65_536)


def duckdb_side(path: Path, statement: str, runs: int) -> None:
    import duckdb
    import pyarrow as pa

    with pa.memory_map(str(path)) as source:
        table = pa.ipc.open_file(source).read_all()
    con = duckdb.connect()
    con.execute("SET threads = 1")
    con.register("t", table)
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        con.execute(statement).to_arrow_table()
        best = min(best, time.perf_counter() - start)
    print(json.dumps({"ms": best * 1000.0,
                      "peak_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))


def binary_side(binary: Path, name: str, input_path: Path) -> tuple[float, float]:
    env = dict(os.environ, KW_BENCH_INPUT=str(input_path))
    code, out, err, rss = run_child(
        [str(binary), f"--benchmark_filter=^{name}$", "--benchmark_format=json"], env)
    if code != 0:
        raise SystemExit(f"{name} failed: {err.strip()}")
    result = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[result["time_unit"]]
    return float(result["real_time"]) * scale, rss


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--binary", type=Path, default=None)
    parser.add_argument("--duckdb-side", nargs=2, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--write-input", type=Path, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write_input is not None:
        write_input(args.write_input, args.rows)
        return
    if args.duckdb_side is not None:
        duckdb_side(Path(args.duckdb_side[0]), args.duckdb_side[1], args.runs)
        return
    repo = Path(__file__).resolve().parents[1]
    binary = args.binary
    if binary is None:
        candidates = [repo / d / "cypher_functions_bench" for d in ("build-bench", "build")]
        binary = next((c for c in candidates if c.exists()), None)
        if binary is None:
            raise SystemExit("cypher_functions_bench not built: run `make bench`")
    have_duckdb = importlib.util.find_spec("duckdb") is not None
    with tempfile.TemporaryDirectory(prefix="kw_functions_bench_") as tmp:
        data = Path(tmp) / "input.arrow"
        # In a child: a child's peak memory starts from its parent's, so the driver stays small.
        subprocess.run([sys.executable, __file__, "--rows", str(args.rows), "--write-input", str(data)],
                       check=True)
        print(f"Cypher functions over {args.rows:,} rows, one thread each")
        print(f"{'':<16} {'engine ms':>10} {'MiB':>6} {'acero ms':>10} {'duckdb ms':>10}"
              f" {'MiB':>6} {'ratio':>7}")
        for label, (engine_name, acero_name, statement) in OPERATIONS.items():
            engine_ms, engine_rss = binary_side(binary, engine_name, data)
            acero_ms, _ = binary_side(binary, acero_name, data)
            if not have_duckdb:
                print(f"{label:<16} {engine_ms:10.1f} {engine_rss:6.0f} {acero_ms:10.1f}")
                continue
            code, out, err, _ = run_child(
                [sys.executable, __file__, "--runs", str(args.runs), "--duckdb-side", str(data),
                 statement], dict(os.environ))
            if code != 0:
                raise SystemExit(f"duckdb side failed: {err.strip()}")
            peer = json.loads(out)
            print(f"{label:<16} {engine_ms:10.1f} {engine_rss:6.0f} {acero_ms:10.1f}"
                  f" {peer['ms']:10.1f} {peer['peak_rss_mib']:6.0f} {engine_ms / peer['ms']:7.2f}")
        if not have_duckdb:
            print("duckdb is not installed: engine and Acero only (ratio needs DuckDB)")
        else:
            print("ratio = engine / DuckDB (goal at most 1.0)")


if __name__ == "__main__":
    main()
