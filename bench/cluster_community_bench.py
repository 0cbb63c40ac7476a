"""cluster(label, by=...) against igraph on the same planted-partition graph: time of the
algorithm call (the engine's projection, run and result table; igraph's community call on a
built graph), modularity of both answers and peak RSS. Each side runs in its own process so that
its peak memory is its own. Loading the graph is not timed.

    python bench/cluster_community_bench.py [--algorithm louvain] [--nodes 100000]
        [--edges 1000000] [--groups 100] [--one-thread] [--rounds 1]

``--one-thread`` pins both sides to one of the cores the bench may use (igraph's community
calls run on one thread anyway; the engine would use every core of its affinity).

Algorithms and their igraph peers: louvain (community_multilevel), leiden
(community_leiden, modularity objective), components (connected_components), label_propagation
(community_label_propagation: both draw their order from a seed of their own, so the partitions
and modularities differ), walktrap
(community_walktrap), fastgreedy (community_fastgreedy), infomap (community_infomap with one
trial: ours is a single deterministic search, so the partitions differ). Goal: at most 1.0 times
igraph's time. walktrap and fastgreedy stay within the iteration budget only on small graphs (a
few hundred nodes and edges). The first call of each side is timed, then the fastest of
`--repeats` further calls on the same graph (ours reuse the kept projection). Our first call
builds the projection from the stored graph, so igraph's graph build is shown beside its first
call as the like-for-like figure.

A first call in a new process varies from one process to the next by more than the sides differ
on a small graph, so ``--rounds N`` runs N new processes of each side, taking turns at going
first, and prints the median of each figure with the number of rounds whose first call took
longer than igraph's.
"""

from __future__ import annotations

import argparse
import json
import resource
import statistics
import subprocess
import sys
import time

from bench_support import one_core, usable_cores, uuid7

PEERS = {
    "louvain": lambda g: g.community_multilevel().membership,
    "leiden": lambda g: g.community_leiden(objective_function="modularity").membership,
    "components": lambda g: g.connected_components().membership,
    "label_propagation": lambda g: g.community_label_propagation().membership,
    "walktrap": lambda g: g.community_walktrap().as_clustering().membership,
    "fastgreedy": lambda g: g.community_fastgreedy().as_clustering().membership,
    "infomap": lambda g: g.community_infomap(trials=1).membership,
}


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def planted_edges(nodes: int, edges: int, groups: int):
    """Nine in ten edges inside a node's group (node % groups), the rest anywhere."""
    import numpy as np

    rng = np.random.default_rng(42)
    src = rng.integers(0, nodes, edges)
    inside = rng.random(edges) < 0.9
    other = rng.integers(0, nodes // groups, edges) * groups + src % groups
    anywhere = rng.integers(0, nodes, edges)
    dst = np.where(inside, other, anywhere) % nodes
    return src, dst


def modularity(nodes: int, src, dst, membership) -> float:
    import igraph

    graph = igraph.Graph(n=nodes, edges=list(zip(src.tolist(), dst.tolist())))
    return graph.modularity(membership)


def engine_side(args) -> None:
    import pyarrow as pa

    import knotwright

    src, dst = planted_edges(args.nodes, args.edges, args.groups)
    kw = knotwright.KnotWright()
    receipt = kw.add_nodes("Node", pa.table({"n": pa.array(range(args.nodes), pa.int64())}),
                           operation_uuid=uuid7())
    ids = receipt.column("entity_uuid").to_pylist()
    kw.add_edges("LINK", pa.table({"s": [ids[i] for i in src], "t": [ids[i] for i in dst]}),
                 operation_uuid=uuid7(), src="s", dst="t")
    calls = []
    for _ in range(1 + args.repeats):
        start = time.perf_counter()
        table = kw.cluster("Node", by=args.algorithm)
        calls.append((time.perf_counter() - start) * 1000)
    rss = peak_rss_mib()
    by_node = dict(zip(table.column("n").to_pylist(), table.column("community_id").to_pylist()))
    membership = [by_node[i] for i in range(args.nodes)]
    print(json.dumps({"ms": calls[0], "repeat_ms": min(calls[1:], default=calls[0]),
                      "peak_rss_mib": rss,
                      "modularity": modularity(args.nodes, src, dst, membership)}))


def igraph_side(args) -> None:
    import igraph

    src, dst = planted_edges(args.nodes, args.edges, args.groups)
    pairs = list(zip(src.tolist(), dst.tolist()))
    # Our first call builds its projection from the stored graph; igraph's like of that is the
    # graph built from the edge list.
    start = time.perf_counter()
    graph = igraph.Graph(n=args.nodes, edges=pairs)
    graph.simplify()
    build_ms = (time.perf_counter() - start) * 1000
    calls = []
    for _ in range(1 + args.repeats):
        start = time.perf_counter()
        membership = PEERS[args.algorithm](graph)
        calls.append((time.perf_counter() - start) * 1000)
    print(json.dumps({"ms": calls[0], "repeat_ms": min(calls[1:], default=calls[0]),
                      "build_ms": build_ms, "peak_rss_mib": peak_rss_mib(),
                      "modularity": modularity(args.nodes, src, dst, membership)}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--algorithm", choices=sorted(PEERS), default="louvain")
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--groups", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--side", choices=["engine", "igraph"], default=None,
                        help=argparse.SUPPRESS)
    parser.add_argument("--one-thread", action="store_true",
                        help="pin both sides to one core")
    parser.add_argument("--rounds", type=int, default=1,
                        help="new processes of each side; medians are printed")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.one_thread and args.side:
        one_core()
    if args.side == "engine":
        engine_side(args)
        return
    if args.side == "igraph":
        igraph_side(args)
        return
    common = ["--algorithm", args.algorithm, "--nodes", str(args.nodes), "--edges",
              str(args.edges), "--groups", str(args.groups), "--repeats", str(args.repeats)]
    if args.one_thread:
        common.append("--one-thread")
    run = lambda side: json.loads(subprocess.run(
        [sys.executable, __file__, *common, "--side", side], check=True,
        stdout=subprocess.PIPE, text=True).stdout)
    rounds = []
    for round_index in range(args.rounds):
        # Turns at going first, so a drift of the machine's speed falls on both sides alike.
        if round_index % 2 == 0:
            ours = run("engine")
            peer = run("igraph")
        else:
            peer = run("igraph")
            ours = run("engine")
        rounds.append((ours, peer))
    median = lambda side, key: statistics.median(r[side][key] for r in rounds)
    ours = {key: median(0, key) for key in rounds[0][0]}
    peer = {key: median(1, key) for key in rounds[0][1]}
    threads = "one thread" if args.one_thread else f"{usable_cores()} cores"
    print(f"cluster by={args.algorithm} over {args.nodes:,} nodes and {args.edges:,} edges, "
          f"{threads}" + (f", medians of {args.rounds} rounds" if args.rounds > 1 else ""))
    for name, side in (("engine", ours), ("igraph", peer)):
        print(f"{name}: first {side['ms']:9.2f} ms  repeat {side['repeat_ms']:9.2f} ms  "
              f"peak {side['peak_rss_mib']:7.1f} MiB  modularity {side['modularity']:.4f}")
    print(f"ratio engine / igraph: first {ours['ms'] / peer['ms']:.2f}, repeat "
          f"{ours['repeat_ms'] / peer['repeat_ms']:.2f} (goal at most 1.0)")
    if args.rounds > 1:
        slower = sum(o["ms"] > p["ms"] for o, p in rounds)
        print(f"rounds whose first call took longer than igraph's: {slower} of {args.rounds}")
    with_build = peer["build_ms"] + peer["ms"]
    print(f"igraph graph build {peer['build_ms']:.2f} ms; engine first / (igraph build + first): "
          f"{ours['ms'] / with_build:.2f}")

if __name__ == "__main__":
    main()
