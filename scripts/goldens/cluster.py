"""Writes the cluster goldens under tests/data/algorithms/cluster/ from networkx and igraph.

Run once:  /path/to/python-with-networkx-and-igraph scripts/goldens/cluster.py
Graphs are stored with their edge lists so the tests never import a graph library.
Component ids are renumbered by first appearance along node order, as the engine numbers them.
"""
import json
import pathlib
import random

import igraph
import networkx as nx

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/data/algorithms/cluster"


def first_appearance(labels):
    seen = {}
    return [seen.setdefault(label, len(seen)) for label in labels]


def labels_from_sets(n, sets):
    owner = [None] * n
    for index, members in enumerate(sets):
        for v in members:
            owner[v] = index
    return first_appearance(owner)


def planted(groups, size, p_in, p_out, seed):
    rng = random.Random(seed)
    n = groups * size
    edges = []
    for a in range(n):
        for b in range(a + 1, n):
            p = p_in if a // size == b // size else p_out
            if rng.random() < p:
                edges.append((a, b))
    # Shuffle the node numbering so communities are not contiguous in node order.
    perm = list(range(n))
    rng.shuffle(perm)
    return n, sorted((min(perm[a], perm[b]), max(perm[a], perm[b])) for a, b in edges)


def graphs():
    karate = nx.karate_club_graph()
    out = {
        "karate": (34, sorted((min(a, b), max(a, b)) for a, b in karate.edges())),
        "two_triangles": (6, [(0, 1), (0, 2), (1, 2), (2, 3), (3, 4), (3, 5), (4, 5)]),
        "planted_4x12": planted(4, 12, 0.5, 0.03, 7),
        "planted_6x20": planted(6, 20, 0.3, 0.01, 11),
    }
    g = nx.gnm_random_graph(40, 60, seed=3)
    out["gnm_40_60"] = (40, sorted(g.edges()))
    return out


def modularity_references(n, edges):
    random.seed(1)  # igraph draws from Python's generator
    g = igraph.Graph(n=n, edges=edges)
    refs = {
        "louvain": g.community_multilevel().modularity,
        "leiden": g.community_leiden(objective_function="modularity", n_iterations=-1).modularity,
        "fastgreedy": g.community_fastgreedy().as_clustering().modularity,
        "walktrap": g.community_walktrap().as_clustering().modularity,
        "leading_eigenvector": g.community_leading_eigenvector().modularity,
        "infomap": g.community_infomap().modularity,
        "label_propagation": g.community_label_propagation().modularity,
    }
    connected = g.is_connected()
    if connected:
        refs["spinglass"] = g.community_spinglass().modularity
    return refs


def component_goldens():
    rng = random.Random(5)
    cases = []
    for index in range(6):
        n = rng.randint(8, 40)
        m = rng.randint(0, 2 * n)
        edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(m)]
        undirected = nx.Graph()
        undirected.add_nodes_from(range(n))
        undirected.add_edges_from(edges)
        directed = nx.DiGraph()
        directed.add_nodes_from(range(n))
        directed.add_edges_from(edges)
        cases.append({
            "name": f"random_{index}",
            "n": n,
            "edges": edges,
            "components": labels_from_sets(n, nx.connected_components(undirected)),
            "strongly_connected": labels_from_sets(n, nx.strongly_connected_components(directed)),
        })
    return cases


def girvan_newman_best(graph):
    """The first component partition of highest modularity along the removals, or None when a
    removal before it had two equally high edges (a tie rule would decide the answer)."""
    g = graph.copy()
    best = [set(c) for c in nx.connected_components(g)]
    best_q = nx.community.modularity(graph, best)
    ties_so_far = False
    count = nx.number_connected_components(g)
    while g.number_of_edges():
        between = nx.edge_betweenness_centrality(g, normalized=False)
        values = sorted(between.values())
        if len(values) > 1 and abs(values[-1] - values[-2]) <= 1e-9:
            ties_so_far = True
        g.remove_edge(*max(between.items(), key=lambda item: item[1])[0])
        if nx.number_connected_components(g) == count:
            continue
        count = nx.number_connected_components(g)
        partition = [set(c) for c in nx.connected_components(g)]
        q = nx.community.modularity(graph, partition)
        if q > best_q + 1e-12:
            if ties_so_far:
                return None
            best, best_q = partition, q
    return best


def divisive_goldens():
    """Girvan-Newman's best-modularity partition and fastgreedy's on random graphs."""
    cases = []
    seed = 0
    while len(cases) < 4:
        seed += 1
        g = nx.gnm_random_graph(14, 22, seed=seed)
        best = girvan_newman_best(g)
        if best is None:
            continue
        n = g.number_of_nodes()
        greedy = nx.community.greedy_modularity_communities(g)
        cases.append({
            "name": f"gnm_14_22_seed{seed}",
            "n": n,
            "edges": sorted(g.edges()),
            "girvan_newman": labels_from_sets(n, best),
            "fastgreedy": labels_from_sets(n, greedy),
            "fastgreedy_modularity": nx.community.modularity(g, greedy),
        })
    return cases


def farthest_first(points, k):
    """Seeds from point 0, each next seed the point farthest from the chosen ones (ties to the
    smaller index), as the engine seeds its k-means."""
    chosen = [0]
    while len(chosen) < k:
        best, best_d = None, None
        for j, x in enumerate(points):
            if j in chosen:
                continue
            d = min(sum((a - b) ** 2 for a, b in zip(x, points[s])) for s in chosen)
            if best is None or d > best_d:
                best, best_d = j, d
        chosen.append(best)
    return chosen


def k_means_goldens():
    """scipy's Lloyd iterations from the engine's seeds on ten well-separated groups."""
    import numpy as np
    from scipy.cluster.vq import kmeans2

    rng = random.Random(9)
    cases = []
    for index, (dims, per_group) in enumerate([(2, 6), (3, 4), (5, 3)]):
        centres = [[rng.uniform(-100, 100) for _ in range(dims)] for _ in range(10)]
        points = []
        for _ in range(per_group):
            for c in centres:
                points.append([v + rng.uniform(-1, 1) for v in c])
        rng.shuffle(points)
        seeds = farthest_first(points, 10)
        data = np.array(points)
        _, labels = kmeans2(data, data[seeds].copy(), iter=100, minit="matrix")
        cases.append({"name": f"groups_{index}", "points": points,
                      "labels": first_appearance(labels.tolist())})
    return cases


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    modularity = []
    for name, (n, edges) in graphs().items():
        modularity.append({"name": name, "n": n, "edges": edges,
                           "igraph_modularity": modularity_references(n, edges)})
    (OUT / "modularity_graphs.json").write_text(json.dumps({"graphs": modularity}) + "\n")
    (OUT / "divisive.json").write_text(json.dumps({"cases": divisive_goldens()}) + "\n")
    (OUT / "k_means.json").write_text(json.dumps({"cases": k_means_goldens()}) + "\n")
    (OUT / "components.json").write_text(json.dumps({"cases": component_goldens()}) + "\n")


if __name__ == "__main__":
    main()
