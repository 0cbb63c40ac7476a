"""similar() end to end against the peers a user would reach for instead, on the same data:

* ``node_similarity`` over a label of N nodes with M random relationships, against igraph's
  ``similarity_jaccard(mode="out")`` (igraph answers the full N × N matrix);
* ``knn`` over V vectors of D dimensions, against numpy: rows normalised, ``X @ X.T`` and
  ``argpartition`` for the top k, with one BLAS thread.

Each side runs in its own process so that its peak memory is its own; loading the graph is not
timed. Goals: node_similarity and knn at most 1.5 times the peer's time.

    python bench/similar_bench.py [--nodes 10000] [--edges 50000] [--vectors 1000] [--dim 128]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

from bench_support import side_failed, uuid7


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def timed(start: float, cpu: float, rows: int) -> dict:
    """Wall and processor time since `start` and `cpu`: on a shared machine the processor time
    is the steadier of the two."""
    return {"ms": (time.perf_counter() - start) * 1000,
            "cpu_ms": (time.process_time() - cpu) * 1000, "rows": rows,
            "peak_rss_mib": peak_rss_mib()}


def random_edges(nodes: int, edges: int, seed: int = 7):
    import numpy as np

    rng = np.random.default_rng(seed)
    return rng.integers(0, nodes, edges), rng.integers(0, nodes, edges)


def random_vectors(count: int, dim: int, seed: int = 11):
    import numpy as np

    return np.random.default_rng(seed).normal(size=(count, dim))


def engine_jaccard(nodes: int, edges: int, k: int) -> dict:
    import pyarrow as pa

    import knotwright

    kw = knotwright.KnotWright()
    receipt = kw.add_nodes("Person", pa.table({"i": list(range(nodes))}),
                           operation_uuid=uuid7())
    ids = receipt.column("entity_uuid").to_pylist()
    src, dst = random_edges(nodes, edges)
    kw.add_edges("KNOWS", pa.table({"src_id": [ids[s] for s in src],
                                    "dst_id": [ids[d] for d in dst]}),
                 operation_uuid=uuid7())
    start, cpu = time.perf_counter(), time.process_time()
    table = kw.similar("Person", by="node_similarity", k=k)
    return timed(start, cpu, table.num_rows)


def igraph_jaccard(nodes: int, edges: int, k: int) -> dict:
    import igraph

    src, dst = random_edges(nodes, edges)
    graph = igraph.Graph(n=nodes, edges=list(zip(src.tolist(), dst.tolist())), directed=True)
    start, cpu = time.perf_counter(), time.process_time()
    matrix = graph.similarity_jaccard(mode="out")
    return timed(start, cpu, len(matrix))


def engine_knn(count: int, dim: int, k: int) -> dict:
    import pyarrow as pa

    import knotwright

    kw = knotwright.KnotWright()
    vectors = random_vectors(count, dim)
    kw.add_nodes("Item", pa.table({"emb": pa.array(vectors.tolist(), pa.list_(pa.float64()))}),
                 operation_uuid=uuid7())
    start, cpu = time.perf_counter(), time.process_time()
    table = kw.similar("Item", by="knn", vector_property="emb", k=k)
    return timed(start, cpu, table.num_rows)


def numpy_knn(count: int, dim: int, k: int) -> dict:
    import numpy as np

    vectors = random_vectors(count, dim)
    start, cpu = time.perf_counter(), time.process_time()
    unit = vectors / np.linalg.norm(vectors, axis=1)[:, None]
    scores = unit @ unit.T
    np.fill_diagonal(scores, -np.inf)
    top = np.argpartition(-scores, k, axis=1)[:, :k]
    return timed(start, cpu, int(top.size))


SIDES = {"engine_jaccard": engine_jaccard, "igraph_jaccard": igraph_jaccard,
         "engine_knn": engine_knn, "numpy_knn": numpy_knn}


def run_side(name: str, *args: int) -> dict | None:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, __file__, "--side", name, *map(str, args)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    if proc.returncode != 0:
        side_failed(name, proc.returncode, proc.stderr)
        return None
    return json.loads(proc.stdout)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=10_000)
    parser.add_argument("--edges", type=int, default=50_000)
    parser.add_argument("--vectors", type=int, default=1_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--side", choices=sorted(SIDES))
    parser.add_argument("args", nargs="*", type=int)
    options = parser.parse_args()
    if options.side:
        print(json.dumps(SIDES[options.side](*options.args)))
        return
    for ours, peer, args in [("engine_jaccard", "igraph_jaccard",
                              (options.nodes, options.edges, options.k)),
                             ("engine_knn", "numpy_knn", (options.vectors, options.dim, options.k))]:
        a = run_side(ours, *args)
        b = run_side(peer, *args)
        if a:
            print(f"{ours}: {a['ms']:.1f} ms ({a['cpu_ms']:.1f} ms processor), {a['rows']} rows, "
                  f"peak RSS {a['peak_rss_mib']:.0f} MiB")
        if b:
            print(f"{peer}: {b['ms']:.1f} ms ({b['cpu_ms']:.1f} ms processor), "
                  f"peak RSS {b['peak_rss_mib']:.0f} MiB")
        if a and b:
            print(f"ratio {a['ms'] / b['ms']:.2f}x (processor {a['cpu_ms'] / b['cpu_ms']:.2f}x)")


if __name__ == "__main__":
    main()
