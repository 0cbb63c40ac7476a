"""Writes the stored expectations of the similar-family tests, once, from igraph and numpy.

Run with an interpreter that has igraph and numpy:
    python scripts/goldens/similar_goldens.py
The tests read the JSON files under tests/data/algorithms/similar and never import either.
"""
import json
import pathlib
import random

import igraph
import numpy as np

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/data/algorithms/similar"


def jaccard_case(seed, n, m):
    rng = random.Random(seed)
    edges = set()
    while len(edges) < m:
        a, b = rng.randrange(n), rng.randrange(n)
        if a != b:
            edges.add((a, b))
    edges = sorted(edges)
    g = igraph.Graph(n=n, edges=edges, directed=True)
    matrix = g.similarity_jaccard(mode="out", loops=False)
    return {"n": n, "edges": [list(e) for e in edges], "jaccard": matrix}


def cosine_case(seed, n, d):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    # Two exact duplicates and one opposite vector make exact ties and a score of -1.
    x[3] = x[1]
    x[5] = -x[2]
    norms = np.sqrt((x * x).sum(axis=1))
    unit = x / norms[:, None]
    return {"vectors": x.tolist(), "cosine": (unit @ unit.T).tolist()}


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    jaccard = [jaccard_case(seed, n, m) for seed, n, m in [(1, 12, 30), (2, 40, 160), (3, 25, 40)]]
    (OUT / "jaccard_igraph.json").write_text(json.dumps(jaccard))
    cosine = [cosine_case(seed, n, d) for seed, n, d in [(11, 16, 8), (12, 40, 33)]]
    (OUT / "cosine_numpy.json").write_text(json.dumps(cosine))


if __name__ == "__main__":
    main()
