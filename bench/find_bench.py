"""find beside SQLite FTS5, numpy brute force and reciprocal-rank fusion in Python, on the same
documents in one run: 250,000 ``Doc`` nodes titled with the vector bench's seeded windows of
CPython's ``pydoc_data.topics``, and that bench's 384-value embeddings of those titles (MiniLM
through the hub when it answers, seeded random unit vectors otherwise, said so) published as the
space "minilm".

    python bench/find_bench.py [--rows 250000] [--rounds 50] [--scale 1.0] [--dir /tmp]
                               [--random]

For a rare, a medium and a common title word, each side runs in a process of its own (so each
peak is its own): the hybrid ``find(term, label="Doc", vector=q, space="minilm", limit=10)``
end to end against FTS5 (``MATCH ... ORDER BY bm25 LIMIT 10``) + numpy (``X @ q`` in float32,
``argpartition``, BLAS pinned to two threads) + RRF over both lists in Python; the text-only
``find`` against FTS5 alone; and the first hybrid ``find`` in a new process against the peer's
first query after opening its database and loading its matrix. Medians of ``--rounds``. Goals:
each at most 1.0x.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import re
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import machine_load, measured_command as side, uuid7  # noqa: E402
from vector_search_bench import SEED, vectors, windows  # noqa: E402

LIMIT = 10
RRF_K = 60


def pick_terms(titles: list[str]) -> list[str]:
    """A rare (about 20 titles), a medium (about 1%) and the most common word, by the titles
    holding each, ties by the word."""
    held = collections.Counter()
    for title in titles:
        held.update(set(re.findall(r"[a-z]+", title.lower())))
    ranked = sorted(held.items(), key=lambda kv: (-kv[1], kv[0]))

    def near(count: int) -> str:
        return min(ranked, key=lambda kv: (abs(kv[1] - count), kv[0]))[0]

    return [near(20), near(len(titles) // 100), ranked[0][0]]


def child_prepare(folder: Path, matrix_path: str, rows: int) -> None:
    import numpy as np
    import pyarrow as pa

    import knotwright

    titles = windows(rows, SEED)
    matrix = np.load(matrix_path, mmap_mode="r")
    (folder / "project").mkdir()
    kw = knotwright.KnotWright(str(folder / "project"))
    receipt = kw.add_nodes("Doc", pa.table({"title": titles}), operation_uuid=str(uuid7()))
    ids = receipt.column("entity_uuid").to_pylist()
    uuids = [str(u if isinstance(u, uuid.UUID) else uuid.UUID(bytes=u)) for u in ids]
    kw.publish_caller_embeddings("minilm", [{"node": u, "vector": matrix[i]}
                                            for i, u in enumerate(uuids)],
                                 dimensions=matrix.shape[1], source_projection={"by": "bench"})
    # The index a user builds once; find reuses it from then on.
    kw.index("Doc", properties=["title"])
    db = sqlite3.connect(folder / "fts5.db")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(title)")
    db.executemany("INSERT INTO docs(rowid, title) VALUES (?, ?)",
                   ((i, t) for i, t in enumerate(titles)))
    db.commit()
    db.close()
    print(json.dumps({}))


def child_ours(folder: Path, queries_path: str, terms: list[str], rounds: int) -> None:
    import numpy as np

    import knotwright

    queries = np.load(queries_path)
    started = time.perf_counter()
    kw = knotwright.KnotWright(str(folder / "project"))
    first = kw.find(terms[1], label="Doc", vector=queries[0].tolist(), space="minilm",
                    limit=LIMIT)
    out = {"first_ms": (time.perf_counter() - started) * 1000.0, "first_rows": first.num_rows}
    for i, term in enumerate(terms):
        hybrid, text = [], []
        for r in range(rounds):
            q = queries[r % len(queries)].tolist()
            t = time.perf_counter()
            kw.find(term, label="Doc", vector=q, space="minilm", limit=LIMIT)
            hybrid.append((time.perf_counter() - t) * 1000.0)
            t = time.perf_counter()
            kw.find(term, label="Doc", limit=LIMIT)
            text.append((time.perf_counter() - t) * 1000.0)
        out[f"hybrid_{i}_ms"] = statistics.median(hybrid)
        out[f"text_{i}_ms"] = statistics.median(text)
    print(json.dumps(out))


def child_peer(folder: Path, matrix_path: str, queries_path: str, terms: list[str],
               rounds: int) -> None:
    import numpy as np
    from threadpoolctl import threadpool_limits

    limiter = threadpool_limits(limits=2, user_api="blas")
    queries = np.load(queries_path)

    def text_hits(db, term):
        return [r for (r,) in db.execute(
            "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT ?",
            (term, LIMIT))]

    def vector_hits(x, q):
        scores = x @ q
        top = np.argpartition(-scores, LIMIT)[:LIMIT]
        return top[np.argsort(-scores[top], kind="stable")].tolist()

    def fused(text, vector):
        score = collections.defaultdict(float)
        for hits in (text, vector):
            for rank, row in enumerate(hits, 1):
                score[row] += 1.0 / (RRF_K + rank)
        return sorted(score, key=lambda row: (-score[row], row))[:LIMIT]

    started = time.perf_counter()
    db = sqlite3.connect(folder / "fts5.db")
    x = np.load(matrix_path)
    first = fused(text_hits(db, terms[1]), vector_hits(x, queries[0]))
    out = {"first_ms": (time.perf_counter() - started) * 1000.0, "first_rows": len(first)}
    for i, term in enumerate(terms):
        hybrid, text = [], []
        for r in range(rounds):
            q = queries[r % len(queries)]
            t = time.perf_counter()
            fused(text_hits(db, term), vector_hits(x, q))
            hybrid.append((time.perf_counter() - t) * 1000.0)
            t = time.perf_counter()
            text_hits(db, term)
            text.append((time.perf_counter() - t) * 1000.0)
        out[f"hybrid_{i}_ms"] = statistics.median(hybrid)
        out[f"text_{i}_ms"] = statistics.median(text)
    del limiter
    print(json.dumps(out))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=250_000)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--random", action="store_true")
    parser.add_argument("--child", nargs="+")
    args = parser.parse_args()
    if args.child:
        which, folder, *rest = args.child
        if which == "prepare":
            child_prepare(Path(folder), rest[0], int(rest[1]))
        elif which == "ours":
            child_ours(Path(folder), rest[0], json.loads(rest[1]), args.rounds)
        else:
            child_peer(Path(folder), rest[0], rest[1], json.loads(rest[2]), args.rounds)
        return

    rows = max(LIMIT + 1, int(args.rows * args.scale))
    matrix_path, queries_path, made_by = vectors(rows, args.random)
    print(f"{rows} titles, vectors: {made_by}", flush=True)
    print(f"machine load (1, 5, 15 min) at the start: {machine_load()}", flush=True)
    terms = pick_terms(windows(rows, SEED))
    me = [sys.executable, __file__, "--rounds", str(args.rounds), "--child"]
    scratch = Path(tempfile.mkdtemp(prefix="kw-find-bench-", dir=args.dir))
    try:
        side(me + ["prepare", str(scratch), matrix_path, str(rows)], "prepare")
        ours, ours_rss = side(me + ["ours", str(scratch), queries_path, json.dumps(terms)],
                              "ours")
        peer, peer_rss = side(me + ["peer", str(scratch), matrix_path, queries_path,
                                    json.dumps(terms)], "peer")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for i, (kind, term) in enumerate(zip(("rare", "medium", "common"), terms)):
        for what, label in (("hybrid", "FTS5 + numpy + RRF"), ("text", "FTS5")):
            key = f"{what}_{i}_ms"
            print(f"{what} {kind} '{term}': find {ours[key]:.2f} ms, {label} {peer[key]:.2f} ms")
            print(f"ratio {what} {kind}: {ours[key] / peer[key]:.2f} (goal 1.0)")
    print(f"first hybrid find in a new process: {ours['first_ms']:.0f} ms; peer open + load + "
          f"query: {peer['first_ms']:.0f} ms")
    print(f"ratio first query: {ours['first_ms'] / peer['first_ms']:.2f} (goal 1.0)")
    print(f"peak: find {ours_rss:.0f} MiB, peer {peer_rss:.0f} MiB")
    print(f"machine load (1, 5, 15 min) at the end: {machine_load()}")


if __name__ == "__main__":
    main()
