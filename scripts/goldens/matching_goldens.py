"""Writes the stored expectations of the matching tests, once.

Small graphs: every matching enumerated with exact fractions, and the single best one under
(total weight, edge count, lowest edge index where two differ) recorded. Larger graphs with
integer weights: networkx max_weight_matching on weights scaled so that one more edge breaks a
weight tie, giving the optimum's total weight and edge count. Parallel edges and self-loops
are in the inputs; networkx sees only the heaviest of each parallel bundle.

    python scripts/goldens/matching_goldens.py
"""
import json
import pathlib
import random
import struct
from fractions import Fraction

import networkx as nx

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/data/algorithms/matching"
SUBNORMAL = 5e-324
WEIGHT_POOL = [-2.0, -0.5, 0.0, -0.0, SUBNORMAL, 0.5, 1.0, 1.0, 2.0, 3.0, 0.1, 0.2,
               0.30000000000000004, 2.5, 1e300, 1e-300]


def uuid_hex(rng):
    return "%032x" % rng.getrandbits(128)


def graph_case(rng, n, m, pool):
    nodes = sorted({uuid_hex(rng) for _ in range(n)})
    while len(nodes) < n:
        nodes.append(uuid_hex(rng))
    edges = []
    for _ in range(m):
        a = rng.randrange(n)
        b = a if rng.random() < 0.08 else rng.randrange(n)
        edges.append({"uuid": uuid_hex(rng), "a": nodes[a], "b": nodes[b],
                      "weight": rng.choice(pool)})
    # A parallel copy of some edge, to be ordered by its UUID.
    if edges:
        twin = dict(rng.choice(edges))
        twin["uuid"] = uuid_hex(rng)
        edges.append(twin)
    return nodes, edges


def edge_order(edges):
    def key(e):
        lo, hi = sorted([e["a"], e["b"]])
        return (bytes.fromhex(lo), bytes.fromhex(hi), bytes.fromhex(e["uuid"]))
    return sorted(edges, key=key)


def best_by_enumeration(nodes, edges):
    ordered = [e for e in edge_order(edges)]
    candidates = [(i, e) for i, e in enumerate(ordered) if e["a"] != e["b"]]
    best = None

    def value(chosen):
        total = sum((Fraction(ordered[i]["weight"]) for i in chosen), Fraction(0))
        # Later comparisons: more edges, then the indicator vector from index 0 upward.
        indicator = tuple(1 if i in chosen else 0 for i in range(len(ordered)))
        return (total, len(chosen), indicator)

    def walk(pos, used, chosen):
        nonlocal best
        if pos == len(candidates):
            v = value(chosen)
            if best is None or v > best[0]:
                best = (v, sorted(chosen))
            return
        walk(pos + 1, used, chosen)
        i, e = candidates[pos]
        if e["a"] not in used and e["b"] not in used:
            walk(pos + 1, used | {e["a"], e["b"]}, chosen | {i})

    walk(0, frozenset(), frozenset())
    return [ordered[i]["uuid"] for i in best[1]]


def networkx_totals(nodes, edges, scale):
    g = nx.Graph()
    g.add_nodes_from(nodes)
    for e in edges:
        if e["a"] == e["b"]:
            continue
        w = int(e["weight"]) * scale + 1
        if not g.has_edge(e["a"], e["b"]) or g[e["a"]][e["b"]]["weight"] < w:
            g.add_edge(e["a"], e["b"], weight=w)
    matching = nx.max_weight_matching(g)
    total = sum(g[a][b]["weight"] for a, b in matching)
    return total // scale, len(matching)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    rng = random.Random(20261217)
    exact = []
    for n, m in [(4, 6), (5, 8), (6, 9), (7, 11), (8, 12), (8, 13), (6, 12), (3, 5)] * 3:
        nodes, edges = graph_case(rng, n, m, WEIGHT_POOL)
        exact.append({"nodes": nodes, "edges": edges,
                      "matched": best_by_enumeration(nodes, edges)})
    # Each weight is also stored as its 64-bit pattern, which keeps -0.0 and subnormals exact
    # whatever the JSON reader does with the decimal form.
    for case in exact:
        for e in case["edges"]:
            e["bits"] = "%016x" % struct.unpack("<Q", struct.pack("<d", e["weight"]))[0]
    (OUT / "matching_exact.json").write_text(json.dumps(exact))

    scaled = []
    int_pool = [-3, -1, 0, 0, 1, 2, 2, 3, 5, 8]
    for n, m in [(40, 120), (60, 150), (80, 400), (30, 60)]:
        nodes, edges = graph_case(rng, n, m, [float(w) for w in int_pool])
        total, count = networkx_totals(nodes, edges, n + 1)
        for e in edges:
            e["bits"] = "%016x" % struct.unpack("<Q", struct.pack("<d", e["weight"]))[0]
        scaled.append({"nodes": nodes, "edges": edges, "total_weight": total, "edge_count": count})
    (OUT / "matching_networkx.json").write_text(json.dumps(scaled))


if __name__ == "__main__":
    main()
