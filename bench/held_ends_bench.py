"""startNode of a relationship held in a list, over 1,000,000 ``A`` nodes and as many ``R``
relationships bulk loaded into a project: read whole by ``execute``, read as a stream, and read
after a ``SET`` of the same statement (which reads over the statement's pending writes).

    python bench/held_ends_bench.py [--nodes 1000000] [--rounds 5] [--dir /tmp] [--only NAME ...]
                                    [--set-rows 10000,100000]

Pin it (``taskset``) on a shared machine. Prints one JSON line per query: its rows and the
minimum and median seconds of ``--rounds`` runs (one for the streams).

Then a SET after a SET whose second clause reads the end of a relationship held in a list,
beside its twin that reads the end bound by the pattern, over ``(:A {k: i})-[:R]->(:B {k: i})``
of each ``--set-rows`` size in memory (a graph of its own for every run): one JSON line per
pair and size with the best seconds of each and their ratio held/bound. Where the SET read its
values a second time to stage them, the held end read the node tables again for every batch.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
import uuid

import numpy as np
import pyarrow as pa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import knotwright  # noqa: E402

QUERIES = {
    "execute": "MATCH ()-[e]->() WITH [e] AS es RETURN sum(startNode(es[0]).k) AS s",
    "stream": "MATCH ()-[e]->() WITH [e] AS es RETURN startNode(es[0]).k AS s",
    "after_set": "MATCH (x:A)-[e]->() WHERE x.k < 10 SET x.z = 1 WITH [e] AS es "
                 "RETURN sum(startNode(es[0]).k) AS s",
}


SET_PAIRS = {
    "set_reads_end": (
        "MATCH (s)-[r]->(e) WITH s, e, collect(r) AS rs UNWIND rs AS r "
        "SET e.a = 1 SET s.b = endNode(r).a + 1",
        "MATCH (s)-[r]->(e) SET e.a = 1 SET s.b = e.a + 1"),
    "set_of_end": (
        "MATCH ()-[r]->() WITH collect(r) AS rs UNWIND rs AS r WITH r, endNode(r) AS e "
        "SET e.a = 1 SET e.b = endNode(r).a + 1",
        "MATCH (s)-[r]->(e) SET e.a = 1 SET e.b = e.a + 1"),
}


def best_set_seconds(statement: str, rows: int, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        engine = knotwright.KnotWright()
        engine.execute("UNWIND range(1, $n) AS i CREATE (:A {k: i})-[:R]->(:B {k: i})",
                       {"n": rows})
        start = time.perf_counter()
        answered = engine.execute(statement).to_pylist()[0]
        best = min(best, time.perf_counter() - start)
        assert answered["properties_set"] == 2 * rows, answered
    return best


def v7_uuids(n: int, tag: int) -> pa.FixedSizeBinaryArray:
    raw = np.zeros((n, 16), dtype=np.uint8)
    raw[:, 0] = 0x01
    raw[:, 6] = 0x70
    raw[:, 7] = tag
    raw[:, 8] = 0x80
    raw[:, 9:16] = np.arange(n, dtype=">u8").view(np.uint8).reshape(n, 8)[:, 1:8]
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), n,
                                                [None, pa.py_buffer(raw.tobytes())])


def operation(tag: int) -> uuid.UUID:
    return uuid.UUID(bytes=bytes([1, 0, 0, 0, 0, 0, 0x70, 0, 0x80, 0, 0, 0, 0, 0, 0, tag]))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--only", nargs="*", default=None)
    parser.add_argument("--set-rows", default="10000,100000")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        engine = knotwright.KnotWright(directory)
        n = args.nodes
        ids = v7_uuids(n, 1)
        engine.add_nodes("A", pa.table({"node_uuid": ids, "k": np.arange(n, dtype=np.int64)}),
                         operation_uuid=operation(1))
        rows = np.arange(n, dtype=np.int64)
        targets = ids.take(pa.array((rows * 7919) % n))
        engine.add_edges("R", pa.table({"src_id": ids, "dst_id": targets}),
                         operation_uuid=operation(2))
        for name, query in QUERIES.items():
            if args.only and name not in args.only:
                continue
            seconds = []
            for _ in range(1 if name == "stream" else args.rounds):
                start = time.perf_counter()
                if name == "stream":
                    answered = engine.execute_stream(query).read_all().num_rows
                else:
                    answered = engine.execute(query).to_pylist()
                seconds.append(time.perf_counter() - start)
            print(json.dumps({"query": name, "rows": answered, "min_s": round(min(seconds), 3),
                              "median_s": round(statistics.median(seconds), 3)}), flush=True)
        engine.close()
    for name, (held, bound) in SET_PAIRS.items():
        if args.only and name not in args.only:
            continue
        for rows in (int(r) for r in args.set_rows.split(",")):
            held_s = best_set_seconds(held, rows, args.rounds)
            bound_s = best_set_seconds(bound, rows, args.rounds)
            print(json.dumps({"query": name, "rows": rows, "held_s": round(held_s, 3),
                              "bound_s": round(bound_s, 3),
                              "held_over_bound": round(held_s / bound_s, 2)}), flush=True)


if __name__ == "__main__":
    main()
