"""Writes the stored expectations of the rank family's tests from networkx, once.

Run with an interpreter that has networkx; the tests only read the JSON this writes.
"""
import json
import math
import pathlib

import networkx as nx

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/data/algorithms/rank/goldens.json"


def graphs():
    directed = nx.gnp_random_graph(12, 0.25, seed=11, directed=True)
    directed.remove_edges_from(nx.selfloop_edges(directed))
    undirected = nx.gnp_random_graph(12, 0.3, seed=5)
    settled = settled_graph()
    return {"directed": directed, "undirected": undirected, "settled": settled}


def power_iterations(graph):
    """The recurrences of the rank members, as they run (20 rounds at most)."""
    n = graph.number_of_nodes()
    x = [1.0 / n] * n
    for t in range(20):
        y = list(x)
        for j, k in graph.edges():
            y[k] += x[j]
        norm = math.sqrt(sum(v * v for v in y))
        y = [v / norm for v in y]
        converged = all(abs(a - b) <= 1e-7 for a, b in zip(x, y))
        x = y
        if t > 0 and converged:
            break
    hub = [1.0] * n
    for _ in range(20):
        auth = [0.0] * n
        for j, k in graph.edges():
            auth[k] += hub[j]
        norm = math.sqrt(sum(v * v for v in auth))
        auth = [v / norm for v in auth]
        hub = [0.0] * n
        for j, k in graph.edges():
            hub[j] += auth[k]
        norm = math.sqrt(sum(v * v for v in hub))
        hub = [v / norm for v in hub]
    return x, hub, auth


def settled_graph():
    """The first small strongly connected digraph whose power iterations settle to the
    reference within 2e-8 inside the members' 20 rounds."""
    for seed in range(1000):
        graph = nx.gnp_random_graph(8, 0.45, seed=seed, directed=True)
        if not nx.is_strongly_connected(graph):
            continue
        eig, hub, auth = power_iterations(graph)
        ref_eig = nx.eigenvector_centrality(graph, max_iter=100000, tol=1e-14)
        ref_hub, ref_auth = hits_l2(graph)
        worst = max(max(abs(eig[i] - ref_eig[i]), abs(hub[i] - ref_hub[i]),
                        abs(auth[i] - ref_auth[i])) for i in range(8))
        if worst < 2e-8:
            return graph
    raise SystemExit("no settled graph found")


def ordered(values, n):
    return [float(values[i]) for i in range(n)]


def hits_l2(graph):
    hubs, authorities = nx.hits(graph, max_iter=100000, tol=1e-14)
    def rescale(values):
        norm = math.sqrt(sum(v * v for v in values.values()))
        return {k: v / norm for k, v in values.items()}
    return rescale(hubs), rescale(authorities)


def link_sums(graph):
    n = graph.number_of_nodes()
    out = {name: [0.0] * n for name in
           ("preferential_attachment", "adamic_adar", "common_neighbors",
            "resource_allocation", "total_neighbors")}
    for u in range(n):
        candidates = [(u, v) for v in range(n) if v != u and not graph.has_edge(u, v)]
        out["preferential_attachment"][u] = float(
            sum(p for _, _, p in nx.preferential_attachment(graph, candidates)))
        out["adamic_adar"][u] = math.fsum(p for _, _, p in nx.adamic_adar_index(graph, candidates))
        out["resource_allocation"][u] = math.fsum(
            p for _, _, p in nx.resource_allocation_index(graph, candidates))
        out["common_neighbors"][u] = float(
            sum(len(list(nx.common_neighbors(graph, a, b))) for a, b in candidates))
        out["total_neighbors"][u] = float(
            sum(len(set(graph[a]) | set(graph[b])) for a, b in candidates))
    return out


def main():
    cases = []
    for name, graph in graphs().items():
        n = graph.number_of_nodes()
        directed = graph.is_directed()
        reverse = graph.reverse() if directed else graph
        simple = graph.to_undirected()
        expected = {
            "pagerank": ordered(nx.pagerank(graph, alpha=0.85, tol=1e-12, max_iter=100000), n),
            "betweenness": ordered(nx.betweenness_centrality(graph, normalized=True), n),
            "closeness": ordered(nx.closeness_centrality(reverse, wf_improved=True), n),
            "harmonic_closeness": [v / (n - 1) for v in
                                   ordered(nx.harmonic_centrality(reverse), n)],
            "triangles": ordered({k: float(v) for k, v in nx.triangles(simple).items()}, n),
            "clustering_coefficient": ordered(nx.clustering(graph), n),
            "k_core": ordered({k: float(v) for k, v in nx.core_number(simple).items()}, n),
        }
        if name == "settled":
            expected["eigenvector"] = ordered(
                nx.eigenvector_centrality(graph, max_iter=100000, tol=1e-14), n)
            hubs, authorities = hits_l2(graph)
            expected["hits_hub"] = ordered(hubs, n)
            expected["hits_authority"] = ordered(authorities, n)
        if not directed:
            expected.update(link_sums(graph))
        cases.append({
            "name": name,
            "directed": directed,
            "nodes": n,
            "edges": sorted([int(a), int(b)] for a, b in graph.edges()),
            "expected": expected,
        })
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps({"graphs": cases}, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
