"""analyze(by=...) end to end on a random graph (200,000 nodes and 1,000,000 relationships by
default) against igraph on a built ``igraph.Graph`` (its build time reported beside) and,
for is_planar, networkx. Each side runs in its own process so that its peak memory is its own.

    python bench/analyze_members_bench.py [--nodes 200000] [--edges 1000000] [--members a,b]
                                          [--repeat 2]

Each member runs `--repeat` times on our side: the first call pays for the shared projection,
the later ones reuse it (the best later call is reported). Goal: each member at most 1.5 times
igraph's time, first and later calls.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import time

from bench_support import uuid7

UNDIRECTED = ["triangle_count", "transitivity", "articulation_points", "bridges",
              "node_coloring", "modularity", "minimum_spanning_tree", "is_planar"]
DIRECTED = ["topological_sort", "triad_census"]


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def edge_list(nodes: int, edges: int):
    import numpy as np

    rng = np.random.default_rng(7)
    src = rng.integers(0, nodes, edges)
    dst = rng.integers(0, nodes, edges)
    keep = src != dst
    # Oriented from the smaller to the larger index, so the directed graph is acyclic.
    lo = np.minimum(src[keep], dst[keep])
    hi = np.maximum(src[keep], dst[keep])
    return lo, hi


def edge_weights(count: int):
    import numpy as np

    # Few distinct values, so the spanning tree's tie-breaks are exercised.
    return (np.arange(count) % 97).astype(float)


def engine_side(nodes: int, edges: int, members: list[str], repeat: int) -> None:
    import pyarrow as pa

    import knotwright

    lo, hi = edge_list(nodes, edges)
    kw = knotwright.KnotWright()
    receipt = kw.add_nodes("N", pa.table({"part": [i % 8 for i in range(nodes)]}),
                           operation_uuid=uuid7())
    ids = receipt.column("entity_uuid").to_numpy(zero_copy_only=False)
    kw.add_edges("R", pa.table({"src": ids[lo], "dst": ids[hi], "km": edge_weights(len(lo))}),
                 operation_uuid=uuid7(), src="src", dst="dst")
    times = {}
    later = {}
    for member in members:
        kwargs = {"directed": member in DIRECTED}
        if member == "modularity":
            kwargs["partition_property"] = "part"
        if member == "minimum_spanning_tree":
            kwargs["weight"] = "km"
        runs = []
        try:
            for _ in range(max(1, repeat)):
                start = time.perf_counter()
                kw.analyze("N", by=member, **kwargs)
                runs.append((time.perf_counter() - start) * 1000)
            times[member] = runs[0]
            later[member] = min(runs[1:]) if len(runs) > 1 else None
        except Exception as error:  # a limit reached is reported, not hidden
            times[member] = str(error)
    print(json.dumps({"times": times, "later": later, "peak_rss_mib": peak_rss_mib()}))


def peer_side(nodes: int, edges: int, members: list[str]) -> None:
    import igraph

    lo, hi = edge_list(nodes, edges)
    pairs = list(zip(lo.tolist(), hi.tolist()))
    start = time.perf_counter()
    undirected = igraph.Graph(n=nodes, edges=pairs, directed=False)
    directed = igraph.Graph(n=nodes, edges=pairs, directed=True)
    build_ms = (time.perf_counter() - start) * 1000
    simple = undirected.copy().simplify()
    weights = edge_weights(len(lo)).tolist()
    runs = {
        "triangle_count": lambda: len(simple.list_triangles()),
        "transitivity": lambda: simple.transitivity_undirected(),
        "articulation_points": lambda: undirected.articulation_points(),
        "bridges": lambda: undirected.bridges(),
        "node_coloring": lambda: simple.vertex_coloring_greedy(),
        "modularity": lambda: undirected.modularity([i % 8 for i in range(nodes)]),
        "minimum_spanning_tree": lambda: undirected.spanning_tree(weights=weights),
        "topological_sort": lambda: directed.topological_sorting(),
        "triad_census": lambda: directed.triad_census(),
    }
    times = {}
    for member in members:
        start = time.perf_counter()
        if member == "is_planar":
            import networkx as nx

            graph = nx.Graph(pairs)
            start = time.perf_counter()
            nx.check_planarity(graph)
        else:
            runs[member]()
        times[member] = (time.perf_counter() - start) * 1000
    print(json.dumps({"times": times, "build_ms": build_ms, "peak_rss_mib": peak_rss_mib()}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--members", default=",".join(UNDIRECTED + DIRECTED))
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--side", choices=["engine", "peer"], default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    members = args.members.split(",")
    if args.side == "engine":
        engine_side(args.nodes, args.edges, members, args.repeat)
        return
    if args.side == "peer":
        peer_side(args.nodes, args.edges, members)
        return
    common = [sys.executable, __file__, "--nodes", str(args.nodes), "--edges", str(args.edges),
              "--members", args.members, "--repeat", str(args.repeat)]
    ours = json.loads(subprocess.run(common + ["--side", "engine"], check=True,
                                     stdout=subprocess.PIPE, text=True).stdout)
    peer = json.loads(subprocess.run(common + ["--side", "peer"], check=True,
                                     stdout=subprocess.PIPE, text=True).stdout)
    print(f"analyze over {args.nodes:,} nodes and {args.edges:,} relationships")
    print(f"igraph.Graph build (both directions): {peer['build_ms']:.1f} ms")
    failed = []
    for member in members:
        mine = ours["times"][member]
        theirs = peer["times"][member]
        if isinstance(mine, str):
            print(f"{member:22s} engine failed: {mine}")
            failed.append(member)
            continue
        line = f"{member:22s} engine {mine:9.1f} ms   peer {theirs:9.1f} ms   ratio {mine / theirs:6.2f}"
        again = ours["later"].get(member)
        if again is not None:
            line += f"   later {again:9.1f} ms   ratio {again / theirs:6.2f}"
        print(line)
    print(f"peak RSS: engine {ours['peak_rss_mib']:.1f} MiB, peer {peer['peak_rss_mib']:.1f} MiB")
    if failed:
        raise SystemExit(f"the engine failed {', '.join(failed)}")


if __name__ == "__main__":
    main()
