"""Writes the goldens of analyze's minimum_k_spanning_tree once, from networkx.

Run with an interpreter that has networkx and numpy:
    python scripts/goldens/analyze_k_spanning.py
Edge i of a case is relationship i (its UUID order is the order of i); weights are integers, so
every total is exact. networkx lists every spanning tree; they are ranked by total, equal totals
by their ascending edge-index lists, and the first k kept. Kirchhoff's count checks the list.
"""

import json
import pathlib
import random

import networkx as nx
from networkx.algorithms.tree.mst import SpanningTreeIterator

OUT = (pathlib.Path(__file__).resolve().parents[2]
       / "tests/data/algorithms/analyze/k_spanning_trees.json")


def shapes():
    rng = random.Random(20261217)
    grid = nx.convert_node_labels_to_integers(nx.grid_2d_graph(3, 3), ordering="sorted")
    multi = [(i, i + 1) for i in range(7)]
    for _ in range(7):
        multi.append((rng.randrange(8), rng.randrange(8)))
    multi += [multi[1], multi[4], (2, 2), (5, 5)]
    return [
        ("k4_all", 4, list(nx.complete_graph(4).edges()), 40),
        ("k5", 5, list(nx.complete_graph(5).edges()), 30),
        ("k33", 6, list(nx.complete_bipartite_graph(3, 3).edges()), 25),
        ("grid3x3", 9, list(grid.edges()), 15),
        ("petersen", 10, list(nx.petersen_graph().edges()), 6),
        ("multi8_all", 8, multi, 100000),
    ]


def all_trees(n, edges, weights):
    graph = nx.MultiGraph()
    graph.add_nodes_from(range(n))
    for i, (a, b) in enumerate(edges):
        graph.add_edge(a, b, key=i, weight=weights[i])
    trees = []
    for tree in SpanningTreeIterator(graph, weight="weight", minimum=True):
        picked = sorted(key for _, _, key in tree.edges(keys=True))
        trees.append((sum(weights[i] for i in picked), picked))
    count = round(nx.number_of_spanning_trees(graph))
    assert count == len(trees), (count, len(trees))
    return sorted(trees), count


def main():
    rng = random.Random(1217)
    cases = []
    for name, n, edges, k in shapes():
        # Few distinct weights, so equal totals and their tie-break are exercised too.
        weights = [rng.randrange(1, 6) for _ in edges]
        trees, count = all_trees(n, edges, weights)
        kept = trees[:k]
        cases.append({
            "name": name,
            "nodes": n,
            "edges": [list(e) for e in edges],
            "weights": [float(w) for w in weights],
            "k": k,
            "spanning_tree_count": count,
            "trees": [{"total": float(t), "edges": picked} for t, picked in kept],
        })
    OUT.parent.mkdir(parents=True, exist_ok=True)
    lines = ",\n".join(json.dumps(case, separators=(",", ":")) for case in cases)
    OUT.write_text('{"cases":[\n' + lines + "\n]}\n")


if __name__ == "__main__":
    main()
