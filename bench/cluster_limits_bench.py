"""The largest generated graph each graph member of cluster() finishes on within the per-call
iteration budget: planted-partition graphs (ten relationships per node, nine in ten inside a
node's group) on a ladder of sizes, one child process per call, stopping a member at its first
refusal or time-out. The README's Limits section quotes these figures.

    python bench/cluster_limits_bench.py [--members louvain,leiden] [--max-nodes 1000000]
                                         [--timeout 600]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time

from bench_support import uuid7
from cluster_community_bench import planted_edges

MEMBERS = [
    "louvain", "leiden", "label_propagation", "speaker_listener", "girvan_newman",
    "modularity_optimization", "fastgreedy", "infomap", "leading_eigenvector", "walktrap",
    "spinglass", "approximate_max_k_cut", "components", "strongly_connected", "biconnected",
    "k_core_decomposition",
]
LADDER = [100, 300, 1_000, 3_000, 10_000, 30_000, 100_000, 300_000, 1_000_000]
EDGES_PER_NODE = 10


def child(member: str, nodes: int) -> None:
    import pyarrow as pa

    import knotwright

    edges = nodes * EDGES_PER_NODE
    src, dst = planted_edges(nodes, edges, max(2, min(100, nodes // 10)))
    kw = knotwright.KnotWright()
    receipt = kw.add_nodes("Node", pa.table({"n": pa.array(range(nodes), pa.int64())}),
                           operation_uuid=uuid7())
    ids = receipt.column("entity_uuid")
    kw.add_edges("LINK", pa.table({"s": ids.take(pa.array(src)), "t": ids.take(pa.array(dst))}),
                 operation_uuid=uuid7(), src="s", dst="t")
    start = time.perf_counter()
    try:
        kw.cluster("Node", by=member)
    except Exception as error:  # the refusal is the measurement
        print(json.dumps({"ok": False, "error": str(error).splitlines()[0][:120]}))
        return
    print(json.dumps({"ok": True, "ms": (time.perf_counter() - start) * 1000}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--members", default=",".join(MEMBERS))
    parser.add_argument("--max-nodes", type=int, default=1_000_000)
    parser.add_argument("--timeout", type=float, default=600.0)
    parser.add_argument("--child", nargs=2, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return
    for member in args.members.split(","):
        largest = None
        stopped = None
        for nodes in (n for n in LADDER if n <= args.max_nodes):
            try:
                run = subprocess.run([sys.executable, __file__, "--child", member, str(nodes)],
                                     capture_output=True, text=True, timeout=args.timeout)
                result = json.loads(run.stdout.strip().splitlines()[-1])
            except subprocess.TimeoutExpired:
                result = {"ok": False, "error": f"over {args.timeout:.0f} s"}
            except (IndexError, json.JSONDecodeError):
                result = {"ok": False, "error": "child failed: " + run.stderr[-200:]}
            if not result["ok"]:
                stopped = f"refused at {nodes:,} nodes: {result['error']}"
                break
            largest = (nodes, result["ms"])
        reach = (f"largest {largest[0]:>9,} nodes / {largest[0] * EDGES_PER_NODE:>10,} "
                 f"relationships ({largest[1]:,.0f} ms)" if largest else "none of the sizes")
        print(f"{member:<24} {reach}; {stopped or 'finishes at every size tried'}", flush=True)


if __name__ == "__main__":
    main()
