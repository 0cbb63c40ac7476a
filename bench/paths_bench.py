"""paths() end to end against igraph and NetworKit on the same random weighted graph: dijkstra
from a source to a target and to every node (igraph ``get_shortest_path``/``distances``,
NetworKit ``Dijkstra`` on one thread), bfs from a source (igraph ``bfs``), max_flow between two
nodes on integer capacities (igraph ``maxflow_value``), min_cut (igraph ``mincut_value``) and
gomory_hu_tree on an undirected graph (igraph ``gomory_hu_tree``). Each side runs in its own
process so that its peak memory is its own; loading is not timed. The engine's first call reads
the stored graph; its later call runs on the kept projection. Goal: at most 1.5 times igraph's
time. The iteration budget bounds what one call may do, so the sizes are chosen inside it:
min_cut runs one maximum flow per node placement and gomory_hu_tree one minimum cut per node,
so both are measured on small graphs.

    python bench/paths_bench.py [--nodes 1000000] [--edges 10000000] [--flow-nodes 100000]
                                [--cut-nodes 200] [--tree-nodes 20] [--ops bfs,max_flow]
                                [--rounds 1]

With ``--rounds N`` the engine and its peers run alternately N times (the machine may be shared)
and each figure is the range over the rounds.

igraph and NetworKit are installed by ``make bench``; a missing peer is left out.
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
import warnings

from bench_support import side_failed, uuid7

OPS = ["dijkstra_to_target", "dijkstra_to_all", "bfs", "max_flow", "min_cut", "gomory_hu_tree"]
# The peers that answer each op; the first is the one the ratio is taken against.
PEERS = {
    "dijkstra_to_target": ["igraph", "networkit"],
    "dijkstra_to_all": ["igraph", "networkit"],
    "bfs": ["igraph"],
    "max_flow": ["igraph"],
    "min_cut": ["igraph"],
    "gomory_hu_tree": ["igraph"],
}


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
        "min_cut": lambda: kw.paths(source, target, by="min_cut", weight="w"),
        "gomory_hu_tree": lambda: kw.paths(by="gomory_hu_tree", directed=False, weight="w"),
    }
    ms, table = timed(calls[op])
    # The same call again: the engine keeps its projection while the files are unchanged.
    later_ms, _ = timed(calls[op])
    return {"ms": ms, "later_ms": later_ms, "rows": table.num_rows, "peak_rss_mib": peak_rss_mib()}


def igraph_side(op: str, nodes: int, edges: int) -> dict:
    import igraph

    warnings.simplefilter("ignore")

    src, dst, weight = graph_data(nodes, edges)
    graph = igraph.Graph(n=nodes, edges=list(zip(src.tolist(), dst.tolist())),
                         directed=op != "gomory_hu_tree")
    graph.es["w"] = weight.tolist()
    calls = {
        "dijkstra_to_target": lambda: graph.get_shortest_path(0, nodes - 1, weights="w"),
        "dijkstra_to_all": lambda: graph.get_shortest_paths(0, weights="w"),
        "bfs": lambda: graph.bfs(0),
        "max_flow": lambda: graph.maxflow_value(0, nodes - 1, capacity="w"),
        "min_cut": lambda: graph.mincut(0, nodes - 1, capacity="w"),
        "gomory_hu_tree": lambda: graph.gomory_hu_tree(capacity="w"),
    }
    ms, _ = timed(calls[op])
    return {"ms": ms, "peak_rss_mib": peak_rss_mib()}


def networkit_side(op: str, nodes: int, edges: int) -> dict:
    import networkit

    networkit.setNumberOfThreads(1)
    src, dst, weight = graph_data(nodes, edges)
    graph = networkit.Graph(nodes, weighted=True, directed=True)
    graph.addEdges((weight, (src, dst)))

    def run():
        target = nodes - 1 if op == "dijkstra_to_target" else networkit.none
        search = networkit.distance.Dijkstra(graph, 0, storePaths=True,
                                             storeNodesSortedByDistance=False, target=target)
        search.run()
        return search.getPath(nodes - 1) if op == "dijkstra_to_target" else search.getDistances()

    ms, _ = timed(run)
    return {"ms": ms, "peak_rss_mib": peak_rss_mib()}


def single_round(parser, ops: str, sizes: dict, present: set) -> None:
    print(f"{'':<20} {'size':>16} {'engine ms':>10} {'later ms':>9} {'MiB':>7} {'peer':>10} "
          f"{'peer ms':>9} {'MiB':>7} {'ratio':>7} {'later':>7}")
    for op in [o for o in ops.split(",") if o]:
        if op not in PEERS:
            parser.error(f"unknown op {op!r}")
        nodes, edges = sizes[op]
        size = f"{nodes:,}/{edges:,}"
        ours = run_side("engine", op, nodes, edges)
        if ours is None:
            print(f"{op:<20} {size:>16} engine side failed (see above)")
            continue
        head = (f"{op:<20} {size:>16} {ours['ms']:10.1f} {ours['later_ms']:9.1f} "
                f"{ours['peak_rss_mib']:7.0f}")
        peers = [p for p in PEERS[op] if p in present]
        if not peers:
            print(head)
        for peer_name in peers:
            peer = run_side(peer_name, op, nodes, edges)
            if peer is None:
                print(f"{head} {peer_name:>10} failed")
            else:
                print(f"{head} {peer_name:>10} {peer['ms']:9.1f} {peer['peak_rss_mib']:7.0f} "
                      f"{ours['ms'] / peer['ms']:7.2f} {ours['later_ms'] / peer['ms']:7.2f}")
            head = " " * len(head)


def ranged(values: list[float], digits: int = 1) -> str:
    low, high = min(values), max(values)
    return f"{low:.{digits}f}" if low == high else f"{low:.{digits}f}-{high:.{digits}f}"


def alternate(ops: str, sizes: dict, present: set, rounds: int) -> None:
    print(f"{rounds} rounds, engine and peers alternating; ranges over the rounds")
    for op in [o for o in ops.split(",") if o]:
        if op not in PEERS:
            raise SystemExit(f"unknown op {op!r}")
        nodes, edges = sizes[op]
        peers = [p for p in PEERS[op] if p in present]
        runs: dict[str, list[dict]] = {side: [] for side in ["engine", *peers]}
        # Per round, ours over the first peer's: a round's two figures share the machine's load.
        ratios: list[float] = []
        for _ in range(rounds):
            this_round = {}
            for side in runs:
                out = run_side(side, op, nodes, edges)
                if out is not None:
                    runs[side].append(out)
                    this_round[side] = out
            if "engine" in this_round and peers and peers[0] in this_round:
                ratios.append(this_round["engine"]["ms"] / this_round[peers[0]]["ms"])
        ours = runs.pop("engine")
        if not ours:
            print(f"{op:<20} engine side failed")
            continue
        line = (f"{op:<20} {nodes:,}/{edges:,}: engine {ranged([r['ms'] for r in ours])} ms, later "
                f"{ranged([r['later_ms'] for r in ours])} ms, peak "
                f"{ranged([r['peak_rss_mib'] for r in ours], 0)} MiB")
        for peer_name, theirs in runs.items():
            if theirs:
                line += (f"; {peer_name} {ranged([r['ms'] for r in theirs])} ms, peak "
                         f"{ranged([r['peak_rss_mib'] for r in theirs], 0)} MiB")
        if ratios:
            line += f"; first-call ratio per round {ranged(ratios, 2)}"
        print(line)


SIDES = {"engine": engine_side, "igraph": igraph_side, "networkit": networkit_side}
PEER_MODULES = {"igraph": "igraph", "networkit": "networkit"}


def run_side(side: str, op: str, nodes: int, edges: int) -> dict | None:
    out = subprocess.run([sys.executable, __file__, "--side", side, "--op", op, "--nodes",
                          str(nodes), "--edges", str(edges)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        side_failed(side, out.returncode, out.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--flow-nodes", type=int, default=100_000)
    parser.add_argument("--cut-nodes", type=int, default=200)
    parser.add_argument("--tree-nodes", type=int, default=20)
    parser.add_argument("--ops", default=",".join(OPS), help="comma-separated subset of " +
                        ", ".join(OPS))
    parser.add_argument("--rounds", type=int, default=1,
                        help="alternate the engine and its peers this many times")
    parser.add_argument("--side", choices=sorted(SIDES), help=argparse.SUPPRESS)
    parser.add_argument("--op", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.side is not None:
        print(json.dumps(SIDES[args.side](args.op, args.nodes, args.edges)))
        return
    sizes = {op: (args.nodes, args.edges) for op in OPS} | {
        "max_flow": (args.flow_nodes, args.flow_nodes * 10),
        "min_cut": (args.cut_nodes, args.cut_nodes * 4),
        "gomory_hu_tree": (args.tree_nodes, args.tree_nodes * 3),
    }
    present = {p for p, module in PEER_MODULES.items() if importlib.util.find_spec(module)}
    print(f"paths over {args.nodes:,} nodes / {args.edges:,} relationships; max_flow, min_cut and "
          f"gomory_hu_tree at the sizes shown")
    if args.rounds > 1:
        alternate(args.ops, sizes, present, args.rounds)
    else:
        single_round(parser, args.ops, sizes, present)
    missing = sorted(set(PEER_MODULES) - present)
    if missing:
        print("not installed, left out: " + ", ".join(missing))


if __name__ == "__main__":
    main()
