"""Write statements from Python over a project directory against the same statements in Kuzu,
in one run, each side timed around its own execute call:

    UNWIND range(1, N) AS i CREATE (:P {id: i})                      N = 100,000
    MATCH (n:P) SET n.v = n.id * 2                                    over those N nodes
    UNWIND range(1, K) AS i MERGE (:K {key: i})                       K = 10,000 (all created)
    the same MERGE again                                              (all matched)
    MATCH (a:A), (b:A) WHERE b.id = a.id + 1 MERGE (a)-[:N]->(b)      over R nodes, R = 1,000

    PYTHONPATH=python python bench/write_merge_bench.py [--nodes N] [--keys K] [--chain R]

The ratio printed is engine time over Kuzu time; Kuzu is skipped when it cannot be imported.
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

from knotwright import _knotwright_rs as native


def timed(run) -> float:
    start = time.perf_counter()
    run()
    return (time.perf_counter() - start) * 1000


def statements(nodes: int, keys: int, chain: int) -> list[tuple[str, str]]:
    merge_keys = f"UNWIND range(1, {keys}) AS i MERGE (:K {{key: i}})"
    return [
        ("create", f"UNWIND range(1, {nodes}) AS i CREATE (:P {{id: i}})"),
        ("set", "MATCH (n:P) SET n.v = n.id * 2"),
        ("merge_new", merge_keys),
        ("merge_found", merge_keys),
        ("chain_nodes", f"UNWIND range(1, {chain}) AS i CREATE (:A {{id: i}})"),
        ("merge_edges", "MATCH (a:A), (b:A) WHERE b.id = a.id + 1 MERGE (a)-[:N]->(b)"),
    ]


def engine_times(steps: list[tuple[str, str]]) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as tmp:
        engine = native.KnotWright(tmp)
        return {name: timed(lambda q=query: engine.execute(q)) for name, query in steps}


def kuzu_times(steps: list[tuple[str, str]]) -> dict[str, float] | None:
    try:
        import kuzu  # noqa: PLC0415
    except ImportError:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        conn = kuzu.Connection(kuzu.Database(str(Path(tmp) / "db")))
        for schema in (
            "CREATE NODE TABLE P(id INT64, v INT64, PRIMARY KEY(id))",
            "CREATE NODE TABLE K(key INT64, PRIMARY KEY(key))",
            "CREATE NODE TABLE A(id INT64, PRIMARY KEY(id))",
            "CREATE REL TABLE N(FROM A TO A)",
        ):
            conn.execute(schema)
        return {name: timed(lambda q=query: conn.execute(q)) for name, query in steps}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--keys", type=int, default=10_000)
    parser.add_argument("--chain", type=int, default=1_000)
    args = parser.parse_args()
    steps = statements(args.nodes, args.keys, args.chain)
    ours = engine_times(steps)
    theirs = kuzu_times(steps)
    for name, ms in ours.items():
        line = f"{name:12s} engine {ms:10.1f} ms"
        if theirs is not None:
            line += f"   kuzu {theirs[name]:10.1f} ms   ratio {ms / theirs[name]:6.2f}"
        print(line)
    if theirs is None:
        print("kuzu is not installed: no ratios")


if __name__ == "__main__":
    main()
