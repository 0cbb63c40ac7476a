"""Cypher reads that expand relationships, against Kuzu and LadybugDB on the same graph: people
with an `id` and KNOWS relationships between random pairs. Each side loads and queries in its
own process; the load is not timed, each query runs a few times and the best run is reported.

    python bench/graph_read_bench.py [--nodes 100000] [--edges 1000000] [--runs 5]

Kuzu and LadybugDB are installed by ``make bench``; a peer that is missing is skipped.
"""

from __future__ import annotations

import argparse
import json
import random
import resource
import time

from bench_support import load_peer_graph, run_side, uuid7

QUERIES = {
    "filtered_expand": "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id < 100 RETURN count(*) AS c",
    "two_hops_from_one": "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
                         "WHERE a.id = 7 RETURN count(*) AS c",
    "full_expand": "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(*) AS c",
}


def pairs(nodes: int, edges: int) -> tuple[list[int], list[int]]:
    rng = random.Random(11)
    return ([rng.randrange(nodes) for _ in range(edges)], [rng.randrange(nodes) for _ in range(edges)])


def best_ms(call, runs: int) -> float:
    best = float("inf")
    for _ in range(runs):
        started = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - started)
    return best * 1000


def engine_side(nodes: int, edges: int, runs: int) -> dict:
    import pyarrow as pa

    import knotwright

    kw = knotwright.KnotWright()
    receipt = kw.add_nodes("Person", pa.table({"id": pa.array(range(nodes), pa.int64())}),
                           operation_uuid=uuid7())
    ids = receipt.column("entity_uuid").to_pylist()
    src, dst = pairs(nodes, edges)
    kw.add_edges("KNOWS", pa.table({"src_id": [ids[i] for i in src], "dst_id": [ids[i] for i in dst]}),
                 operation_uuid=uuid7())
    out = {}
    for name, query in QUERIES.items():
        out[name] = best_ms(lambda: kw.execute(query), runs)
        out[name + "_rows"] = kw.execute(query).to_pylist()[0]["c"]
    return out


PEERS = ("kuzu", "ladybug")


def peer_side(module: str, nodes: int, edges: int, runs: int) -> dict:
    """Kuzu or LadybugDB, loaded with the same graph."""
    import pyarrow as pa

    src, dst = pairs(nodes, edges)
    conn = load_peer_graph(module, pa.table({"id": pa.array(range(nodes), pa.int64())}), src, dst,
                           "id INT64")
    out = {}
    for name, query in QUERIES.items():
        out[name] = best_ms(lambda: conn.execute(query).get_as_arrow(), runs)
        out[name + "_rows"] = conn.execute(query).get_as_arrow().to_pylist()[0]["c"]
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--child", choices=["engine", *PEERS])
    args = parser.parse_args()
    if args.child:
        if args.child == "engine":
            result = engine_side(args.nodes, args.edges, args.runs)
        else:
            result = peer_side(args.child, args.nodes, args.edges, args.runs)
        result["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps(result))
        return
    options = ["--nodes", str(args.nodes), "--edges", str(args.edges), "--runs", str(args.runs)]
    ours = run_side(__file__, "engine", options)
    peers = {peer: run_side(__file__, peer, options) for peer in PEERS}
    for name in QUERIES:
        line = f"{name:<18}"
        if ours:
            line += f" knotwright {ours[name]:9.1f} ms"
        for peer, theirs in peers.items():
            if not theirs:
                continue
            line += f"  {peer} {theirs[name]:9.1f} ms"
            if ours:
                same = "same count" if ours[name + "_rows"] == theirs[name + "_rows"] else "COUNTS DIFFER"
                line += f" ({ours[name] / theirs[name]:.2f}x, {same})"
        print(line)
    for label, result in (("knotwright", ours), *peers.items()):
        if result:
            print(f"{label} peak {result['peak_mib']:.0f} MiB")

if __name__ == "__main__":
    main()
