"""``list_provenance_history(subject_uuid=...)`` over a generation whose lineage table holds
`--rows` rows (1,000,000 is the tables' cap), cold (first call of a fresh engine) and warm (the
median of later calls), beside DuckDB joining the same generation's ``lineage.parquet`` and
``events.parquet`` ``WHERE subject_uuid = ?``. Each side runs in its own process, so its peak
memory is its own; seeding (one bulk load of `--rows` nodes, one lineage row each) is not timed.

    python bench/provenance_history_bench.py [--rows 1000000] [--calls 5] [--dir /tmp]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import sys
import tempfile
import time
import uuid

from bench_support import run_side, uuid7


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def seed(directory: str, rows: int) -> tuple[str, str]:
    """A project with `rows` lineage rows, and the subject the calls look up (the last row's)."""
    import pyarrow as pa
    import knotwright

    root = tempfile.mkdtemp(dir=directory, prefix="kw-history-")
    kw = knotwright.KnotWright(root)
    kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="provenance",
                         capability_version=1)
    receipt = kw.add_nodes("P", pa.table({"i": pa.array(range(rows), pa.int64())}),
                           operation_uuid=str(uuid7()))
    subject = str(uuid.UUID(bytes=receipt.column("entity_uuid")[rows - 1].as_py()))
    kw.close()
    return root, subject


def generation_folder(root: str) -> str:
    with open(os.path.join(root, "CURRENT")) as f:
        generation = json.load(f)["generation_uuid"]
    return os.path.join(root, "generations", generation, "participants", "provenance")


def engine_side(root: str, subject: str, calls: int) -> dict:
    import knotwright

    kw = knotwright.KnotWright(root)
    start = time.perf_counter()
    first = kw.list_provenance_history(subject_uuid=subject)
    cold = time.perf_counter() - start
    warm = []
    for _ in range(calls):
        start = time.perf_counter()
        page = kw.list_provenance_history(subject_uuid=subject)
        warm.append(time.perf_counter() - start)
    assert page.num_rows == first.num_rows == 1
    return {"cold_ms": cold * 1000, "warm_ms": statistics.median(warm) * 1000,
            "peak_mib": peak_mib()}


def duckdb_side(root: str, subject: str, calls: int) -> dict:
    import duckdb

    folder = generation_folder(root)
    query = (f"SELECT e.*, l.* FROM read_parquet('{folder}/lineage.parquet') l "
             f"JOIN read_parquet('{folder}/events.parquet') e USING (provenance_uuid) "
             "WHERE l.subject_uuid = ?")
    key = uuid.UUID(subject).bytes
    conn = duckdb.connect()
    start = time.perf_counter()
    first = conn.execute(query, [key]).to_arrow_table()
    cold = time.perf_counter() - start
    warm = []
    for _ in range(calls):
        start = time.perf_counter()
        rows = conn.execute(query, [key]).to_arrow_table()
        warm.append(time.perf_counter() - start)
    assert rows.num_rows == first.num_rows == 1
    return {"cold_ms": cold * 1000, "warm_ms": statistics.median(warm) * 1000,
            "peak_mib": peak_mib()}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child")
    parser.add_argument("--root")
    parser.add_argument("--subject")
    args = parser.parse_args()
    if args.child == "seed":
        root, subject = seed(args.dir, args.rows)
        print(json.dumps({"root": root, "subject": subject}))
        return
    if args.child:
        side = engine_side if args.child == "engine" else duckdb_side
        print(json.dumps(side(args.root, args.subject, args.calls)))
        return
    # Seeded in a child of its own: a side's peak memory starts from its parent's.
    seeded = run_side(__file__, "seed", ["--rows", str(args.rows), "--dir", args.dir])
    if not seeded:
        sys.exit(1)
    root, subject = seeded["root"], seeded["subject"]
    options = ["--root", root, "--subject", subject, "--calls", str(args.calls)]
    engine = run_side(__file__, "engine", options)
    peer = run_side(__file__, "duckdb", options)
    print(f"provenance history over {args.rows} lineage rows")
    for name, side in (("engine", engine), ("duckdb", peer)):
        if side:
            print(f"  {name:7} cold {side['cold_ms']:9.1f} ms  warm {side['warm_ms']:9.1f} ms  "
                  f"peak {side['peak_mib']:8.1f} MiB")
    if engine and peer:
        # Goal: warm at most 1.0; cold is reported.
        print(f"ratio warm history engine/duckdb: {engine['warm_ms'] / peer['warm_ms']:.2f}")
        print(f"ratio cold history engine/duckdb: {engine['cold_ms'] / peer['cold_ms']:.2f}")
    if not (engine and peer):
        sys.exit(1)


if __name__ == "__main__":
    main()
