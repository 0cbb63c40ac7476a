"""rank(label, by="degree") end to end on 1 million nodes and 10 million relationships, against
pyarrow reading the same edge Parquet + ``igraph.Graph(n, edges)`` + ``degree()``. Each side
runs in its own process so that its peak memory is its own. Without igraph only the engine side
is reported.

    python bench/algo_rank_degree_bench.py [--nodes 1000000] [--edges 10000000] [--binary PATH]

The engine side is the Google Benchmark binary ``algo_rank_degree_bench`` (built with
``-DKW_BUILD_BENCH=ON``, e.g. ``make build BUILD=build-bench CMAKE_FLAGS=-DKW_BUILD_BENCH=ON``).
Goal: at most 1.5 times igraph's time.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_support import run_measured

LABEL_ID = 0x80000000
STAMP = 1_700_000_000_000_000


def uuids(prefix: int, count: int):
    import numpy as np

    out = np.zeros((count, 16), dtype=np.uint8)
    out[:, 0] = prefix
    ids = np.arange(count, dtype=">u8").view(np.uint8).reshape(count, 8)
    out[:, 8:] = ids
    return out.reshape(-1)


def write_workspace(root: Path, nodes: int, edges: int) -> None:
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(42)
    ts = pa.timestamp("us", tz="UTC")
    (root / "topology" / "edges").mkdir(parents=True)
    node_uuid = pa.FixedSizeBinaryArray.from_buffers(
        pa.binary(16), nodes, [None, pa.py_buffer(uuids(0x10, nodes).tobytes())])
    type_ids = pa.ListArray.from_arrays(
        pa.array(np.arange(nodes + 1, dtype=np.int32)),
        pa.array(np.full(nodes, LABEL_ID, dtype=np.uint32)),
        type=pa.list_(pa.field("item", pa.uint32(), nullable=False)))
    node_schema = pa.schema([
        pa.field("node_uuid", pa.binary(16), nullable=False),
        pa.field("node_id", pa.uint64(), nullable=False),
        pa.field("type_id", pa.uint32(), nullable=False),
        pa.field("type_ids", pa.list_(pa.field("item", pa.uint32(), nullable=False)),
                 nullable=False),
        pa.field("created_at", ts, nullable=False),
        pa.field("updated_at", ts, nullable=False),
    ])
    stamps = pa.array(np.full(nodes, STAMP, dtype=np.int64), type=ts)
    pq.write_table(pa.Table.from_arrays(
        [node_uuid, pa.array(np.arange(1, nodes + 1, dtype=np.uint64)),
         pa.array(np.full(nodes, LABEL_ID, dtype=np.uint32)), type_ids, stamps, stamps],
        schema=node_schema), root / "topology" / "nodes.parquet", compression="zstd")

    src = rng.integers(1, nodes + 1, edges, dtype=np.uint64)
    dst = rng.integers(1, nodes + 1, edges, dtype=np.uint64)
    node_bytes = uuids(0x10, nodes).reshape(nodes, 16)

    def endpoint_uuids(ids):
        return pa.FixedSizeBinaryArray.from_buffers(
            pa.binary(16), edges, [None, pa.py_buffer(node_bytes[ids - 1].tobytes())])

    edge_schema = pa.schema([
        pa.field("edge_uuid", pa.binary(16), nullable=False),
        pa.field("src_uuid", pa.binary(16), nullable=False),
        pa.field("dst_uuid", pa.binary(16), nullable=False),
        pa.field("edge_id", pa.uint64(), nullable=False),
        pa.field("src_id", pa.uint64(), nullable=False),
        pa.field("dst_id", pa.uint64(), nullable=False),
        pa.field("created_at", ts, nullable=False),
        pa.field("rel_type_name", pa.utf8(), nullable=False),
    ])
    edge_uuid = pa.FixedSizeBinaryArray.from_buffers(
        pa.binary(16), edges, [None, pa.py_buffer(uuids(0x20, edges).tobytes())])
    table = pa.Table.from_arrays(
        [edge_uuid, endpoint_uuids(src), endpoint_uuids(dst),
         pa.array(np.arange(1, edges + 1, dtype=np.uint64)), pa.array(src), pa.array(dst),
         pa.array(np.full(edges, STAMP, dtype=np.int64), type=ts),
         pa.array(["KNOWS"] * edges, type=pa.utf8())], schema=edge_schema)
    pq.write_table(table, root / "topology" / "edges" / "_exploratory.parquet",
                   compression="zstd")


def igraph_side(root: Path, nodes: int) -> None:
    import igraph
    import numpy as np
    import pyarrow.parquet as pq

    start = time.perf_counter()
    table = pq.read_table(root / "topology" / "edges" / "_exploratory.parquet",
                          columns=["src_id", "dst_id"])
    pairs = np.stack([table.column("src_id").to_numpy() - 1,
                      table.column("dst_id").to_numpy() - 1], axis=1)
    graph = igraph.Graph(n=nodes, edges=pairs, directed=True)
    degrees = graph.degree(mode="out")
    elapsed = (time.perf_counter() - start) * 1000
    assert len(degrees) == nodes
    print(json.dumps({"ms": elapsed}))


def engine(binary: Path, root: Path) -> tuple[float, float]:
    out, rss = run_measured([str(binary), f"--workspace={root}", "--benchmark_format=json"],
                            "engine")
    result = json.loads(out)["benchmarks"][0]
    if result.get("error_occurred"):
        raise SystemExit(f"engine: {result.get('error_message')}")
    return float(result["real_time"]), rss


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--binary", type=Path, default=None)
    parser.add_argument("--igraph-side", type=Path, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--write-workspace", type=Path, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write_workspace is not None:
        write_workspace(args.write_workspace, args.nodes, args.edges)
        return
    if args.igraph_side is not None:
        igraph_side(args.igraph_side, args.nodes)
        return
    repo = Path(__file__).resolve().parents[1]
    binary = args.binary
    if binary is None:
        candidates = [repo / d / "algo_rank_degree_bench" for d in ("build-bench", "build")]
        binary = next((c for c in candidates if c.exists()), None)
        if binary is None:
            raise SystemExit("algo_rank_degree_bench not built: configure with -DKW_BUILD_BENCH=ON")
    with tempfile.TemporaryDirectory(prefix="kw_algo_bench_") as tmp:
        root = Path(tmp)
        # In a child: a child's peak memory starts from its parent's, so the driver stays small
        # and each side's peak (from its own process) is its own.
        subprocess.run([sys.executable, __file__, "--nodes", str(args.nodes), "--edges",
                        str(args.edges), "--write-workspace", str(root)], check=True)
        ours_ms, ours_rss = engine(binary, root)
        peer = None
        if importlib.util.find_spec("igraph") is not None:
            out, rss = run_measured([sys.executable, __file__, "--igraph-side", str(root),
                                     "--nodes", str(args.nodes)], "igraph side")
            peer = dict(json.loads(out), peak_rss_mib=rss)
    print(f"rank degree over {args.nodes:,} nodes and {args.edges:,} relationships")
    print(f"engine (projection, run, result table): {ours_ms:9.1f} ms  peak {ours_rss:7.1f} MiB")
    if peer is None:
        print("igraph is not installed: only the engine side was measured")
        return
    print(f"pyarrow read + igraph.Graph + degree():  {peer['ms']:9.1f} ms  "
          f"peak {peer['peak_rss_mib']:7.1f} MiB")
    print(f"ratio engine / igraph: {ours_ms / peer['ms']:.2f} (goal at most 1.5)")


if __name__ == "__main__":
    main()
