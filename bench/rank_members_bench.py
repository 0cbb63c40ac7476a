"""rank(label, by=NAME) end to end against igraph (and NetworKit for PageRank, on one thread and
on every core the process may use), each side in its own process so that its peak memory is its
own. Peers that are not installed are skipped.

    python bench/rank_members_bench.py [--binary PATH]

Runs, on random graphs written by the degree bench's generator:
  pagerank     1,000,000 nodes / 10,000,000 relationships  vs igraph pagerank(), NetworKit PageRank
  k_core         100,000 nodes /  1,000,000 relationships  vs igraph coreness()
  betweenness        600 nodes /      3,000 relationships  vs igraph betweenness()
  closeness          600 nodes /      3,000 relationships  vs igraph closeness()

The engine side is the Google Benchmark binary ``rank_members_bench`` (built with
``-DKW_BUILD_BENCH=ON``). Goal: at most 1.5 times igraph's time.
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

sys.path.insert(0, str(Path(__file__).resolve().parent))
from algo_rank_degree_bench import write_workspace  # noqa: E402
from bench_support import run_measured  # noqa: E402

RUNS = [
    ("pagerank", 1_000_000, 10_000_000),
    ("k_core", 100_000, 1_000_000),
    ("betweenness", 600, 3_000),
    ("closeness", 600, 3_000),
]


def peer_side(root: Path, nodes: int, by: str, peer: str) -> None:
    import numpy as np
    import pyarrow.parquet as pq

    start = time.perf_counter()
    table = pq.read_table(root / "topology" / "edges" / "_exploratory.parquet",
                          columns=["src_id", "dst_id"])
    pairs = np.stack([table.column("src_id").to_numpy() - 1,
                      table.column("dst_id").to_numpy() - 1], axis=1)
    if peer.startswith("networkit"):
        import os

        import networkit

        # The engine's verbs use every core they may run on; the one-thread figure is kept too.
        networkit.setNumberOfThreads(1 if peer == "networkit" else len(os.sched_getaffinity(0)))
        graph = networkit.Graph(nodes, directed=True)
        graph.addEdges((pairs[:, 0].astype(np.uint64), pairs[:, 1].astype(np.uint64)))
        algo = networkit.centrality.PageRank(graph, damp=0.85, tol=1e-10)
        algo.run()
        result = algo.scores()
    else:
        import igraph

        graph = igraph.Graph(n=nodes, edges=pairs, directed=True)
        if by == "pagerank":
            result = graph.pagerank(damping=0.85)
        elif by == "k_core":
            result = graph.coreness(mode="all")
        elif by == "betweenness":
            result = graph.betweenness(directed=True)
        else:
            result = graph.closeness(mode="out")
    elapsed = (time.perf_counter() - start) * 1000
    assert len(result) == nodes
    print(json.dumps({"ms": elapsed}))


def engine(binary: Path, root: Path, by: str) -> tuple[float, float]:
    out, rss = run_measured([str(binary), f"--workspace={root}", f"--by={by}",
                             "--benchmark_format=json"], "engine")
    result = json.loads(out)["benchmarks"][0]
    if result.get("error_occurred"):
        raise SystemExit(f"engine: {result.get('error_message')}")
    return float(result["real_time"]), rss


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", type=Path, default=None)
    parser.add_argument("--only", default=None, help="run one member of the list")
    parser.add_argument("--peer-side", nargs=4, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--write-workspace", nargs=3, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write_workspace is not None:
        root, nodes, edges = args.write_workspace
        write_workspace(Path(root), int(nodes), int(edges))
        return
    if args.peer_side is not None:
        root, nodes, by, peer = args.peer_side
        peer_side(Path(root), int(nodes), by, peer)
        return
    repo = Path(__file__).resolve().parents[1]
    binary = args.binary
    if binary is None:
        candidates = [repo / d / "rank_members_bench" for d in ("build-bench", "build")]
        binary = next((c for c in candidates if c.exists()), None)
        if binary is None:
            raise SystemExit("rank_members_bench not built: configure with -DKW_BUILD_BENCH=ON")
    for by, nodes, edges in RUNS:
        if args.only and by != args.only:
            continue
        with tempfile.TemporaryDirectory(prefix="kw_rank_bench_") as tmp:
            root = Path(tmp)
            # In a child: a child's peak memory starts from its parent's, so the driver stays
            # small and each side's peak (from its own process) is its own.
            subprocess.run([sys.executable, __file__, "--write-workspace", str(root), str(nodes),
                            str(edges)], check=True)
            ours_ms, ours_rss = engine(binary, root, by)
            print(f"rank {by} over {nodes:,} nodes and {edges:,} relationships")
            print(f"  engine (projection, run, result table): {ours_ms:9.1f} ms  "
                  f"peak {ours_rss:7.1f} MiB")
            peers = ["igraph"] + (["networkit", "networkit_all"] if by == "pagerank" else [])
            for peer in peers:
                if importlib.util.find_spec(peer.removesuffix("_all")) is None:
                    print(f"  {peer} is not installed")
                    continue
                out, rss = run_measured(
                    [sys.executable, __file__, "--peer-side", str(root), str(nodes), by, peer],
                    f"{peer} side")
                measured = json.loads(out)
                print(f"  pyarrow read + {peer}: {measured['ms']:9.1f} ms  peak {rss:7.1f} MiB  "
                      f"ratio {ours_ms / measured['ms']:.2f} (goal at most 1.5)")


if __name__ == "__main__":
    main()
