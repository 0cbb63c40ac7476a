"""The power iterations of `rank` against numpy: eigenvector centrality, both HITS scores and
ArticleRank answer within their tolerance (1e-7) of the exact vector, or refuse as not
converged; they never hand back a vector that is still far from its limit."""
import re

import numpy as np
import pytest

import knotwright

TOLERANCE = 1e-7

# Zachary's karate club, each edge once from its lower-numbered member.
KARATE = [
    (0, b) for b in (1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 17, 19, 21, 31)
] + [(1, b) for b in (2, 3, 7, 13, 17, 19, 21, 30)] + [
    (2, b) for b in (3, 7, 8, 9, 13, 27, 28, 32)
] + [(3, 7), (3, 12), (3, 13), (4, 6), (4, 10), (5, 6), (5, 10), (5, 16), (6, 16), (8, 30),
     (8, 32), (8, 33), (9, 33), (13, 33), (14, 32), (14, 33), (15, 32), (15, 33), (18, 32),
     (18, 33), (19, 33), (20, 32), (20, 33), (22, 32), (22, 33), (23, 25), (23, 27), (23, 29),
     (23, 32), (23, 33), (24, 25), (24, 27), (24, 31), (25, 31), (26, 29), (26, 33), (27, 33),
     (28, 31), (28, 33), (29, 32), (29, 33), (30, 32), (30, 33), (31, 32), (31, 33), (32, 33)]


def grid(rows, cols):
    edges = []
    for r in range(rows):
        for c in range(cols):
            v = r * cols + c
            if c + 1 < cols:
                edges.append((v, v + 1))
            if r + 1 < rows:
                edges.append((v, v + cols))
    return rows * cols, edges


GRAPHS = {
    # Its uniform start has no share of the second eigenvector: the error left after 20 rounds
    # was 0.068 against a largest score of 0.141, and the step change falls under 1e-7 about
    # 2,750 rounds before the vector is within 1e-7.
    "path": (100, [(i, i + 1) for i in range(99)]),
    "grid": grid(5, 40),
    "tree": (121, [((i - 1) // 3, i) for i in range(1, 121)]),
    "karate": (34, KARATE),
    "edge": (2, [(0, 1)]),
}


def adjacency(n, edges, directed):
    a = np.zeros((n, n))
    for s, t in edges:
        a[s, t] += 1
        if not directed:
            a[t, s] += 1
    return a


def unit(v):
    v = v / np.linalg.norm(v)
    return v if v.sum() >= 0 else -v


def eigenvector_reference(a, directed):
    # The engine iterates x + Aᵀx: the same eigenvectors as Aᵀ.
    if not directed:
        _, vectors = np.linalg.eigh(a)
        return unit(vectors[:, -1])
    values, vectors = np.linalg.eig(a.T)
    return unit(vectors[:, np.argmax(values.real)].real)


def top_space(m, start):
    # The limit of a power iteration from `start` over a symmetric m: the start's projection on
    # the top eigenspace, which is not one vector when that space is wider (bipartite graphs).
    values, vectors = np.linalg.eigh(m)
    top = vectors[:, values >= values[-1] * (1 - 1e-9)]
    return unit(top @ (top.T @ start))


def hits_reference(a):
    authority = top_space(a.T @ a, a.T @ np.ones(len(a)))
    return authority, top_space(a @ a.T, a @ authority)


def article_rank_reference(a):
    degree = a.sum(axis=1)
    shares = a / (degree + degree.sum() / len(a))[:, None]
    teleport = 1 - 0.85
    return np.linalg.solve(np.eye(len(a)) - 0.85 * shares.T, np.full(len(a), teleport))


def reference(by, n, edges, directed):
    a = adjacency(n, edges, directed)
    if by == "eigenvector":
        return eigenvector_reference(a, directed)
    if by == "article_rank":
        return article_rank_reference(a)
    authority, hub = hits_reference(a)
    return hub if by == "hits_hub" else authority


@pytest.fixture(scope="module")
def engines():
    loaded = {}
    for name, (n, edges) in GRAPHS.items():
        kw = knotwright.KnotWright()
        kw.execute("UNWIND range(0, $n - 1) AS i CREATE (:Node {i: i})", {"n": n})
        kw.execute("UNWIND $edges AS e MATCH (a:Node {i: e[0]}), (b:Node {i: e[1]}) "
                   "CREATE (a)-[:E]->(b)", {"edges": [list(e) for e in edges]})
        loaded[name] = kw
    return loaded


def scores(kw, by, directed):
    table = kw.rank("Node", by=by, directed=directed)
    out = np.zeros(table.num_rows)
    for i, score in zip(table.column("i").to_pylist(), table.column("score").to_pylist()):
        out[i] = score
    return out


MEMBERS = ["eigenvector", "hits_hub", "hits_authority", "article_rank"]
# The karate club directed from lower to higher member and the single edge are acyclic: the
# eigenvector iteration over them creeps (its matrix is not diagonalisable) and is refused.
REFUSED = {("eigenvector", "karate", True), ("eigenvector", "edge", True)}
CASES = [(by, graph, directed) for by in MEMBERS for graph in GRAPHS
         for directed in (False, True) if graph in ("karate", "edge") or not directed]


@pytest.mark.parametrize("by, graph, directed", CASES)
def test_within_tolerance_of_numpy_or_refused(engines, by, graph, directed):
    kw = engines[graph]
    if (by, graph, directed) in REFUSED:
        with pytest.raises(knotwright.ExecutionError, match="did not converge") as err:
            kw.rank("Node", by=by, directed=directed)
        assert err.value.code == "KW_EXECUTION"
        return
    got = scores(kw, by, directed)
    n, edges = GRAPHS[graph]
    np.testing.assert_allclose(got, reference(by, n, edges, directed), rtol=0, atol=TOLERANCE)


# A directed path creeps under eigenvector centrality whatever its length: a short one meets the
# round cap and a long one spends the work budget first, and both are refused in one text that
# names the member and what a directed projection can try; read undirected, the path answers.
@pytest.mark.parametrize("n", [3, 5000])
def test_non_convergence_names_the_member_and_the_undirected_reading(n):
    kw = knotwright.KnotWright()
    kw.execute("UNWIND range(0, $n - 1) AS i CREATE (:Node {i: i})", {"n": n})
    kw.execute("MATCH (a:Node), (b:Node) WHERE b.i = a.i + 1 CREATE (a)-[:E]->(b)")
    with pytest.raises(knotwright.ExecutionError) as err:
        kw.rank("Node", by="eigenvector", directed=True)
    assert re.fullmatch(r"eigenvector did not converge after \d+ iterations; try directed=False, "
                        r"which reads the graph undirected", str(err.value)), str(err.value)
    assert err.value.code == "KW_EXECUTION"
    if n < 100:
        assert "after 10000 iterations" in str(err.value)
        assert kw.rank("Node", by="eigenvector", directed=False).num_rows == n
