"""The full-text index of one label beside SQLite FTS5 and tantivy, on the same documents in one
run: 1 M ``Doc`` nodes, a 5-word title and a 60-word body each, words drawn from a seeded Zipf
distribution over 50,000 words.

    python bench/text_index_bench.py [--binary build-bench/text_index_bench] [--docs 1000000]
                                     [--rounds 50] [--scale 1.0] [--dir /tmp]

The project side loads the documents through ``add_nodes`` (not compared), then the binary
``text_index_bench`` (built with ``-DKW_BUILD_BENCH=ON``) times the phases of a build, ``index``
end to end, a rare, a medium and a very common term (limit 10, median of the rounds), one CREATE
without and with the index and the rebuild after one SET. SQLite FTS5 (the standard library's
``sqlite3``) loads the same rows in one transaction and answers ``MATCH … ORDER BY bm25 LIMIT
10``; tantivy (pip ``tantivy``) builds and answers the same when it can be imported. Goals: the
build at most 1.0x the FTS5 load, each query at most 1.0x FTS5's. Each side runs in a process of
its own, so each peak resident memory is its own.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import measured_command as side  # noqa: E402

VOCABULARY = 50_000
TITLE_WORDS = 5
BODY_WORDS = 60
SEED = 20_261_219
TOPOLOGY_ROWS = 1_000_000


def word(rank: int) -> str:
    """A distinct lower-case word of letters for every rank."""
    letters = []
    n = rank + 26 * 26  # at least three letters
    while n:
        n, r = divmod(n, 26)
        letters.append(chr(ord("a") + r))
    return "".join(reversed(letters))


# The terms asked for: a rare, a medium and a very common one (Zipf ranks).
TERMS = [word(40_000), word(500), word(0)]


def generate(docs: int, path: Path) -> None:
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(SEED)
    weights = 1.0 / np.arange(1, VOCABULARY + 1) ** 1.07
    weights /= weights.sum()
    vocabulary = [word(r) for r in range(VOCABULARY)]
    batches = []
    step = 100_000
    for start in range(0, docs, step):
        n = min(step, docs - start)
        picks = rng.choice(VOCABULARY, size=(n, TITLE_WORDS + BODY_WORDS), p=weights)
        titles = [" ".join(vocabulary[i] for i in row[:TITLE_WORDS]) for row in picks]
        bodies = [" ".join(vocabulary[i] for i in row[TITLE_WORDS:]) for row in picks]
        batches.append(pa.table({"title": titles, "body": bodies}))
    pq.write_table(pa.concat_tables(batches), path)


def child_load(data: Path, project: Path) -> None:
    import pyarrow.parquet as pq

    import knotwright

    table = pq.read_table(data)
    kw = knotwright.KnotWright(str(project))
    start = time.perf_counter()
    kw.add_nodes("Doc", table, operation_uuid="018f0000-0000-7000-8000-000000000001")
    print(json.dumps({"load_ms": (time.perf_counter() - start) * 1000.0}))


def timed_median(rounds: int, run) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def child_fts5(data: Path, folder: Path, rounds: int) -> None:
    import sqlite3

    import pyarrow.parquet as pq

    table = pq.read_table(data)
    rows = zip(table.column("title").to_pylist(), table.column("body").to_pylist())
    db = sqlite3.connect(str(folder / "fts5.db"))
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(title, body)")
    start = time.perf_counter()
    with db:
        db.executemany("INSERT INTO docs(title, body) VALUES (?, ?)", rows)
    out = {"build_ms": (time.perf_counter() - start) * 1000.0}
    query = "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10"
    for i, term in enumerate(TERMS):
        assert db.execute(query, (term,)).fetchall()
        out[f"query_{i}_ms"] = timed_median(rounds, lambda: db.execute(query, (term,)).fetchall())
    print(json.dumps(out))


def child_tantivy(data: Path, folder: Path, rounds: int) -> None:
    import pyarrow.parquet as pq
    import tantivy

    table = pq.read_table(data)
    builder = tantivy.SchemaBuilder()
    builder.add_text_field("title", stored=False)
    builder.add_text_field("body", stored=False)
    schema = builder.build()
    index = tantivy.Index(schema, path=str(folder))
    start = time.perf_counter()
    writer = index.writer()
    for title, body in zip(table.column("title").to_pylist(), table.column("body").to_pylist()):
        writer.add_document(tantivy.Document(title=title, body=body))
    writer.commit()
    writer.wait_merging_threads()
    out = {"build_ms": (time.perf_counter() - start) * 1000.0}
    index.reload()
    searcher = index.searcher()
    for i, term in enumerate(TERMS):
        parsed = index.parse_query(term, ["title", "body"])
        out[f"query_{i}_ms"] = timed_median(rounds, lambda: searcher.search(parsed, 10).hits)
    print(json.dumps(out))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", type=Path, default=Path("build-bench/text_index_bench"))
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child", nargs=3, metavar=("SIDE", "DATA", "FOLDER"))
    args = parser.parse_args()
    if args.child:
        which, data, folder = args.child
        if which == "load":
            child_load(Path(data), Path(folder))
        elif which == "fts5":
            child_fts5(Path(data), Path(folder), args.rounds)
        else:
            child_tantivy(Path(data), Path(folder), args.rounds)
        return

    # A text build reads at most 1,000,000 topology rows, and the two CREATE measurements add
    # a node each.
    docs = min(max(1, int(args.docs * args.scale)), TOPOLOGY_ROWS - 2)
    me = [sys.executable, __file__, "--rounds", str(args.rounds), "--child"]
    scratch = Path(tempfile.mkdtemp(prefix="kw-text-bench-", dir=args.dir))
    try:
        data = scratch / "docs.parquet"
        start = time.perf_counter()
        generate(docs, data)
        print(f"{docs} documents generated in {time.perf_counter() - start:.1f} s", flush=True)
        project = scratch / "kw"
        project.mkdir()
        loaded, load_rss = side(me + ["load", str(data), str(project)], "load")
        ours, ours_rss = side([str(args.binary), str(project), str(args.rounds), *TERMS], "ours")
        fts5_dir = scratch / "fts5"
        fts5_dir.mkdir()
        fts5, fts5_rss = side(me + ["fts5", str(data), str(fts5_dir)], "fts5")
        try:
            import tantivy  # noqa: F401

            tantivy_dir = scratch / "tantivy"
            tantivy_dir.mkdir()
            peer, peer_rss = side(me + ["tantivy", str(data), str(tantivy_dir)], "tantivy")
        except ImportError:
            peer, peer_rss = None, None
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"load through add_nodes: {loaded['load_ms']:.0f} ms (peak {load_rss:.0f} MiB, "
          "not compared)")
    print("build phases: " + ", ".join(
        f"{k[6:-3]} {ours[k]:.0f} ms" for k in ours if k.startswith("phase_")))
    ratio = ours["index_ms"] / fts5["build_ms"]
    print(f"build: index {ours['index_ms']:.0f} ms, FTS5 {fts5['build_ms']:.0f} ms, "
          f"ratio {ratio:.2f}x (goal 1.0x)")
    for i, (kind, term) in enumerate(zip(("rare", "medium", "very common"), TERMS)):
        key = f"query_{i}_ms"
        line = (f"query {kind} '{term}': ours {ours[key]:.3f} ms, FTS5 {fts5[key]:.3f} ms, "
                f"ratio {ours[key] / fts5[key]:.2f}x (goal 1.0x)")
        if peer is not None:
            line += f", tantivy {peer[key]:.3f} ms"
        print(line)
    if peer is not None:
        print(f"tantivy build {peer['build_ms']:.0f} ms")
    else:
        print("tantivy: not importable (make bench installs it)")
    print(f"peak RSS: ours {ours_rss:.0f} MiB, FTS5 {fts5_rss:.0f} MiB"
          + (f", tantivy {peer_rss:.0f} MiB" if peer_rss is not None else ""))
    if "set_error" in ours:
        print(f"rebuild after one SET: the SET was refused ({ours['set_error']})")
    else:
        print(f"rebuild after one SET: {ours['rebuild_after_set_ms']:.0f} ms")
    print(f"one CREATE: without the index {ours['create_without_index_ms']:.0f} ms, "
          f"with it {ours['create_with_index_ms']:.0f} ms")


if __name__ == "__main__":
    main()
