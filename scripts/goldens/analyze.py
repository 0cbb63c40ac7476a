"""Writes the analyze verb's goldens once, from networkx and igraph (triad census, automorphisms).

Run with an interpreter that has networkx and igraph:
    python scripts/goldens/analyze.py
Node k of every graph has a UUID whose order is the order of k, so every ordered answer here
(topological order, first-fit colours, canonical cycles) is stated over the keys.
"""

import json
import pathlib
import random

import igraph
import networkx as nx

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/data/algorithms/analyze/goldens.json"


def undirected_cases():
    rng = random.Random(20261217)
    cases = [
        ("k5", 5, list(nx.complete_graph(5).edges())),
        ("k33", 6, list(nx.complete_bipartite_graph(3, 3).edges())),
        ("petersen", 10, list(nx.petersen_graph().edges())),
    ]
    grid = nx.convert_node_labels_to_integers(nx.grid_2d_graph(4, 5), ordering="sorted")
    cases.append(("grid4x5", 20, list(grid.edges())))
    tree = nx.random_labeled_tree(15, seed=7) if hasattr(nx, "random_labeled_tree") else nx.random_tree(15, seed=7)
    cases.append(("tree15", 15, list(tree.edges())))
    for name, n, m in (("multi30", 30, 70), ("multi12", 12, 26)):
        edges = []
        for _ in range(m):
            a, b = rng.randrange(n), rng.randrange(n)
            edges.append((a, b))
        # A few parallel relationships and self-loops on purpose.
        edges += [edges[0], edges[3], (5, 5), (7, 7)]
        cases.append((name, n, edges))
    return cases


def directed_cases():
    rng = random.Random(1217)
    cases = []
    order = list(range(25))
    rng.shuffle(order)
    dag = []
    for _ in range(60):
        i, j = sorted(rng.sample(range(25), 2))
        dag.append((order[i], order[j]))
    dag.append(dag[2])
    cases.append(("dag25", 25, dag))
    digraph = [(rng.randrange(12), rng.randrange(12)) for _ in range(30)]
    digraph += [(3, 3), digraph[1], (digraph[4][1], digraph[4][0])]
    cases.append(("digraph12", 12, digraph))
    cases.append(("cycle_pair", 4, [(0, 1), (1, 0), (1, 2), (2, 3), (3, 1)]))
    return cases


def canonical(cycle, directed):
    def smallest_rotation(seq):
        return min(tuple(seq[i:] + seq[:i]) for i in range(len(seq)))
    best = smallest_rotation(list(cycle))
    if not directed and len(cycle) >= 2:
        best = min(best, smallest_rotation(list(reversed(cycle))))
    return list(best)


def undirected_answers(name, n, edges):
    multi = nx.MultiGraph()
    multi.add_nodes_from(range(n))
    multi.add_edges_from(edges)
    simple = nx.Graph()
    simple.add_nodes_from(range(n))
    simple.add_edges_from((a, b) for a, b in edges if a != b)
    pair_count = {}
    for a, b in edges:
        if a != b:
            key = (min(a, b), max(a, b))
            pair_count[key] = pair_count.get(key, 0) + 1
    bridges = []
    for a, b in nx.bridges(simple):
        key = (min(a, b), max(a, b))
        if pair_count[key] == 1:
            index = next(i for i, (x, y) in enumerate(edges) if (min(x, y), max(x, y)) == key)
            bridges.append([key[0], key[1], index])
    bridges.sort()
    loops = {a for a, b in edges if a == b}
    colouring = nx.greedy_color(simple, strategy=lambda g, c: sorted(g))
    cycles = None
    if name in SMALL_FOR_CYCLES:
        cycles = sorted(canonical(c, False) for c in nx.simple_cycles(simple))
        cycles += [[v] for v in sorted(loops)]
        cycles.sort()
    weights = [round(0.25 + (i * 7919 % 13) / 4.0, 2) for i in range(len(edges))]
    weighted = nx.MultiGraph()
    weighted.add_nodes_from(range(n))
    for (a, b), w in zip(edges, weights):
        weighted.add_edge(a, b, weight=w)
    parts = {}
    for v in range(n):
        parts.setdefault(v % 3, set()).add(v)
    modularity = nx.community.modularity(weighted, list(parts.values()), weight="weight")
    ig = igraph.Graph(n=n, edges=sorted({(min(a, b), max(a, b)) for a, b in edges if a != b}))
    return {
        "name": name,
        "nodes": n,
        "edges": [list(e) for e in edges],
        "weights": weights,
        "triangle_count": sum(nx.triangles(simple).values()) // 3,
        "transitivity": nx.transitivity(simple),
        "articulation_points": sorted(nx.articulation_points(simple)),
        "bridges": bridges,
        "node_coloring": [colouring[v] for v in range(n)],
        "chromatic_upper": max(colouring.values(), default=-1) + 1,
        "cycles": cycles,
        "is_planar": nx.check_planarity(simple)[0],
        "bipartite_matching_size": (len(nx.bipartite.maximum_matching(simple)) // 2
                                    if nx.is_bipartite(simple) and not loops else None),
        "modularity": modularity,
        "automorphisms": ig.count_automorphisms() if not loops else None,
        "automorphisms_simple": ig.count_automorphisms(),
    }


SMALL_FOR_CYCLES = {"k5", "k33", "petersen", "tree15", "multi12"}

def directed_answers(name, n, edges):
    multi = nx.MultiDiGraph()
    multi.add_nodes_from(range(n))
    multi.add_edges_from(edges)
    simple = nx.DiGraph()
    simple.add_nodes_from(range(n))
    simple.add_edges_from((a, b) for a, b in edges if a != b)
    # igraph lists the sixteen types in the standard order.
    census = list(igraph.Graph(n=n, edges=sorted(simple.edges()), directed=True).triad_census())
    loops = {a for a, b in edges if a == b}
    full = nx.DiGraph(multi)
    answer = {
        "name": name,
        "nodes": n,
        "edges": [list(e) for e in edges],
        "triad_census": census,
        "is_dag": nx.is_directed_acyclic_graph(full),
        "cycles": sorted(canonical(c, True) for c in nx.simple_cycles(full)),
    }
    if answer["is_dag"]:
        answer["topological_sort"] = list(nx.lexicographical_topological_sort(full))
        answer["dag_longest_path_length"] = nx.dag_longest_path_length(full)
    del loops
    return answer


def planarity_cases():
    rng = random.Random(404)
    cases = []
    named = {
        "icosahedron": nx.icosahedral_graph(),
        "dodecahedron": nx.dodecahedral_graph(),
        "k5_minus_edge": nx.complete_graph(5),
        "k33_subdivided": nx.complete_bipartite_graph(3, 3),
        "wheel9": nx.wheel_graph(9),
        "moebius_kantor": nx.moebius_kantor_graph(),
    }
    named["k5_minus_edge"].remove_edge(0, 1)
    sub = named["k33_subdivided"]
    sub.remove_edge(0, 3)
    sub.add_edges_from([(0, 6), (6, 3)])
    for name, graph in named.items():
        g = nx.convert_node_labels_to_integers(graph, ordering="sorted")
        cases.append((name, g.number_of_nodes(), list(g.edges())))
    for i in range(16):
        n = rng.randrange(8, 40)
        m = rng.randrange(n - 1, n + n // 3) if i % 2 else rng.randrange(n, 2 * n)
        edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(m)]
        cases.append((f"random{i}", n, edges))
    out = []
    for name, n, edges in cases:
        simple = nx.Graph()
        simple.add_nodes_from(range(n))
        simple.add_edges_from((a, b) for a, b in edges if a != b)
        out.append({"name": name, "nodes": n, "edges": [list(e) for e in edges],
                    "is_planar": nx.check_planarity(simple)[0]})
    return out


def main():
    out = {
        "planarity": planarity_cases(),
        "undirected": [undirected_answers(*case) for case in undirected_cases()],
        "directed": [directed_answers(*case) for case in directed_cases()],
    }
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps(out, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
