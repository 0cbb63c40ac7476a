"""Writes the paths goldens once from networkx; the tests read the stored files only.

Run with an interpreter that has networkx:  python scripts/goldens/paths.py
"""
import itertools
import json
import pathlib
import random

import networkx as nx

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "algorithms" / "paths"


def random_graph(rng, n, m, low, high, directed=True):
    """Float weights drawn at random: shortest paths are unique with probability one."""
    edges = set()
    m = min(m, n * (n - 1) if directed else n * (n - 1) // 2)
    while len(edges) < m:
        u, v = rng.randrange(n), rng.randrange(n)
        if u != v and (directed or (v, u) not in edges):
            edges.add((u, v))
    return [[u, v, round(rng.uniform(low, high), 6)] for u, v in sorted(edges)]


def to_nx(n, edges, directed=True):
    g = nx.DiGraph() if directed else nx.Graph()
    g.add_nodes_from(range(n))
    for u, v, w in edges:
        g.add_edge(u, v, weight=w)
    return g


def unique_shortest(g, source):
    """True when no node has two shortest paths of equal cost."""
    dist = nx.single_source_dijkstra_path_length(g, source)
    for v in dist:
        if v == source:
            continue
        preds = [u for u in g.predecessors(v) if u in dist and
                 abs(dist[u] + g[u][v]["weight"] - dist[v]) < 1e-12] if g.is_directed() else \
                [u for u in g.neighbors(v) if u in dist and
                 abs(dist[u] + g[u][v]["weight"] - dist[v]) < 1e-12]
        if len(preds) != 1:
            return False
    return True


def shortest_cases(rng):
    cases = []
    while len(cases) < 6:
        directed = len(cases) % 2 == 0
        n = rng.randrange(6, 14)
        edges = random_graph(rng, n, rng.randrange(n, 3 * n), 0.1, 10.0, directed)
        g = to_nx(n, edges, directed)
        if not all(unique_shortest(g, s) for s in range(n)):
            continue
        paths = {}
        for s in range(n):
            dist, path = nx.single_source_dijkstra(g, s)
            paths[s] = [[t, dist[t], path[t]] for t in sorted(dist)]
        cases.append({"n": n, "directed": directed, "edges": edges, "paths": paths})
    return cases


def negative_cases(rng):
    """DAGs (edges from lower to higher node) with some negative weights: no negative cycle."""
    cases = []
    while len(cases) < 4:
        n = rng.randrange(5, 10)
        edges = [[u, v, w] for u, v, w in random_graph(rng, n, 2 * n, -3.0, 8.0)]
        edges = [[min(u, v), max(u, v), w] for u, v, w in edges]
        seen = set()
        edges = [e for e in edges if (e[0], e[1]) not in seen and not seen.add((e[0], e[1]))]
        g = to_nx(n, edges)
        dist, path = nx.single_source_bellman_ford(g, 0)
        # Unique shortest paths only.
        ok = True
        for v in dist:
            if v == 0:
                continue
            preds = [u for u in g.predecessors(v) if u in dist and
                     abs(dist[u] + g[u][v]["weight"] - dist[v]) < 1e-12]
            ok &= len(preds) == 1
        if not ok:
            continue
        cases.append({"n": n, "directed": True, "edges": edges,
                      "paths": {0: [[t, dist[t], path[t]] for t in sorted(dist)]}})
    return cases


def yens_cases(rng):
    cases = []
    while len(cases) < 4:
        n = rng.randrange(6, 10)
        edges = random_graph(rng, n, 3 * n, 0.5, 5.0)
        g = to_nx(n, edges)
        if not nx.has_path(g, 0, n - 1):
            continue
        found = list(itertools.islice(nx.shortest_simple_paths(g, 0, n - 1, weight="weight"), 5))
        costs = [sum(g[a][b]["weight"] for a, b in zip(p, p[1:])) for p in found]
        if len(set(round(c, 9) for c in costs)) != len(costs):
            continue
        cases.append({"n": n, "edges": edges, "k": 5,
                      "paths": [[c, p] for c, p in zip(costs, found)]})
    return cases


def flow_cases(rng):
    cases = []
    for i in range(8):
        directed = i % 2 == 0
        n = rng.randrange(5, 12)
        fractional = i >= 4
        edges = random_graph(rng, n, 3 * n, 0.0, 10.0, directed)
        if not fractional:
            edges = [[u, v, float(int(w) + 1)] for u, v, w in edges]
        g = to_nx(n, edges, directed)
        for u, v, data in g.edges(data=True):
            data["capacity"] = data["weight"]
        value = nx.maximum_flow_value(g, 0, n - 1)
        cut, _ = nx.minimum_cut(g, 0, n - 1)
        cases.append({"n": n, "directed": directed, "edges": edges, "source": 0, "sink": n - 1,
                      "max_flow": value, "min_cut": cut})
    return cases


def gomory_hu_cases(rng):
    cases = []
    for _ in range(3):
        n = rng.randrange(4, 8)
        edges = random_graph(rng, n, 2 * n, 1.0, 6.0, directed=False)
        edges = [[u, v, float(int(w))] for u, v, w in edges]
        g = to_nx(n, edges, directed=False)
        if not nx.is_connected(g):
            continue
        for u, v, data in g.edges(data=True):
            data["capacity"] = data["weight"]
        cuts = {}
        for a in range(n):
            for b in range(a + 1, n):
                cuts[f"{a},{b}"] = nx.minimum_cut_value(g, a, b)
        cases.append({"n": n, "edges": edges, "pair_cuts": cuts})
    return cases


def steiner_cases(rng):
    """Brute force: the cheapest edge subset that connects the terminals."""
    cases = []
    while len(cases) < 4:
        n = rng.randrange(4, 7)
        edges = random_graph(rng, n, n + 3, 1.0, 9.0, directed=False)
        edges = [[u, v, float(int(w))] for u, v, w in edges]
        g = to_nx(n, edges, directed=False)
        if not nx.is_connected(g):
            continue
        terminals = sorted(rng.sample(range(n), 3))
        best = None
        for r in range(1, len(edges) + 1):
            for subset in itertools.combinations(edges, r):
                h = nx.Graph()
                h.add_nodes_from(terminals)
                h.add_weighted_edges_from(subset)
                comp = nx.node_connected_component(h, terminals[0])
                if all(t in comp for t in terminals):
                    cost = sum(e[2] for e in subset)
                    best = cost if best is None else min(best, cost)
        cases.append({"n": n, "edges": edges, "terminals": terminals, "cost": best})
    return cases


def main():
    rng = random.Random(20261217)
    OUT.mkdir(parents=True, exist_ok=True)
    goldens = {
        "shortest.json": shortest_cases(rng),
        "negative.json": negative_cases(rng),
        "yens.json": yens_cases(rng),
        "flows.json": flow_cases(rng),
        "gomory_hu.json": gomory_hu_cases(rng),
        "steiner.json": steiner_cases(rng),
    }
    for name, cases in goldens.items():
        (OUT / name).write_text(json.dumps(cases, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
