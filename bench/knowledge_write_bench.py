"""One knowledge write end to end on a project that already holds `--stored` records of its
family: ``attach_evidence`` beside `--stored` evidence links, ``record_assertion_status`` beside
`--stored` status events. Beside it, on the project the write left behind, the store's own
publication of the same participants (the tables the write replaced published anew with the
same bytes, the others carried over by link: ``BM_RepublishProjectParticipants`` of
``store_publication_bench``), which is the floor of any write; and one SQLite transaction (WAL,
synchronous=FULL) per record inserting the same row into a table of the same size. Each side
runs in its own process, so its peak memory is its own; seeding is not timed.

    python bench/knowledge_write_bench.py [--stored 1000 10000] [--status-stored 1000]
                                          [--writes 20] [--dir /tmp]
                                          [--binary build-bench/store_publication_bench]

Evidence links are seeded by one assertion-evidence bundle; status events by one status write
each (10,000 of them take many minutes), so the status sizes are a list of their own.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
import uuid

from pathlib import Path

from bench_support import run_measured, run_side, uuid7

REPO = Path(__file__).resolve().parents[1]


def median_ms(samples: list[float]) -> float:
    return statistics.median(samples) * 1000


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def written_tables(root: str) -> str:
    """The participants the last write published anew (a file of its own, not a link to the
    parent generation's), as "capability/family" separated by commas."""
    with open(os.path.join(root, "CURRENT")) as f:
        generation = json.load(f)["generation_uuid"]
    folder = os.path.join(root, "generations", generation, "participants")
    names = []
    for capability in sorted(os.listdir(folder)):
        for name in sorted(os.listdir(os.path.join(folder, capability))):
            if os.stat(os.path.join(folder, capability, name)).st_nlink == 1:
                names.append(f"{capability}/{name.split('.')[0]}")
    return ",".join(names)


def engine_project(directory: str):
    import knotwright

    root = tempfile.mkdtemp(dir=directory, prefix="kw-knowledge-")
    kw = knotwright.KnotWright(root)
    for capability in ("knowledge", "provenance", "epistemic"):
        kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id=capability,
                             capability_version=1)
    row = kw.execute("CREATE (a:Person)-[:KNOWS]->(b:Person) RETURN a, b").to_pylist()[0]
    ada = str(uuid.UUID(bytes=row["a"]["node_uuid"]))
    bob = str(uuid.UUID(bytes=row["b"]["node_uuid"]))
    refs = [{"graph_uuid": ada, "graph_kind": "node", "role": "subject", "ordinal": 0},
            {"graph_uuid": bob, "graph_kind": "node", "role": "object", "ordinal": 0}]
    return kw, root, ada, refs


def engine_evidence(stored: int, writes: int, directory: str) -> dict:
    kw, root, ada, refs = engine_project(directory)
    assertion = str(uuid7())
    evidence = [{"evidence_uuid": str(uuid7()), "source_uuid": str(uuid.uuid4()),
                 "source_kind": "document", "role": "supports", "weight": 0.5}
                for _ in range(stored)]
    kw.create_assertion_with_evidence(operation_uuid=str(uuid7()), assertion_uuid=assertion,
                                      claim="seeded", graph_refs=refs, evidence=evidence)
    samples = []
    for _ in range(writes):
        started = time.perf_counter()
        kw.attach_evidence(operation_uuid=str(uuid7()), evidence_uuid=str(uuid7()),
                           assertion_uuid=assertion, source_uuid=ada, source_kind="graph_node",
                           role="supports", weight=0.8)
        samples.append(time.perf_counter() - started)
    return {"ms": median_ms(samples), "peak_mib": peak_mib(), "project": root,
            "replaced": written_tables(root)}


def engine_status(stored: int, writes: int, directory: str) -> dict:
    kw, root, _, refs = engine_project(directory)
    assertion, event = str(uuid7()), None
    first = kw.create_assertion(operation_uuid=str(uuid7()), assertion_uuid=assertion,
                                claim="seeded", graph_refs=refs).to_pylist()[0]
    event = str(uuid.UUID(bytes=first["provenance_uuid"]))

    def record() -> None:
        kw.record_assertion_status(operation_uuid=str(uuid7()), status_event_uuid=str(uuid7()),
                                   assertion_uuid=assertion, status="supported",
                                   provenance_uuid=event)

    for _ in range(stored):
        record()
    samples = []
    for _ in range(writes):
        started = time.perf_counter()
        record()
        samples.append(time.perf_counter() - started)
    return {"ms": median_ms(samples), "peak_mib": peak_mib(), "project": root,
            "replaced": written_tables(root)}


def sqlite_row() -> tuple:
    return (uuid7().bytes, b"a" * 16, uuid.uuid4().bytes, "document", "supports", 0.5, b"p" * 16,
            time.time_ns() // 1000)


def sqlite_side(stored: int, writes: int, directory: str) -> dict:
    with tempfile.TemporaryDirectory(dir=directory) as scratch:
        db = sqlite3.connect(os.path.join(scratch, "bench.db"), isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        db.execute("CREATE TABLE records (uuid BLOB PRIMARY KEY, assertion BLOB, source BLOB, "
                   "kind TEXT, role TEXT, weight REAL, provenance BLOB, recorded_at INTEGER)")
        db.execute("BEGIN")
        db.executemany("INSERT INTO records VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       (sqlite_row() for _ in range(stored)))
        db.execute("COMMIT")
        samples = []
        for _ in range(writes):
            started = time.perf_counter()
            db.execute("BEGIN")
            db.execute("INSERT INTO records VALUES (?, ?, ?, ?, ?, ?, ?, ?)", sqlite_row())
            db.execute("COMMIT")
            samples.append(time.perf_counter() - started)
        db.close()
    return {"ms": median_ms(samples), "peak_mib": peak_mib()}


def floor_side(binary: str, engine: dict) -> tuple[float, float]:
    """The store's publication of the participants the engine's last write published, on the
    project it left: (ms per publication, peak MiB)."""
    os.environ["KW_BENCH_PROJECT"] = engine["project"]
    os.environ["KW_BENCH_REPLACED"] = engine["replaced"]
    out, rss = run_measured([binary, "--benchmark_filter=BM_RepublishProjectParticipants",
                             "--benchmark_format=json"], "store floor")
    result = json.loads(out)["benchmarks"][0]
    if result.get("error_occurred"):
        raise SystemExit(result.get("error_message"))
    return float(result["real_time"]), rss


SIDES = {"evidence": engine_evidence, "status": engine_status, "sqlite": sqlite_side}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--stored", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--status-stored", type=int, nargs="+", default=[1000])
    parser.add_argument("--writes", type=int, default=20)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--binary", default=str(REPO / "build-bench" / "store_publication_bench"))
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(SIDES[args.child](args.stored[0], args.writes, args.dir)))
        return
    runs = [("evidence", n) for n in args.stored] + [("status", n) for n in args.status_stored]
    for side, stored in runs:
        options = ["--stored", str(stored), "--writes", str(args.writes), "--dir", args.dir]
        engine = run_side(__file__, side, options)
        sqlite = run_side(__file__, "sqlite", options)
        if engine is None or sqlite is None:
            continue
        try:
            floor_ms, floor_rss = floor_side(args.binary, engine)
        finally:
            shutil.rmtree(engine["project"], ignore_errors=True)
        print(f"{side} write beside {stored} records: {engine['ms']:.2f} ms "
              f"(peak {engine['peak_mib']:.0f} MiB); store floor {floor_ms:.2f} ms "
              f"(peak {floor_rss:.0f} MiB, tables {engine['replaced']}); "
              f"sqlite transaction {sqlite['ms']:.3f} ms")
        print(f"ratio {side} write at {stored} / store floor: {engine['ms'] / floor_ms:.2f} "
              f"(goal at most 1.25)")
        print(f"ratio {side} write at {stored} / sqlite: {engine['ms'] / sqlite['ms']:.1f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
