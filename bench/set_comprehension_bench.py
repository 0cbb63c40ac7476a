"""SET clauses whose later items read a pattern comprehension, over a chain of N nodes
(`(:N {k: i})-[:R]->(:N {k: i + 1})`), in memory:

    seen       SET n.a = n.k, n.s = [(n)-->(m) | m.a]                 the read is made again
    unseen     SET n.a = n.k, n.s = [(n)-->(m) | m.b], n.b = 1        written later only: once
    other      SET n.a = n.k, n.s = [(n)-->(m) | m.a],
                   n.t = [(n)-->(m) | m.k]                              only the first made again
    first      SET n.s = [(n)-->(m) | m.a], n.a = n.k                 read before any write
    behind     SET n.a = n.k, n.s = [(n)<--(m) | m.a]                 each row reads what the row
                                                                        before it wrote
    behind-2   SET n.a = n.k SET n.s = [(n)<--(m) | m.a]              the same as two clauses

MERGE actions reading comprehensions, over a chain of `(:C {id: i})-[:R]->(:C {id: i + 1})` of
the same size (or none, for `merge-create`):

    merge-create   UNWIND range(1, N) AS i MERGE (n:C {id: i})
                       ON CREATE SET n.t = [(n)<--(m) | m.a]               an empty graph
    merge-match    UNWIND range(1, N) AS i MERGE (n:C {id: i})
                       ON MATCH SET n.t = [(n)<--(m) | m.a]
    merge-behind   UNWIND range(1, N) AS i MERGE (n:C {id: i})
                       ON MATCH SET n.a = i, n.t = [(n)<--(m) | m.a]       each row reads what
                                                                           the row before wrote
    merge-path     MATCH (n:C) MERGE (n)-[:S]->(x:X {id: n.id})
                       ON CREATE SET x.t = [(n)<--(m) | m.id]

A list that nests one level deeper at every node of a chain of `depth` nodes:

    nested     MATCH (n:N) SET n.t = [(n)<--(m) | m.t]      each row's list holds the list of
                                                             the row before it

    python bench/set_comprehension_bench.py [--nodes 40000] [--behind-nodes 2000] [--runs 3]
                                            [--merge-rows 1000,2000,4000]
                                            [--nested-depths 8,16,32,48]

Where the runs' lists of different depths joined as heterogeneous values, `nested` doubled its
time with every node (16 nodes past 40 s); lists nested past 49 levels are more than a stored
property holds, so the depths stop below that.

The `behind` pair and the MERGE shapes run over chains of their own size: where each row went
alone, their time grew with the square of the rows (seconds at a few thousand).

Each statement runs on a graph of its own, built before it and not timed; the best of the runs
is printed. Pin it on a shared machine (taskset) and compare builds in turns.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import machine_load  # noqa: E402

STATEMENTS = {
    "seen": "MATCH (n:N) SET n.a = n.k, n.s = [(n)-->(m) | m.a]",
    "unseen": "MATCH (n:N) SET n.a = n.k, n.s = [(n)-->(m) | m.b], n.b = 1",
    "other": "MATCH (n:N) SET n.a = n.k, n.s = [(n)-->(m) | m.a], n.t = [(n)-->(m) | m.k]",
    "first": "MATCH (n:N) SET n.s = [(n)-->(m) | m.a], n.a = n.k",
    "behind": "MATCH (n:N) SET n.a = n.k, n.s = [(n)<--(m) | m.a]",
    "behind-2": "MATCH (n:N) SET n.a = n.k SET n.s = [(n)<--(m) | m.a]",
}

NESTED = "MATCH (n:N) SET n.t = [(n)<--(m) | m.t]"

MERGES = {
    "merge-create": "UNWIND range(1, $n) AS i MERGE (n:C {id: i}) "
                    "ON CREATE SET n.t = [(n)<--(m) | m.a]",
    "merge-match": "UNWIND range(1, $n) AS i MERGE (n:C {id: i}) "
                   "ON MATCH SET n.t = [(n)<--(m) | m.a]",
    "merge-behind": "UNWIND range(1, $n) AS i MERGE (n:C {id: i}) "
                    "ON MATCH SET n.a = i, n.t = [(n)<--(m) | m.a]",
    "merge-path": "MATCH (n:C) MERGE (n)-[:S]->(x:X {id: n.id}) "
                  "ON CREATE SET x.t = [(n)<--(m) | m.id]",
}


def merge_chain(nodes: int, empty: bool):
    import knotwright

    engine = knotwright.KnotWright()
    if empty:
        return engine
    engine.execute("UNWIND range(1, $n) AS i CREATE (:C {id: i})", {"n": nodes})
    engine.execute("UNWIND range(1, $n - 1) AS i MATCH (a:C {id: i}), (b:C {id: i + 1}) "
                   "CREATE (a)-[:R]->(b)", {"n": nodes})
    return engine


def chain(nodes: int):
    import knotwright

    engine = knotwright.KnotWright()
    engine.execute("UNWIND range(1, $n) AS i CREATE (:N {k: i})", {"n": nodes})
    engine.execute("UNWIND range(1, $n - 1) AS i MATCH (a:N {k: i}), (b:N {k: i + 1}) "
                   "CREATE (a)-[:R]->(b)", {"n": nodes})
    return engine


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=40_000)
    parser.add_argument("--behind-nodes", type=int, default=2_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--merge-rows", default="1000,2000,4000")
    parser.add_argument("--nested-depths", default="8,16,32,48")
    args = parser.parse_args()
    print(f"{args.nodes} nodes ({args.behind_nodes} for behind), best of {args.runs}; "
          f"load {machine_load()}")
    for name, statement in STATEMENTS.items():
        nodes = args.behind_nodes if name.startswith("behind") else args.nodes
        best = float("inf")
        for _ in range(args.runs):
            engine = chain(nodes)
            started = time.perf_counter()
            row = engine.execute(statement).to_pylist()[0]
            best = min(best, time.perf_counter() - started)
        assert row["properties_set"] > 0, row
        print(f"{name:8s} {best * 1000:9.1f} ms")
    for name, statement in MERGES.items():
        for rows in (int(r) for r in args.merge_rows.split(",")):
            best = float("inf")
            for _ in range(args.runs):
                engine = merge_chain(rows, name == "merge-create")
                started = time.perf_counter()
                row = engine.execute(statement, {"n": rows}).to_pylist()[0]
                best = min(best, time.perf_counter() - started)
            assert row["properties_set"] >= rows, row
            print(f"{name:12s} {rows:6d} rows {best * 1000:9.1f} ms")
    for depth in (int(d) for d in args.nested_depths.split(",")):
        best = float("inf")
        for _ in range(args.runs):
            engine = chain(depth)
            started = time.perf_counter()
            row = engine.execute(NESTED).to_pylist()[0]
            best = min(best, time.perf_counter() - started)
        assert row["properties_set"] == depth, row
        print(f"nested       {depth:6d} deep {best * 1000:9.1f} ms")


if __name__ == "__main__":
    main()
