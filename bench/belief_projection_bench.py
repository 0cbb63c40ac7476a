"""``resolve_belief_projection`` keeping 100,000 of 1,000,000 nodes (10,000,000 relationships):
200,000 assertions each name one node, half of them "supported" (kept) and half "refuted";
beside pyarrow doing the selection on the same tables (``pc.is_in`` over the nodes and the
relationships, ``pq.write_table`` of what is kept). Goal: at most 1.2 times pyarrow. Each side
runs in its own process, so its peak memory is its own; loading and seeding are not timed (the
assertions are published through the store directly, by the benchmark binary).

    python bench/belief_projection_bench.py [--binary build-bench/belief_projection_bench]
                                            [--nodes 1000000] [--edges 10000000] [--dir /tmp]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_support import run_measured, uuid7
from bulk_bench import v7_uuids

REPO = Path(__file__).resolve().parents[1]
REPEATS = 3


def write_tables(folder: str, nodes: int, edges: int) -> None:
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(42)
    node_uuid = v7_uuids(nodes, 1)
    pq.write_table(pa.table({"node_uuid": node_uuid}), os.path.join(folder, "nodes.parquet"))
    src = node_uuid.take(pa.array(rng.integers(0, nodes, edges)))
    dst = node_uuid.take(pa.array(rng.integers(0, nodes, edges)))
    pq.write_table(pa.table({"src_id": src, "dst_id": dst}), os.path.join(folder, "edges.parquet"))
    named = min(nodes, 200_000)
    with open(os.path.join(folder, "named.bin"), "wb") as f:
        f.write(node_uuid.slice(0, named).buffers()[1].to_pybytes()[: 16 * named])


def load(folder: str, project: str) -> None:
    import pyarrow.parquet as pq

    import knotwright

    kw = knotwright.KnotWright(project)
    kw.add_nodes("Person", pq.read_table(os.path.join(folder, "nodes.parquet")),
                 operation_uuid=uuid7())
    kw.add_edges("KNOWS", pq.read_table(os.path.join(folder, "edges.parquet")),
                 operation_uuid=uuid7())


def pyarrow_side(folder: str) -> None:
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    with open(os.path.join(folder, "named.bin"), "rb") as f:
        named = f.read()
    count = len(named) // 16
    kept = pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), count // 2,
                                                [None, pa.py_buffer(named[: 16 * (count // 2)])])
    nodes = pq.read_table(os.path.join(folder, "nodes.parquet"))
    edges = pq.read_table(os.path.join(folder, "edges.parquet"))
    samples = []
    with tempfile.TemporaryDirectory(dir=folder) as out:
        for _ in range(REPEATS):
            started = time.perf_counter()
            kept_nodes = nodes.filter(pc.is_in(nodes["node_uuid"], value_set=kept))
            mask = pc.and_(pc.is_in(edges["src_id"], value_set=kept),
                           pc.is_in(edges["dst_id"], value_set=kept))
            kept_edges = edges.filter(mask)
            pq.write_table(kept_nodes, os.path.join(out, "nodes.parquet"))
            pq.write_table(kept_edges, os.path.join(out, "edges.parquet"))
            samples.append(time.perf_counter() - started)
    print(json.dumps({"ms": min(samples) * 1000, "nodes": kept_nodes.num_rows}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(REPO / "build-bench" / "belief_projection_bench"))
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child", nargs="*")
    args = parser.parse_args()
    if args.child:
        side, *rest = args.child
        if side == "tables":
            write_tables(rest[0], args.nodes, args.edges)
        elif side == "load":
            load(rest[0], rest[1])
        else:
            pyarrow_side(rest[0])
        return
    sizes = ["--nodes", str(args.nodes), "--edges", str(args.edges)]
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        project = os.path.join(folder, "project")
        os.makedirs(project)
        # In children: each side's peak starts from a small process.
        subprocess.run([sys.executable, __file__, *sizes, "--child", "tables", folder], check=True)
        subprocess.run([sys.executable, __file__, *sizes, "--child", "load", folder, project],
                       check=True)
        subprocess.run([args.binary, "--seed", project, os.path.join(folder, "named.bin")],
                       check=True)
        os.environ["KW_BELIEF_BENCH_DIR"] = project
        out, engine_rss = run_measured([args.binary, "--benchmark_format=json"], "knotwright")
        result = json.loads(out)["benchmarks"][0]
        if result.get("error_occurred"):
            raise SystemExit(result.get("error_message"))
        engine_ms = float(result["real_time"])
        out, peer_rss = run_measured([sys.executable, __file__, *sizes, "--child", "pyarrow",
                                      folder], "pyarrow")
        peer = json.loads(out.strip().splitlines()[-1])
    print(f"belief projection keeping {peer['nodes']:,} of {args.nodes:,} nodes "
          f"({args.edges:,} relationships): knotwright {engine_ms:.1f} ms (peak {engine_rss:.0f} "
          f"MiB), pyarrow is_in + write_table {peer['ms']:.1f} ms (peak {peer_rss:.0f} MiB)")
    print(f"ratio knotwright / pyarrow: {engine_ms / peer['ms']:.2f} (goal at most 1.20)")


if __name__ == "__main__":
    main()
