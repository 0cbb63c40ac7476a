"""Node embeddings end to end through ``kw.analyze(label, by=..., embedding_options=...)``.

    python bench/embedding_bench.py fastrp   [--nodes 100000] [--edges 1000000] [--dimensions 128]
    python bench/embedding_bench.py node2vec [--nodes 2000] [--edges 20000]
    python bench/embedding_bench.py graphsage|hashgnn [--nodes ...] [--edges ...]

fastrp: against a scipy.sparse run of the same steps (sparse sign start vectors, propagation by
the out-strength-normalised adjacency, row-normalised weighted sum), goal at most 1.5 times.
node2vec: our walks and training beside pecanpy's walks (one thread, same p, q and lengths) and
gensim's Word2Vec on them, when those are installed. graphsage, hashgnn: our time and peak RSS.
Each side runs in its own process so that its peak memory is its own. Sizes not given are each
algorithm's own times ``KW_BENCH_SCALE`` (1 when unset; ``bench/run.py --scale`` sets it).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

from bench_support import side_failed, uuid7

BY = {"fastrp": "fast_random_projection", "node2vec": "node2vec", "graphsage": "graphsage",
      "hashgnn": "hashgnn"}


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def edge_list(nodes: int, edges: int):
    import numpy as np

    rng = np.random.default_rng(42)
    return rng.integers(0, nodes, edges), rng.integers(0, nodes, edges)


def ours(algorithm: str, nodes: int, edges: int, options: dict) -> dict:
    import numpy as np
    import pyarrow as pa

    import knotwright

    kw = knotwright.KnotWright()
    features = pa.table({"f": np.linspace(-1.0, 1.0, nodes)})
    receipt = kw.add_nodes("Paper", features, operation_uuid=str(uuid7()))
    ids = receipt.column("entity_uuid")
    src, dst = edge_list(nodes, edges)
    kw.add_edges("CITES", pa.table({"from": ids.take(src), "to": ids.take(dst)}),
                 operation_uuid=str(uuid7()), src="from", dst="to")
    start = time.perf_counter()
    kw.analyze("Paper", by=BY[algorithm], embedding_options=options)
    return {"seconds": time.perf_counter() - start, "peak_rss_mib": peak_rss_mib()}


def scipy_fastrp(nodes: int, edges: int, options: dict) -> dict:
    import numpy as np
    import scipy.sparse as sp

    src, dst = edge_list(nodes, edges)
    start = time.perf_counter()
    d = options["dimensions"]
    adjacency = sp.csr_matrix((np.ones(edges), (src, dst)), shape=(nodes, nodes))
    strength = np.asarray(adjacency.sum(axis=1)).ravel()
    inverse = np.divide(1.0, strength, out=np.zeros_like(strength), where=strength > 0)
    walk = sp.diags(inverse) @ adjacency
    s = max(np.sqrt(nodes), 1.0)
    u = np.random.default_rng(options["seed"]).random((nodes, d))
    x = np.where(u < 1 / (2 * s), np.sqrt(s), np.where(u >= 1 - 1 / (2 * s), -np.sqrt(s), 0.0))

    def normalised(m):
        norms = np.linalg.norm(m, axis=1, keepdims=True)
        return np.divide(m, norms, out=np.zeros_like(m), where=norms > 0)

    x = normalised(x)
    weights = options.get("iteration_weights", [0.0, 1.0, 1.0])
    acc = weights[0] * normalised(x)
    for w in weights[1:]:
        x = walk @ x
        acc += w * normalised(x)
    acc.astype(np.float32)
    return {"seconds": time.perf_counter() - start, "peak_rss_mib": peak_rss_mib()}


def pecanpy_walks(nodes: int, edges: int, options: dict) -> dict:
    import tempfile

    from pecanpy import pecanpy

    src, dst = edge_list(nodes, edges)
    with tempfile.NamedTemporaryFile("w", suffix=".edg", delete=False) as f:
        for a, b in zip(src, dst):
            f.write(f"{a}\t{b}\n")
    start = time.perf_counter()
    graph = pecanpy.SparseOTF(p=options["p"], q=options["q"], workers=1, verbose=False)
    graph.read_edg(f.name, weighted=False, directed=True)
    walks = graph.simulate_walks(num_walks=options["walks_per_node"],
                                 walk_length=options["walk_length"])
    walk_seconds = time.perf_counter() - start
    out = {"walk_seconds": walk_seconds}
    try:
        from gensim.models import Word2Vec

        start = time.perf_counter()
        Word2Vec(walks, vector_size=options["dimensions"], window=options["window_size"],
                 negative=options["negative_samples"], epochs=options["epochs"], sg=1,
                 min_count=0, workers=1, seed=options["seed"])
        out["train_seconds"] = time.perf_counter() - start
    except ImportError:
        pass
    out["peak_rss_mib"] = peak_rss_mib()
    return out


def child(side: str, algorithm: str, nodes: int, edges: int, options: dict) -> None:
    runners = {"ours": lambda: ours(algorithm, nodes, edges, options),
               "scipy": lambda: scipy_fastrp(nodes, edges, options),
               "pecanpy": lambda: pecanpy_walks(nodes, edges, options)}
    print(json.dumps(runners[side]()))


def run_side(side: str, algorithm: str, nodes: int, edges: int, options: dict):
    # pecanpy needs NumPy below 2: scripts/bench-peers gives it an environment of its own.
    own = Path(__file__).resolve().parent.parent / ".venv-pecanpy" / "bin" / "python"
    python = str(own) if side == "pecanpy" and own.exists() else sys.executable
    proc = subprocess.run(
        [python, __file__, "--child", side, algorithm, "--nodes", str(nodes),
         "--edges", str(edges), "--options", json.dumps(options)],
        capture_output=True, text=True)
    if proc.returncode != 0:
        side_failed(side, proc.returncode, proc.stderr)
        return {"error": "not installed"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("algorithm", choices=sorted(BY))
    parser.add_argument("--nodes", type=int)
    parser.add_argument("--edges", type=int)
    parser.add_argument("--dimensions", type=int, default=128)
    parser.add_argument("--child")
    parser.add_argument("--options")
    args = parser.parse_args()
    defaults = {"fastrp": (100_000, 1_000_000), "node2vec": (2_000, 20_000),
                "graphsage": (2_000, 10_000), "hashgnn": (50_000, 500_000)}
    # bench/run.py's --scale reaches these sizes through KW_BENCH_SCALE.
    scale = float(os.environ.get("KW_BENCH_SCALE", "1"))
    nodes = args.nodes or max(1, int(defaults[args.algorithm][0] * scale))
    edges = args.edges or max(1, int(defaults[args.algorithm][1] * scale))
    if args.child:
        child(args.child, args.algorithm, nodes, edges, json.loads(args.options))
        return
    options = {"dimensions": args.dimensions, "seed": 7}
    if args.algorithm == "node2vec":
        options.update({"walk_length": 80, "walks_per_node": 10, "p": 1.0, "q": 1.0,
                        "window_size": 10, "negative_samples": 5, "epochs": 1})
    if args.algorithm == "graphsage":
        options.update({"feature_properties": ["f"], "sample_sizes": [25, 10]})
    report = {"algorithm": args.algorithm, "nodes": nodes, "edges": edges,
              "ours": run_side("ours", args.algorithm, nodes, edges, options)}
    peer = {"fastrp": "scipy", "node2vec": "pecanpy"}.get(args.algorithm)
    if peer:
        report[peer] = run_side(peer, args.algorithm, nodes, edges, options)
        ours_s = report["ours"].get("seconds")
        peer_s = report[peer].get("seconds", report[peer].get("walk_seconds"))
        if ours_s and peer_s:
            report["ratio"] = ours_s / peer_s
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
