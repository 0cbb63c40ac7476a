"""Builds the adjacency index of 10 million relationships through the engine and compares it
with a plain CSR build by numpy (``argsort`` plus ``bincount``) of the same edge list; also
times one-hop neighbour lookups of 10,000 random nodes. Each side runs in its own process so
that its peak memory is its own.

    python bench/adjacency_bench.py [--nodes 1000000] [--edges 10000000] [--binary PATH]

The engine side is the Google Benchmark binary ``adjacency_bench`` (built with
``-DKW_BUILD_BENCH=ON``, e.g. ``make build BUILD=build-bench CMAKE_FLAGS=-DKW_BUILD_BENCH=ON``).
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_support import run_measured

REL_TYPES = 4


def write_workspace(root: Path, nodes: int, edges: int) -> None:
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(42)
    schema = pa.schema(
        [pa.field(name, pa.uint64(), nullable=False) for name in ("edge_id", "src_id", "dst_id")]
    )
    out = root / "topology" / "edges"
    out.mkdir(parents=True)
    per_type = edges // REL_TYPES
    for r in range(REL_TYPES):
        edge_ids = np.arange(r * per_type + 1, (r + 1) * per_type + 1, dtype=np.uint64)
        src = rng.integers(0, nodes, per_type, dtype=np.uint64)
        dst = rng.integers(0, nodes, per_type, dtype=np.uint64)
        table = pa.Table.from_arrays([edge_ids, src, dst], schema=schema)
        pq.write_table(table, out / f"R{r}.parquet", compression="zstd")


def numpy_side(root: Path) -> None:
    """Reads the same edge files, then builds the out CSR of all edges with argsort + bincount."""
    import numpy as np
    import pyarrow.parquet as pq

    start = time.perf_counter()
    tables = [pq.read_table(p) for p in sorted((root / "topology" / "edges").glob("*.parquet"))]
    src = np.concatenate([t.column("src_id").to_numpy() for t in tables])
    dst = np.concatenate([t.column("dst_id").to_numpy() for t in tables])
    eid = np.concatenate([t.column("edge_id").to_numpy() for t in tables])
    read_ms = (time.perf_counter() - start) * 1000
    start = time.perf_counter()
    order = np.lexsort((eid, src))  # by source, then edge id, as the index orders rows
    counts = np.bincount(src, minlength=int(src.max()) + 1)
    offsets = np.concatenate([[0], np.cumsum(counts)])
    neighbors = dst[order]
    edge_ids = eid[order]
    build_ms = (time.perf_counter() - start) * 1000
    start = time.perf_counter()
    order = np.argsort(src, kind="stable")
    counts = np.bincount(src, minlength=int(src.max()) + 1)
    offsets = np.concatenate([[0], np.cumsum(counts)])
    neighbors = dst[order]
    argsort_ms = (time.perf_counter() - start) * 1000
    assert offsets[-1] == len(neighbors) == len(edge_ids)
    print(json.dumps({"read_ms": read_ms, "build_ms": build_ms, "argsort_ms": argsort_ms}))


def engine(binary: Path, root: Path, name: str) -> tuple[float, float]:
    out, rss = run_measured(
        [str(binary), f"--workspace={root}", f"--benchmark_filter=^{name}(/|$)",
         "--benchmark_format=json"],
        name,
    )
    result = json.loads(out)["benchmarks"][0]
    if result.get("error_occurred"):
        raise SystemExit(f"{name}: {result.get('error_message')}")
    return float(result["real_time"]), rss


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--binary", type=Path, default=None)
    parser.add_argument("--numpy-side", type=Path, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--write-workspace", type=Path, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write_workspace is not None:
        write_workspace(args.write_workspace, args.nodes, args.edges)
        return
    if args.numpy_side is not None:
        numpy_side(args.numpy_side)
        return
    repo = Path(__file__).resolve().parents[1]
    binary = args.binary
    if binary is None:
        candidates = [repo / d / "adjacency_bench" for d in ("build-bench", "build")]
        binary = next((c for c in candidates if c.exists()), None)
        if binary is None:
            raise SystemExit("adjacency_bench not built: configure with -DKW_BUILD_BENCH=ON")
    with tempfile.TemporaryDirectory(prefix="kw_adjacency_bench_") as tmp:
        root = Path(tmp)
        # In a child: a child's peak memory starts from its parent's, so the driver stays small
        # and each side's peak (from its own process) is its own.
        subprocess.run([sys.executable, __file__, "--nodes", str(args.nodes), "--edges",
                        str(args.edges), "--write-workspace", str(root)], check=True)
        out, rss = run_measured([sys.executable, __file__, "--numpy-side", str(root)], "numpy side")
        numpy = dict(json.loads(out), peak_rss_mib=rss)
        full_ms, full_rss = engine(binary, root, "BM_BuildAdjacencyIndex")
        csr_ms, csr_rss = engine(binary, root, "BM_BuildCsrInMemory")
        hop_ms, hop_rss = engine(binary, root, "BM_OneHopLookup")
    print(f"edges {args.edges:,} over {args.nodes:,} nodes, {REL_TYPES} relation types")
    print(f"engine full index build (read, 5 CSR pairs, manifest): {full_ms:9.1f} ms  "
          f"peak {full_rss:7.1f} MiB")
    print(f"engine CSR build of all edges in memory:               {csr_ms:9.1f} ms  "
          f"peak {csr_rss:7.1f} MiB")
    print(f"numpy read of the same edge files:                     {numpy['read_ms']:9.1f} ms")
    print(f"numpy CSR build (lexsort by source, edge id + bincount): {numpy['build_ms']:7.1f} ms  "
          f"peak {numpy['peak_rss_mib']:7.1f} MiB")
    print(f"numpy CSR build (argsort by source + bincount):        {numpy['argsort_ms']:9.1f} ms")
    print(f"one-hop lookup of 10,000 random nodes (index load included): {hop_ms:7.1f} ms  "
          f"peak {hop_rss:7.1f} MiB")
    print(f"ratio engine CSR / numpy lexsort build: {csr_ms / numpy['build_ms']:.2f}")
    print(f"ratio engine CSR / numpy argsort build: {csr_ms / numpy['argsort_ms']:.2f}")
    print(f"ratio engine full build / numpy read + lexsort build: "
          f"{full_ms / (numpy['read_ms'] + numpy['build_ms']):.2f}")


if __name__ == "__main__":
    main()
