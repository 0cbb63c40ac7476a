"""``invoke_recorded`` of PageRank on 1 M nodes / 10 M relationships beside ``invoke_descriptor``
of the same descriptor (goal: recording adds at most 10%), with igraph's pagerank over the same
edges beside. Each side runs in its own process, so its peak memory is its own; loading the
graph is not timed.

    python bench/recorded_run_bench.py [--nodes 1000000] [--edges 10000000] [--dir /tmp]
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import sys
import tempfile
import time
import uuid

from bench_support import run_measured, uuid7

REPEATS = 3


def edges_of(nodes: int, edges: int):
    import numpy as np

    rng = np.random.default_rng(42)
    return rng.integers(0, nodes, edges, dtype=np.int64), rng.integers(0, nodes, edges,
                                                                        dtype=np.int64)


def engine_side(folder: str, nodes: int, edges: int) -> None:
    import pyarrow as pa

    import knotwright

    kw = knotwright.KnotWright(folder)
    receipt = kw.add_nodes("Person", pa.table({"n": pa.array(range(nodes), pa.int64())}),
                           operation_uuid=uuid7())
    ids = receipt.column("entity_uuid").combine_chunks()
    src, dst = edges_of(nodes, edges)
    kw.add_edges("KNOWS", pa.table({"src_id": ids.take(pa.array(src)),
                                    "dst_id": ids.take(pa.array(dst))}), operation_uuid=uuid7())
    # After the load: with provenance on, a load records a lineage row per entity.
    for capability in ("knowledge", "provenance"):
        kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id=capability,
                             capability_version=1)
    descriptor = kw.prepare_rank_invocation("Person", by="pagerank")
    kw.invoke_descriptor(descriptor)  # the projection is built once, outside the timings
    plain, recorded = [], []
    for _ in range(REPEATS):
        started = time.perf_counter()
        kw.invoke_descriptor(descriptor)
        plain.append(time.perf_counter() - started)
        started = time.perf_counter()
        kw.invoke_recorded(operation_uuid=str(uuid7()), run_uuid=str(uuid7()),
                           descriptor=descriptor)
        recorded.append(time.perf_counter() - started)
    print(json.dumps({"plain_ms": min(plain) * 1000, "recorded_ms": min(recorded) * 1000}))


def igraph_side(nodes: int, edges: int) -> None:
    import numpy as np
    import igraph

    src, dst = edges_of(nodes, edges)
    graph = igraph.Graph(n=nodes, edges=np.stack([src, dst], axis=1), directed=True)
    samples = []
    for _ in range(REPEATS):
        started = time.perf_counter()
        graph.pagerank(damping=0.85)
        samples.append(time.perf_counter() - started)
    print(json.dumps({"ms": min(samples) * 1000}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child", nargs="*")
    args = parser.parse_args()
    if args.child:
        side, *rest = args.child
        if side == "engine":
            engine_side(rest[0], args.nodes, args.edges)
        else:
            igraph_side(args.nodes, args.edges)
        return
    sizes = ["--nodes", str(args.nodes), "--edges", str(args.edges)]
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        out, engine_rss = run_measured([sys.executable, __file__, *sizes, "--child", "engine",
                                        folder], "knotwright")
    ours = json.loads(out.strip().splitlines()[-1])
    print(f"pagerank over {args.nodes:,} nodes and {args.edges:,} relationships: "
          f"invoke_descriptor {ours['plain_ms']:.1f} ms, invoke_recorded "
          f"{ours['recorded_ms']:.1f} ms (peak {engine_rss:.0f} MiB, the load included)")
    print(f"recording adds {100 * (ours['recorded_ms'] / ours['plain_ms'] - 1):.1f}% "
          f"(goal at most 10%)")
    if importlib.util.find_spec("igraph") is None:
        print("igraph is not installed")
        return
    out, peer_rss = run_measured([sys.executable, __file__, *sizes, "--child", "igraph"], "igraph")
    peer = json.loads(out.strip().splitlines()[-1])
    print(f"igraph pagerank: {peer['ms']:.1f} ms (peak {peer_rss:.0f} MiB); ratio "
          f"invoke_recorded / igraph {ours['recorded_ms'] / peer['ms']:.2f}")


if __name__ == "__main__":
    main()
