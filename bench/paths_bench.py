"""paths() end to end against igraph on the same random weighted directed graph: dijkstra from
a source to a target and to every node (igraph ``distances``/``get_shortest_path``), bfs from a
source (igraph ``bfs``) and max_flow between two nodes on integer capacities (igraph
``maxflow_value``). Each side runs in its own process so that its peak memory is its own; loading
is not timed. The engine's first call reads the stored graph; its later call runs on the kept
projection. Goal: at most 1.5 times igraph's time. The iteration budget bounds what one call
may do, so the sizes are chosen inside it.

    python bench/paths_bench.py [--nodes 1000000] [--edges 10000000] [--flow-nodes 100000]

igraph is installed by ``make bench``; without it only the engine side runs.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import resource
import subprocess
import sys
import time
import uuid

from bench_support import uuid7


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def graph_data(nodes: int, edges: int, seed: int = 5):
    import numpy as np

    rng = np.random.default_rng(seed)
    src = rng.integers(0, nodes, edges)
    dst = rng.integers(0, nodes, edges)
    weight = rng.integers(1, 100, edges).astype(np.float64)
    return src, dst, weight


def timed(call) -> tuple[float, object]:
    start = time.perf_counter()
    out = call()
    return (time.perf_counter() - start) * 1000.0, out


def engine_side(op: str, nodes: int, edges: int) -> dict:
    import pyarrow as pa

    import knotwright

    kw = knotwright.KnotWright()
    receipt = kw.add_nodes("N", pa.table({"i": pa.array(range(nodes))}), operation_uuid=uuid7())
    ids = receipt.column("entity_uuid")
    src, dst, weight = graph_data(nodes, edges)
    kw.add_edges("E", pa.table({"src_id": ids.take(pa.array(src)), "dst_id": ids.take(pa.array(dst)),
                                "w": pa.array(weight)}), operation_uuid=uuid7())
    source, target = uuid.UUID(bytes=ids[0].as_py()), uuid.UUID(bytes=ids[nodes - 1].as_py())
    calls = {
        "dijkstra_to_target": lambda: kw.paths(source, target, by="dijkstra", weight="w"),
        "dijkstra_to_all": lambda: kw.paths(source, by="dijkstra", weight="w"),
        "bfs": lambda: kw.paths(source, by="bfs"),
        "max_flow": lambda: kw.paths(source, target, by="max_flow", weight="w"),
    }
    ms, table = timed(calls[op])
    # The same call again: the engine keeps its projection while the files are unchanged.
    later_ms, _ = timed(calls[op])
    return {"ms": ms, "later_ms": later_ms, "rows": table.num_rows, "peak_rss_mib": peak_rss_mib()}


def igraph_side(op: str, nodes: int, edges: int) -> dict:
    import igraph

    src, dst, weight = graph_data(nodes, edges)
    graph = igraph.Graph(n=nodes, edges=list(zip(src.tolist(), dst.tolist())), directed=True)
    graph.es["w"] = weight.tolist()
    calls = {
        "dijkstra_to_target": lambda: graph.get_shortest_path(0, nodes - 1, weights="w"),
        "dijkstra_to_all": lambda: graph.distances(source=[0], weights="w"),
        "bfs": lambda: graph.bfs(0),
        "max_flow": lambda: graph.maxflow_value(0, nodes - 1, capacity="w"),
    }
    ms, _ = timed(calls[op])
    return {"ms": ms, "peak_rss_mib": peak_rss_mib()}


def run_side(side: str, op: str, nodes: int, edges: int) -> dict:
    out = subprocess.run([sys.executable, __file__, "--side", side, "--op", op, "--nodes",
                          str(nodes), "--edges", str(edges)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--flow-nodes", type=int, default=100_000)
    parser.add_argument("--side", choices=["engine", "igraph"], help=argparse.SUPPRESS)
    parser.add_argument("--op", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.side is not None:
        side = engine_side if args.side == "engine" else igraph_side
        print(json.dumps(side(args.op, args.nodes, args.edges)))
        return
    have_igraph = importlib.util.find_spec("igraph") is not None
    flow_edges = args.flow_nodes * 10
    print(f"paths over {args.nodes:,} nodes / {args.edges:,} relationships "
          f"(max_flow over {args.flow_nodes:,} / {flow_edges:,})")
    print(f"{'':<20} {'engine ms':>10} {'later ms':>9} {'MiB':>7} {'igraph ms':>10} {'MiB':>7} "
          f"{'ratio':>7} {'later':>7}")
    for op in ["dijkstra_to_target", "dijkstra_to_all", "bfs", "max_flow"]:
        nodes, edges = (args.flow_nodes, flow_edges) if op == "max_flow" else (args.nodes, args.edges)
        try:
            ours = run_side("engine", op, nodes, edges)
        except subprocess.CalledProcessError:
            print(f"{op:<20} engine side failed (see above)")
            continue
        if not have_igraph:
            print(f"{op:<20} {ours['ms']:10.1f} {ours['later_ms']:9.1f} {ours['peak_rss_mib']:7.0f}")
            continue
        peer = run_side("igraph", op, nodes, edges)
        print(f"{op:<20} {ours['ms']:10.1f} {ours['later_ms']:9.1f} {ours['peak_rss_mib']:7.0f} "
              f"{peer['ms']:10.1f} {peer['peak_rss_mib']:7.0f} {ours['ms'] / peer['ms']:7.2f} "
              f"{ours['later_ms'] / peer['ms']:7.2f}")
    if not have_igraph:
        print("igraph is not installed: only the engine side was measured")


if __name__ == "__main__":
    main()
