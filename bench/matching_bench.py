"""max_weight_matching through analyze() against networkx ``max_weight_matching`` on the same
random graph (N nodes, M relationships, integer weights 1..100 so networkx is exact too).
Each side runs in its own process; loading is not timed. Goal: at most 1.0 times networkx,
inside the iteration limit. Needs the analyze verb; without it the engine side fails.

    python bench/matching_bench.py [--nodes 400] [--edges 2000]
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import time

from bench_support import side_failed, uuid7


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def random_graph(nodes: int, edges: int, seed: int = 5):
    import random

    rng = random.Random(seed)
    out = []
    while len(out) < edges:
        a, b = rng.randrange(nodes), rng.randrange(nodes)
        if a != b:
            out.append((a, b, float(rng.randint(1, 100))))
    return out


def engine_side(nodes: int, edges: int) -> dict:
    import pyarrow as pa

    import knotwright

    kw = knotwright.KnotWright()
    receipt = kw.add_nodes("V", pa.table({"i": list(range(nodes))}), operation_uuid=uuid7())
    ids = receipt.column("entity_uuid").to_pylist()
    graph = random_graph(nodes, edges)
    kw.add_edges("E", pa.table({"src_id": [ids[a] for a, _, _ in graph],
                                "dst_id": [ids[b] for _, b, _ in graph],
                                "w": [w for _, _, w in graph]}), operation_uuid=uuid7())
    start = time.perf_counter()
    table = kw.analyze(by="max_weight_matching", directed=False, weight="w")
    ms = (time.perf_counter() - start) * 1000
    return {"ms": ms, "total": sum(table.column("weight").to_pylist()),
            "peak_rss_mib": peak_rss_mib()}


def networkx_side(nodes: int, edges: int) -> dict:
    import networkx as nx

    g = nx.MultiGraph()
    g.add_nodes_from(range(nodes))
    simple = nx.Graph()
    for a, b, w in random_graph(nodes, edges):
        if not simple.has_edge(a, b) or simple[a][b]["weight"] < w:
            simple.add_edge(a, b, weight=w)
    start = time.perf_counter()
    matching = nx.max_weight_matching(simple)
    ms = (time.perf_counter() - start) * 1000
    return {"ms": ms, "total": sum(simple[a][b]["weight"] for a, b in matching),
            "peak_rss_mib": peak_rss_mib()}


SIDES = {"engine": engine_side, "networkx": networkx_side}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=400)
    parser.add_argument("--edges", type=int, default=2_000)
    parser.add_argument("--side", choices=sorted(SIDES))
    options = parser.parse_args()
    if options.side:
        print(json.dumps(SIDES[options.side](options.nodes, options.edges)))
        return
    results = {}
    for name in ("engine", "networkx"):
        proc = subprocess.run([sys.executable, __file__, "--side", name,
                               "--nodes", str(options.nodes), "--edges", str(options.edges)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            side_failed(name, proc.returncode, proc.stderr)
            continue
        results[name] = json.loads(proc.stdout)
        r = results[name]
        print(f"{name}: {r['ms']:.1f} ms, total weight {r['total']}, "
              f"peak RSS {r['peak_rss_mib']:.0f} MiB")
    if len(results) == 2:
        print(f"ratio {results['engine']['ms'] / results['networkx']['ms']:.2f}x")


if __name__ == "__main__":
    main()
