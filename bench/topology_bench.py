"""Writes and reads one large topology generation through the engine and compares it with
pyarrow's own ``parquet.write_table``/``read_table`` over the same columns, the physical floor
of this layout. Each side runs in its own process so that its peak memory is its own.

    python bench/topology_bench.py [--nodes 1000000] [--edges 10000000] [--binary PATH]

The engine side is the Google Benchmark binary ``topology_bench`` (built with
``-DKW_BUILD_BENCH=ON``).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROW_GROUP = 65536
STAMP = 1_700_000_000_000_000


def engine(binary: Path, name: str, env: dict[str, str]) -> tuple[float, float]:
    """Runs one engine benchmark; returns its time in ms and its peak resident memory in MiB."""
    out = subprocess.run(
        [str(binary), f"--benchmark_filter=^{name}/", "--benchmark_format=json"],
        env=env,
        check=True,
        stdout=subprocess.PIPE,
        text=True,
    ).stdout
    result = json.loads(out)["benchmarks"][0]
    if result.get("error_occurred"):
        raise SystemExit(f"{name}: {result.get('error_message')}")
    return float(result["real_time"]), float(result["peak_rss_mib"])


def floor_tables(nodes: int, edges: int):
    import numpy as np
    import pyarrow as pa

    def uuids(kind: int, ids) -> pa.Array:
        raw = np.empty((len(ids), 16), dtype=np.uint8)
        raw[:, :8] = np.frombuffer(np.array([kind], dtype=">u8").tobytes(), dtype=np.uint8)
        raw[:, 8:] = np.asarray(ids, dtype=">u8").view(np.uint8).reshape(-1, 8)
        return pa.FixedSizeBinaryArray.from_buffers(
            pa.binary(16), len(ids), [None, pa.py_buffer(raw.tobytes())]
        )

    utc = pa.timestamp("us", tz="UTC")
    node_ids = np.arange(nodes, dtype=np.uint64)
    stamps = pa.array(np.full(nodes, STAMP, dtype=np.int64), type=utc)
    type_ids = pa.ListArray.from_arrays(
        pa.array(np.arange(nodes + 1, dtype=np.int32)),
        pa.array(np.full(nodes, 0x80000000, dtype=np.uint32)),
        type=pa.list_(pa.field("item", pa.uint32(), nullable=False)),
    )
    node_table = pa.table(
        {
            "node_uuid": uuids(1, node_ids),
            "node_id": pa.array(node_ids + 1),
            "type_id": pa.array(np.full(nodes, 0x80000000, dtype=np.uint32)),
            "type_ids": type_ids,
            "created_at": stamps,
            "updated_at": stamps,
        }
    )
    rng = np.random.default_rng(7)
    edge_ids = np.arange(edges, dtype=np.uint64)
    src = (edge_ids % nodes).astype(np.uint64)
    dst = rng.integers(0, nodes, edges, dtype=np.uint64)
    edge_table = pa.table(
        {
            "edge_uuid": uuids(2, edge_ids),
            "src_uuid": uuids(1, src),
            "dst_uuid": uuids(1, dst),
            "edge_id": pa.array(edge_ids + 1),
            "src_id": pa.array(src + 1),
            "dst_id": pa.array(dst + 1),
            "created_at": pa.array(np.full(edges, STAMP, dtype=np.int64), type=utc),
        }
    )
    property_table = pa.table(
        {
            "node_uuid": uuids(1, node_ids),
            "age": pa.array(node_ids.astype(np.int64) % 100),
            "name": pa.array([f"person-{i}" for i in range(nodes)]),
            "score": pa.array(node_ids.astype(np.float64) * 0.5),
        }
    )
    return {"nodes": node_table, "edges": edge_table, "properties": property_table}


def floor_child(mode: str, nodes: int, edges: int, directory: str) -> None:
    import pyarrow.parquet as pq

    paths = {name: Path(directory) / f"{name}.parquet" for name in ("nodes", "edges", "properties")}
    if mode == "write":
        tables = floor_tables(nodes, edges)
        start = time.perf_counter()
        for name, table in tables.items():
            pq.write_table(table, paths[name], row_group_size=ROW_GROUP)
        elapsed = time.perf_counter() - start
    else:
        start = time.perf_counter()
        rows = sum(pq.read_table(path).num_rows for path in paths.values())
        elapsed = time.perf_counter() - start
        assert rows == nodes * 2 + edges
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"ms": elapsed * 1000.0, "peak_rss_mib": peak}))


def floor(mode: str, nodes: int, edges: int, directory: str) -> tuple[float, float]:
    out = subprocess.run(
        [sys.executable, __file__, "--floor", mode, "--nodes", str(nodes), "--edges", str(edges),
         "--dir", directory],
        check=True,
        stdout=subprocess.PIPE,
        text=True,
    ).stdout
    result = json.loads(out.strip().splitlines()[-1])
    return result["ms"], result["peak_rss_mib"]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--binary", type=Path, default=Path("build-bench/topology_bench"))
    parser.add_argument("--floor", choices=["write", "read"])
    parser.add_argument("--dir")
    args = parser.parse_args()
    if args.floor:
        floor_child(args.floor, args.nodes, args.edges, args.dir)
        return

    with tempfile.TemporaryDirectory(prefix="kw_topology_bench_") as tmp:
        env = dict(os.environ)
        env.update(
            KW_TOPOLOGY_BENCH_NODES=str(args.nodes),
            KW_TOPOLOGY_BENCH_EDGES=str(args.edges),
            KW_TOPOLOGY_BENCH_DIR=str(Path(tmp) / "engine"),
        )
        ours_write = engine(args.binary, "BM_TopologyWrite", env)
        ours_columnar = engine(args.binary, "BM_TopologyWriteColumnar", env)
        ours_read = engine(args.binary, "BM_TopologyRead", env)
        ours_decode = engine(args.binary, "BM_TopologyDecodeProperties", env)
        floor_dir = Path(tmp) / "floor"
        floor_dir.mkdir()
        floor_write = floor("write", args.nodes, args.edges, str(floor_dir))
        floor_read = floor("read", args.nodes, args.edges, str(floor_dir))

    print(f"{args.nodes} nodes with 3 properties, {args.edges} relationships")
    header = ("engine ms", "pyarrow ms", "ratio", "engine MiB", "pyarrow MiB")
    print(f"{'':28}" + "".join(f"{h:>{8 if h == 'ratio' else 12}}" for h in header))
    for label, ours, base in (
        ("write one generation", ours_write, floor_write),
        ("write it from Arrow columns", ours_columnar, floor_write),
        ("read the tables back", ours_read, floor_read),
    ):
        print(f"{label:28}{ours[0]:12.0f}{base[0]:12.0f}{ours[0] / base[0]:8.2f}"
              f"{ours[1]:12.0f}{base[1]:12.0f}")
    print(f"{'decode property rows':28}{ours_decode[0]:12.0f}{'':12}{'':8}{ours_decode[1]:12.0f}")


if __name__ == "__main__":
    main()
