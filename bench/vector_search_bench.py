"""The vector channel of find beside numpy brute force, faiss and hnswlib, on the same vectors in
one run: 250,000 MiniLM embeddings (384 values) of seeded 6-14-word windows of CPython's
``pydoc_data.topics``, made once with ``Xenova/all-MiniLM-L6-v2`` through onnxruntime and
tokenizers (by name from the Hugging Face hub, the ``HF_HUB_*`` variables passed on) and kept in
build-bench/data; without the hub or those packages, seeded random unit vectors, and the run
says so.

    python bench/vector_search_bench.py [--binary build-bench/vector_search_bench]
                                        [--rows 250000] [--rounds 50] [--scale 1.0] [--dir /tmp]
                                        [--calls 1000] [--random] [--only-numpy]

The vectors are published as an embedding space of ``Doc`` nodes with
``publish_caller_embeddings``. The binary ``vector_search_bench`` (built with
``-DKW_BUILD_BENCH=ON``) runs the vector channel as find will: the first query of a new process
(the space opened, its vectors loaded and verified), then the median of ``--rounds`` queries
once loaded. Beside it, in processes of their own: numpy (``X @ q`` in float32, ``argpartition``,
BLAS pinned to two threads with threadpoolctl, median of the rounds) and, for the first query,
``pyarrow.parquet.read_table`` of the space's vectors.parquet with its conversion to numpy and
``hashlib.sha256`` of the file. Goals: loaded at most 1.0x numpy, the first query at most 1.0x
read + convert + hash, the peak at most 1.2x the float32 matrix. Printed, not goals: numpy
unpinned, faiss ``IndexFlatIP``, hnswlib (M=16, ef_construction=200, ef 64) with its recall@10,
and 1,000 single-node ``index`` calls (time and disk), which ``--only-numpy`` leaves out.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import machine_load, measured, uuid7  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
MODEL = "Xenova/all-MiniLM-L6-v2"
DIMENSION = 384
SEED = 20_261_229
QUERIES = 50
LIMIT = 10
# The benchmark build's tree, kept out of the repository and between runs.
CACHE = REPO / "build-bench" / "data"


def windows(count: int, seed: int) -> list[str]:
    """Seeded windows of 6 to 14 words from the pydoc topics."""
    from pydoc_data import topics

    words = " ".join(topics.topics[k] for k in sorted(topics.topics)).split()
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        n = rng.randint(6, 14)
        start = rng.randrange(len(words) - n)
        out.append(" ".join(words[start:start + n]))
    return out


def minilm(texts: list[str]):
    """Mean-pooled, unit-length MiniLM embeddings, or None when the model cannot be had."""
    try:
        import numpy as np
        import onnxruntime
        from huggingface_hub import hf_hub_download
        from tokenizers import Tokenizer
    except ImportError as missing:
        print(f"note: {missing.name} is not installed", file=sys.stderr)
        return None
    try:
        tokenizer = Tokenizer.from_pretrained(MODEL)
        model = hf_hub_download(MODEL, "onnx/model.onnx")
    except Exception as failure:  # the hub unreachable or the model not served
        print(f"note: {MODEL} could not be fetched: {failure}", file=sys.stderr)
        return None
    # Newer tokenizers encode through a compiled form.
    encoder = tokenizer.compile() if hasattr(tokenizer, "compile") else tokenizer
    options = onnxruntime.SessionOptions()
    # The embeddings are made once; a shared machine keeps most of its cores.
    options.intra_op_num_threads = 2
    options.inter_op_num_threads = 1
    session = onnxruntime.InferenceSession(model, options, providers=["CPUExecutionProvider"])
    names = {i.name for i in session.get_inputs()}
    out = np.empty((len(texts), DIMENSION), np.float32)
    encoded = encoder.encode_batch(texts)
    lengths = np.array([sum(e.attention_mask) for e in encoded])
    # Windows of like length share a batch, so little of each batch is padding; a few windows
    # of code run to a hundred tokens and would otherwise widen every batch they fall in.
    order = np.argsort(lengths, kind="stable")
    for start in range(0, len(texts), 256):
        rows = order[start:start + 256]
        width = int(lengths[rows].max())
        ids = np.array([encoded[r].ids[:width] for r in rows], np.int64)
        mask = np.array([encoded[r].attention_mask[:width] for r in rows], np.int64)
        feeds = {"input_ids": ids, "attention_mask": mask}
        if "token_type_ids" in names:
            feeds["token_type_ids"] = np.zeros_like(ids)
        hidden = session.run(None, feeds)[0]
        pooled = (hidden * mask[..., None]).sum(1) / mask.sum(1, keepdims=True)
        out[rows] = pooled / np.linalg.norm(pooled, axis=1, keepdims=True)
    return out


def vectors(rows: int, random_only: bool) -> tuple[str, str, str]:
    """The matrix and the queries as .npy files in the cache, and how they were made. Random
    vectors stand in, under names of their own, only while the model cannot be had."""
    import numpy as np

    CACHE.mkdir(parents=True, exist_ok=True)
    matrix = CACHE / f"vector_search_minilm_{rows}.npy"
    queries = CACHE / f"vector_search_minilm_{rows}_queries.npy"
    if matrix.exists() and queries.exists() and not random_only:
        return str(matrix), str(queries), f"{MODEL} embeddings of pydoc topic windows"
    made = None if random_only else minilm(windows(rows, SEED))
    asked = minilm(windows(QUERIES, SEED + 1)) if made is not None else None
    if made is not None and asked is not None:
        np.save(matrix, made)
        np.save(queries, asked)
        return str(matrix), str(queries), f"{MODEL} embeddings of pydoc topic windows"
    matrix = CACHE / f"vector_search_random_{rows}.npy"
    queries = CACHE / f"vector_search_random_{rows}_queries.npy"
    rng = np.random.default_rng(SEED)
    made = rng.standard_normal((rows, DIMENSION), dtype=np.float32)
    asked = rng.standard_normal((QUERIES, DIMENSION), dtype=np.float32)
    made /= np.linalg.norm(made, axis=1, keepdims=True)
    asked /= np.linalg.norm(asked, axis=1, keepdims=True)
    np.save(matrix, made)
    np.save(queries, asked)
    why = "asked for" if random_only else "the MiniLM model could not be had"
    return str(matrix), str(queries), f"seeded random unit vectors ({why})"


def prepare(folder: str, matrix_path: str) -> None:
    import numpy as np
    import pyarrow as pa

    import knotwright

    matrix = np.load(matrix_path, mmap_mode="r")
    os.makedirs(os.path.join(folder, "project"))
    kw = knotwright.KnotWright(os.path.join(folder, "project"))
    receipt = kw.add_nodes("Doc", pa.table({"key": pa.array(np.arange(len(matrix)), pa.int64())}),
                           operation_uuid=str(uuid7()))
    ids = receipt.column("entity_uuid").to_pylist()
    uuids = [str(u if isinstance(u, uuid.UUID) else uuid.UUID(bytes=u)) for u in ids]
    rows = [{"node": u, "vector": matrix[i]} for i, u in enumerate(uuids)]
    kw.publish_caller_embeddings("minilm", rows, dimensions=DIMENSION,
                                 source_projection={"by": "bench"})
    Path(folder, "uuids.json").write_text(json.dumps(uuids))


def vectors_file(folder: str) -> str:
    found = sorted(Path(folder, "project", "embeddings").rglob("vectors.parquet"))
    return str(found[0])


def numpy_side(folder: str, matrix_path: str, queries_path: str, rounds: int, pinned: bool):
    import numpy as np
    import pyarrow.parquet as pq

    limiter = None
    if pinned:
        from threadpoolctl import threadpool_limits
        limiter = threadpool_limits(limits=2, user_api="blas")
    started = time.perf_counter()
    path = vectors_file(folder)
    table = pq.read_table(path)
    x = table.column("vector").combine_chunks().flatten().to_numpy().reshape(-1, DIMENSION)
    with open(path, "rb") as f:
        hashlib.sha256(f.read()).hexdigest()
    first_ms = (time.perf_counter() - started) * 1000.0
    del table
    x = np.load(matrix_path)
    queries = np.load(queries_path)
    times = []
    hits = []
    for r in range(rounds):
        q = queries[r % len(queries)]
        started = time.perf_counter()
        scores = x @ q
        top = np.argpartition(-scores, LIMIT)[:LIMIT]
        top = top[np.argsort(-scores[top])]
        times.append((time.perf_counter() - started) * 1000.0)
        if r < len(queries):
            hits.append(top.tolist())
    del limiter
    return {"first_ms": first_ms, "loaded_ms": statistics.median(times), "hits": hits}


def faiss_side(matrix_path: str, queries_path: str, rounds: int):
    import numpy as np

    try:
        import faiss
    except ImportError:
        return None
    x = np.load(matrix_path)
    queries = np.load(queries_path)
    faiss.omp_set_num_threads(2)  # the same two threads as the other sides
    index = faiss.IndexFlatIP(DIMENSION)
    index.add(x)
    times = []
    for r in range(rounds):
        started = time.perf_counter()
        index.search(queries[r % len(queries)][None, :], LIMIT)
        times.append((time.perf_counter() - started) * 1000.0)
    return {"loaded_ms": statistics.median(times)}


def hnsw_side(matrix_path: str, queries_path: str, rounds: int):
    import numpy as np

    try:
        import hnswlib
    except ImportError:
        return None
    x = np.load(matrix_path)
    queries = np.load(queries_path)
    started = time.perf_counter()
    index = hnswlib.Index(space="ip", dim=DIMENSION)
    index.init_index(max_elements=len(x), M=16, ef_construction=200, random_seed=SEED)
    index.add_items(x, np.arange(len(x)), num_threads=2)
    build_ms = (time.perf_counter() - started) * 1000.0
    index.set_ef(64)
    times = []
    hits = []
    for r in range(rounds):
        started = time.perf_counter()
        labels, _ = index.knn_query(queries[r % len(queries)][None, :], k=LIMIT, num_threads=1)
        times.append((time.perf_counter() - started) * 1000.0)
        if r < len(queries):
            hits.append(labels[0].tolist())
    return {"loaded_ms": statistics.median(times), "build_ms": build_ms, "hits": hits}


def index_calls(folder: str, calls: int):
    """`calls` single-node vector index calls on a project of their own."""
    import numpy as np

    import knotwright

    os.makedirs(os.path.join(folder, "indexed"))
    kw = knotwright.KnotWright(os.path.join(folder, "indexed"))
    nodes = [kw.add_node("Doc", key=i) for i in range(calls)]
    rng = np.random.default_rng(SEED)
    values = rng.standard_normal((calls, DIMENSION), dtype=np.float32)
    started = time.perf_counter()
    for i, node in enumerate(nodes):
        kw.index("Doc", node=node, vector=values[i].tolist(), space="minilm")
    elapsed = (time.perf_counter() - started) * 1000.0
    disk = sum(p.stat().st_size for p in Path(folder, "indexed").rglob("*") if p.is_file())
    return {"ms": elapsed, "disk_mib": disk / 2**20}


def child(args) -> None:
    side = args.side
    if side == "prepare":
        prepare(args.dir, args.matrix)
        out = {}
    elif side in ("numpy", "numpy_unpinned"):
        out = numpy_side(args.dir, args.matrix, args.queries, args.rounds, side == "numpy")
    elif side == "faiss":
        out = faiss_side(args.matrix, args.queries, args.rounds)
    elif side == "hnswlib":
        out = hnsw_side(args.matrix, args.queries, args.rounds)
    else:
        out = index_calls(args.dir, args.calls)
    print(json.dumps(out))


def recall(found: list[list[int]], exact: list[list[int]]) -> float:
    hit = sum(len(set(a) & set(b)) for a, b in zip(found, exact))
    return hit / max(1, sum(len(b) for b in exact))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(REPO / "build-bench" / "vector_search_bench"))
    parser.add_argument("--rows", type=int, default=250_000)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--random", action="store_true",
                        help="random unit vectors even when the model can be had")
    parser.add_argument("--only-numpy", action="store_true",
                        help="compare with numpy alone: no faiss, hnswlib or index calls")
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--side", default="")
    parser.add_argument("--matrix", default="")
    parser.add_argument("--queries", default="")
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    rows = max(1000, int(args.rows * args.scale))
    calls = max(10, int(args.calls * args.scale))
    matrix, queries, kind = vectors(rows, args.random)
    print(f"vectors: {rows} x {DIMENSION}, {kind}")
    print(f"machine load (1, 5, 15 min) at the start: {machine_load()}", flush=True)
    script = str(Path(__file__).resolve())
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        common = ["--dir", folder, "--matrix", matrix, "--queries", queries,
                  "--rounds", str(args.rounds), "--calls", str(calls)]
        measured(script, [*common, "--side", "prepare"], "prepare")
        import numpy as np

        query_file = os.path.join(folder, "queries.f32")
        np.load(queries).astype(np.float32).tofile(query_file)
        from bench_support import run_measured

        out, ours_rss = run_measured(
            [args.binary, os.path.join(folder, "project"), "minilm", "Doc", query_file,
             str(args.rounds), str(LIMIT)], "knotwright")
        ours = json.loads(out.strip().splitlines()[-1])
        pinned, pinned_rss = measured(script, [*common, "--side", "numpy"], "numpy")
        unpinned, _ = measured(script, [*common, "--side", "numpy_unpinned"], "numpy unpinned")
        faiss = hnsw = calls_out = None
        if not args.only_numpy:
            faiss, _ = measured(script, [*common, "--side", "faiss"], "faiss")
            hnsw, _ = measured(script, [*common, "--side", "hnswlib"], "hnswlib")
            calls_out, _ = measured(script, [*common, "--side", "index"], "index")
        row_uuids = [uuid.UUID(u).hex for u in json.loads(Path(folder, "uuids.json").read_text())]

    numpy_uuids = [[row_uuids[i] for i in hits] for hits in pinned["hits"]]
    matrix_mib = rows * DIMENSION * 4 / 2**20
    print(f"knotwright: first query {ours['first_ms']:.1f} ms, loaded {ours['loaded_ms']:.2f} ms "
          f"(query alone {ours['loaded_query_ms']:.2f} ms, SIMD {ours['simd']}), "
          f"peak {ours_rss:.0f} MiB; top {LIMIT} shared with numpy's "
          f"{recall(ours['hits'], numpy_uuids):.3f}")
    print(f"numpy (BLAS on two threads): read+convert+sha256 {pinned['first_ms']:.1f} ms, loaded "
          f"{pinned['loaded_ms']:.2f} ms, peak {pinned_rss:.0f} MiB; unpinned loaded "
          f"{unpinned['loaded_ms']:.2f} ms")
    if faiss:
        print(f"faiss IndexFlatIP: loaded {faiss['loaded_ms']:.2f} ms")
    elif not args.only_numpy:
        print("faiss: not installed")
    if hnsw:
        print(f"hnswlib (M=16, ef_construction=200, ef 64): build {hnsw['build_ms']:.0f} ms, "
              f"query {hnsw['loaded_ms']:.3f} ms, recall@10 "
              f"{recall(hnsw['hits'], pinned['hits']):.3f}")
    elif not args.only_numpy:
        print("hnswlib: not installed")
    if calls_out:
        print(f"{calls} single-node index calls: {calls_out['ms']:.0f} ms "
              f"({calls_out['ms'] / calls:.1f} ms each), project on disk "
              f"{calls_out['disk_mib']:.1f} MiB")
    print(f"ratio loaded knotwright / numpy: {ours['loaded_ms'] / pinned['loaded_ms']:.2f} "
          f"(goal at most 1.00)")
    print(f"ratio first query knotwright / read+convert+sha256: "
          f"{ours['first_ms'] / pinned['first_ms']:.2f} (goal at most 1.00)")
    print(f"ratio peak knotwright / float32 matrix: {ours_rss / matrix_mib:.2f} "
          f"(goal at most 1.20)")
    print(f"machine load (1, 5, 15 min) at the end: {machine_load()}")


if __name__ == "__main__":
    main()
