"""One composite transaction: `--mutations` graph mutations (half node creations, half edges
between them) and `--rows` knowledge rows (assertions with one graph reference each, under one
provenance event) published as one generation. Beside it, the same graph change as one Kuzu
transaction (``UNWIND $rows CREATE ...``) plus one SQLite transaction (WAL, synchronous=FULL)
inserting the knowledge rows: the engine should take at most their sum. Each side runs in its
own process and reports its own peak memory.

    python bench/composite_bench.py [--mutations 10000] [--rows 10000] [--dir /tmp]

Kuzu is installed by ``make bench``; when it is missing its side is skipped.
"""

from __future__ import annotations

import argparse
import json
import resource
import shutil
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

from bench_support import run_side, uuid7


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def workload(mutations: int, rows: int):
    nodes = [str(uuid7()) for _ in range(mutations // 2)]
    edges = [(str(uuid7()), nodes[i], nodes[(i + 1) % len(nodes)])
             for i in range(mutations - len(nodes))]
    assertions = [str(uuid7()) for _ in range(rows // 2)]
    return nodes, edges, assertions


def engine_side(mutations: int, rows: int, directory: str) -> dict:
    import knotwright

    folder = Path(tempfile.mkdtemp(prefix="kw-composite-", dir=directory))
    kw = knotwright.KnotWright(str(folder))
    for capability in ("provenance", "knowledge"):
        kw.enable_capability(operation_uuid=str(uuid7()), capability_id=capability,
                             capability_version=1)
    nodes, edges, assertions = workload(mutations, rows)
    op = str(uuid7())
    at = int(time.time() * 1_000_000) - 1_000_000
    event = knotwright.composite_provenance_uuid(op, "create_assertion", at)
    graph = [{"kind": "create_node", "node_uuid": n, "label": "Person",
              "properties": {"name": f"p{i}"}} for i, n in enumerate(nodes)]
    graph += [{"kind": "create_edge", "edge_uuid": e, "source_uuid": s, "target_uuid": t,
               "rel_type": "KNOWS", "properties": {"since": i}}
              for i, (e, s, t) in enumerate(edges)]
    knowledge = {
        "provenance_events": [{"operation_uuid": op, "event_kind": "create_assertion",
                               "recorded_at_micros": at}],
        "assertions": [{"assertion_uuid": a, "claim": f"claim {i}", "provenance_uuid": event,
                        "recorded_at_micros": at} for i, a in enumerate(assertions)],
        "assertion_graph_refs": [{"assertion_uuid": a, "graph_uuid": nodes[i % len(nodes)],
                                  "graph_kind": "node", "role": "subject", "ordinal": 0}
                                 for i, a in enumerate(assertions)],
    }
    started = time.perf_counter()
    kw.publish_composite_transaction(operation_uuid=op, graph_mutations=graph,
                                     knowledge=knowledge)
    seconds = time.perf_counter() - started
    kw.close()
    shutil.rmtree(folder, ignore_errors=True)
    return {"seconds": seconds, "peak_mib": peak_mib()}


def kuzu_side(mutations: int, rows: int, directory: str) -> dict:
    import kuzu

    folder = Path(tempfile.mkdtemp(prefix="kuzu-composite-", dir=directory))
    conn = kuzu.Connection(kuzu.Database(str(folder / "db")))
    conn.execute("CREATE NODE TABLE Person(id STRING, name STRING, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, id STRING, since INT64)")
    nodes, edges, _ = workload(mutations, rows)
    people = [{"id": n, "name": f"p{i}"} for i, n in enumerate(nodes)]
    knows = [{"id": e, "s": s, "t": t, "since": i} for i, (e, s, t) in enumerate(edges)]
    started = time.perf_counter()
    conn.execute("BEGIN TRANSACTION")
    conn.execute("UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name})", {"rows": people})
    conn.execute("UNWIND $rows AS r MATCH (a:Person {id: r.s}), (b:Person {id: r.t}) "
                 "CREATE (a)-[:KNOWS {id: r.id, since: r.since}]->(b)", {"rows": knows})
    conn.execute("COMMIT")
    seconds = time.perf_counter() - started
    shutil.rmtree(folder, ignore_errors=True)
    return {"seconds": seconds, "peak_mib": peak_mib()}


def sqlite_side(mutations: int, rows: int, directory: str) -> dict:
    folder = Path(tempfile.mkdtemp(prefix="sqlite-composite-", dir=directory))
    db = sqlite3.connect(folder / "bench.db", isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE assertion (uuid TEXT PRIMARY KEY, claim TEXT, provenance TEXT, "
               "recorded_at INTEGER)")
    db.execute("CREATE TABLE graph_ref (assertion TEXT, graph TEXT, kind TEXT, role TEXT, "
               "ordinal INTEGER, PRIMARY KEY (assertion, graph, role, ordinal))")
    nodes, _, assertions = workload(mutations, rows)
    event = str(uuid7())
    started = time.perf_counter()
    db.execute("BEGIN")
    db.executemany("INSERT INTO assertion VALUES (?, ?, ?, ?)",
                   ((a, f"claim {i}", event, i) for i, a in enumerate(assertions)))
    db.executemany("INSERT INTO graph_ref VALUES (?, ?, 'node', 'subject', 0)",
                   ((a, nodes[i % len(nodes)]) for i, a in enumerate(assertions)))
    db.execute("COMMIT")
    seconds = time.perf_counter() - started
    db.close()
    shutil.rmtree(folder, ignore_errors=True)
    return {"seconds": seconds, "peak_mib": peak_mib()}


SIDES = {"engine": engine_side, "kuzu": kuzu_side, "sqlite": sqlite_side}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mutations", type=int, default=10_000)
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child", choices=sorted(SIDES))
    args = parser.parse_args()
    if args.child:
        print(json.dumps(SIDES[args.child](args.mutations, args.rows, args.dir)))
        return
    options = ["--mutations", str(args.mutations), "--rows", str(args.rows), "--dir", args.dir]
    results = {side: run_side(__file__, side, options) for side in SIDES}
    for side, result in results.items():
        if result is None:
            print(f"{side:<7} skipped")
            continue
        print(f"{side:<7} {result['seconds'] * 1000:9.1f} ms   peak {result['peak_mib']:7.1f} MiB")
    engine, kuzu, lite = results["engine"], results["kuzu"], results["sqlite"]
    if engine and kuzu and lite:
        peers = kuzu["seconds"] + lite["seconds"]
        print(f"ratio engine / (kuzu + sqlite): {engine['seconds'] / peers:.2f}x (goal: at most 1.0x)")


if __name__ == "__main__":
    sys.exit(main())
