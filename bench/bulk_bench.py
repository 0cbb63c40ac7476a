"""Bulk loads beside Kuzu: 1 M nodes (UUID, label, three properties) and 10 M relationships (one
property), each load in its own process so that its peak memory is its own.

    python bench/bulk_bench.py [--nodes 1000000] [--edges 10000000] [--binary PATH]
    python bench/bulk_bench.py --through-python [--nodes ...] [--edges ...]
    python bench/bulk_bench.py --through-python --only edges --rounds 5 [--edges ...]

Our side is the Google Benchmark binary ``bulk_bench`` (built with ``-DKW_BUILD_BENCH=ON``);
it reports the load time, its peak memory, the replay of the node load and the share of the
workspace snapshot and its rollback copy. Kuzu runs ``COPY ... FROM`` over pyarrow tables of the
same shape when it can be imported; otherwise only our side is reported. With
``--through-python`` our side is the Python module (``add_nodes`` / ``add_edges`` from the same
pyarrow tables Kuzu copies), so no benchmark build is needed. ``--only`` with ``--rounds``
runs one load, ours and Kuzu's in turn, that many times and reports each side's range: on a
shared machine only alternating runs compare fairly. ``--only validation`` times our edge load
up to its write: the last relationship names a missing node, so every check runs and the load
is refused at its end.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def engine(binary: Path, name: str, env: dict[str, str]) -> dict[str, float]:
    out = subprocess.run(
        [str(binary), f"--benchmark_filter=^{name}/", "--benchmark_format=json"],
        env=env,
        check=True,
        stdout=subprocess.PIPE,
        text=True,
    ).stdout
    result = json.loads(out)["benchmarks"][0]
    if result.get("error_occurred"):
        raise SystemExit(f"{name}: {result.get('error_message')}")
    return result


def kuzu_child(mode: str, nodes: int, edges: int, directory: str) -> None:
    import importlib.util  # noqa: F401  (kuzu's scan of Python objects looks it up)

    import kuzu
    import numpy as np
    import pyarrow as pa

    db = kuzu.Database(os.path.join(directory, "kuzu"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id INT64, age INT64, name STRING, score DOUBLE, "
                 "PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, weight INT64)")
    ids = np.arange(nodes, dtype=np.int64)
    people = pa.table({"id": ids, "age": ids,
                       "name": pa.array([f"person{i % 1000}" for i in range(nodes)]),
                       "score": np.full(nodes, 0.5)})
    start = time.perf_counter()
    conn.execute("COPY Person FROM people")
    elapsed = time.perf_counter() - start
    if mode == "edges":
        rows = np.arange(edges, dtype=np.int64)
        knows = pa.table({"from": rows % nodes, "to": (rows * 7919) % nodes, "weight": rows})
        start = time.perf_counter()
        conn.execute("COPY KNOWS FROM knows")
        elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"ms": elapsed * 1000.0, "peak_rss_mib": peak}))


def v7_uuids(n: int, tag: int):
    """Version-7 UUIDs: a fixed timestamp prefix, ``tag``, and the row number at the end."""
    import numpy as np
    import pyarrow as pa

    raw = np.zeros((n, 16), dtype=np.uint8)
    raw[:, 0] = 0x01
    raw[:, 6] = 0x70
    raw[:, 7] = tag
    raw[:, 8] = 0x80
    rows = np.arange(n, dtype=">u8").view(np.uint8).reshape(n, 8)
    raw[:, 9:16] = rows[:, 1:8]
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), n, [None, pa.py_buffer(raw.tobytes())])


def ours_child(mode: str, nodes: int, edges: int, directory: str) -> None:
    import uuid

    import numpy as np
    import pyarrow as pa

    import knotwright

    def op(tag: int) -> uuid.UUID:
        return uuid.UUID(bytes=bytes([1, 0, 0, 0, 0, 0, 0x70, 0, 0x80, 0, 0, 0, 0, 0, 0, tag]))

    project = os.path.join(directory, "kw")
    os.makedirs(project)
    kw = knotwright.KnotWright(project)
    result: dict[str, float] = {}
    if mode == "provenance":
        kw.enable_capability(operation_uuid=str(op(9)), capability_id="provenance", capability_version=1)
        nodes = max(nodes - 1000, 1)  # room for the next write under the tables' cap
    ids = np.arange(nodes, dtype=np.int64)
    people = pa.table({"node_uuid": v7_uuids(nodes, 1), "age": ids,
                       "name": pa.array([f"person{i % 1000}" for i in range(nodes)]),
                       "score": np.full(nodes, 0.5)})
    start = time.perf_counter()
    receipt = kw.add_nodes("Person", people, operation_uuid=op(1))
    result["ms"] = (time.perf_counter() - start) * 1000.0
    if mode in ("nodes", "provenance"):
        start = time.perf_counter()
        kw.add_nodes("Person", people, operation_uuid=op(1))
        result["replay_ms"] = (time.perf_counter() - start) * 1000.0
    if mode == "provenance":
        more = pa.table({"node_uuid": v7_uuids(1000, 3), "age": np.arange(1000, dtype=np.int64)})
        start = time.perf_counter()
        kw.add_nodes("Person", more, operation_uuid=op(2))
        result["next_write_ms"] = (time.perf_counter() - start) * 1000.0
    if mode in ("edges", "validation"):
        node_ids = receipt.column("entity_uuid").combine_chunks()
        rows = np.arange(edges, dtype=np.int64)
        targets = node_ids.take(pa.array((rows * 7919) % nodes))
        if mode == "validation":
            # The last row names a node that does not exist: every check runs and the load fails
            # at its end, before anything is written.
            raw = np.frombuffer(targets.buffers()[1], dtype=np.uint8,
                                count=16 * edges, offset=16 * targets.offset).copy()
            raw[-16:] = np.frombuffer(v7_uuids(1, 9).buffers()[1], dtype=np.uint8, count=16)
            targets = pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), edges,
                                                           [None, pa.py_buffer(raw.tobytes())])
        knows = pa.table({"src_id": node_ids.take(pa.array(rows % nodes)), "dst_id": targets,
                          "weight": rows})
        start = time.perf_counter()
        try:
            kw.add_edges("KNOWS", knows, operation_uuid=op(2))
        except knotwright.ValidationError:
            if mode != "validation":
                raise
        else:
            if mode == "validation":
                raise SystemExit("the load with a missing endpoint was not refused")
        result["ms"] = (time.perf_counter() - start) * 1000.0
    result["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps(result))


def ours_through_python(mode: str, nodes: int, edges: int) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as directory:
        out = subprocess.run(
            [sys.executable, __file__, "--ours-child", mode, "--nodes", str(nodes), "--edges",
             str(edges), "--dir", directory],
            check=True,
            stdout=subprocess.PIPE,
            text=True,
        ).stdout
    return json.loads(out)


def kuzu_side(mode: str, nodes: int, edges: int, directory: str) -> dict[str, float] | None:
    try:
        import kuzu  # noqa: F401
    except ImportError:
        return None
    out = subprocess.run(
        [sys.executable, __file__, "--kuzu-child", mode, "--nodes", str(nodes), "--edges",
         str(edges), "--dir", directory],
        check=True,
        stdout=subprocess.PIPE,
        text=True,
    ).stdout
    return json.loads(out)


def print_kuzu_ratios(args, nodes_ms: float, edges_ms: float) -> None:
    """Kuzu's COPY of the same loads, each beside our time."""
    for mode, ours_ms in (("nodes", nodes_ms), ("edges", edges_ms)):
        with tempfile.TemporaryDirectory() as kdir:
            theirs = kuzu_side(mode, args.nodes, args.edges, kdir)
        if theirs is None:
            print("kuzu  not importable; only our side is reported")
            return
        print(f"kuzu  {mode} {theirs['ms']:.0f} ms, peak {theirs['peak_rss_mib']:.0f} MiB; "
              f"ratio {ours_ms / theirs['ms']:.2f}x")


def alternate(args) -> None:
    """One load, ours and Kuzu's in turn, `args.rounds` times; each side's times, peaks, ranges."""
    times: dict[str, list[float]] = {"ours": [], "kuzu": []}
    peaks: dict[str, list[float]] = {"ours": [], "kuzu": []}
    for _ in range(args.rounds):
        ours = ours_through_python(args.only, args.nodes, args.edges)
        times["ours"].append(ours["ms"])
        peaks["ours"].append(ours["peak_rss_mib"])
        if args.only == "validation":
            continue  # ours alone: Kuzu has no separate check before its copy
        with tempfile.TemporaryDirectory() as kdir:
            theirs = kuzu_side(args.only, args.nodes, args.edges, kdir)
        if theirs is not None:
            times["kuzu"].append(theirs["ms"])
            peaks["kuzu"].append(theirs["peak_rss_mib"])
    for side, values in times.items():
        if values:
            shown = ", ".join(f"{v:.0f}" for v in values)
            print(f"{side:5} {args.only} {min(values):.0f}-{max(values):.0f} ms ({shown}), "
                  f"peak {min(peaks[side]):.0f}-{max(peaks[side]):.0f} MiB")
    print(f"load average {os.getloadavg()[0]:.1f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--binary", type=Path, default=Path("build-bench/bulk_bench"))
    parser.add_argument("--kuzu-child", choices=["nodes", "edges"])
    parser.add_argument("--ours-child", choices=["nodes", "edges", "provenance", "validation"])
    parser.add_argument("--through-python", action="store_true")
    parser.add_argument("--dir")
    parser.add_argument("--only", choices=["nodes", "edges", "validation"])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.kuzu_child:
        kuzu_child(args.kuzu_child, args.nodes, args.edges, args.dir)
        return
    if args.ours_child:
        ours_child(args.ours_child, args.nodes, args.edges, args.dir)
        return
    if args.through_python and args.only:
        alternate(args)
        return
    if args.through_python:
        nodes = ours_through_python("nodes", args.nodes, args.edges)
        print(f"ours  nodes {nodes['ms']:.0f} ms, peak {nodes['peak_rss_mib']:.0f} MiB, "
              f"replay {nodes['replay_ms']:.0f} ms")
        edges = ours_through_python("edges", args.nodes, args.edges)
        print(f"ours  edges {edges['ms']:.0f} ms, peak {edges['peak_rss_mib']:.0f} MiB")
        prov = ours_through_python("provenance", args.nodes, args.edges)
        print(f"ours  nodes in a provenance project {prov['ms']:.0f} ms, "
              f"peak {prov['peak_rss_mib']:.0f} MiB; the next 1000-node write "
              f"{prov['next_write_ms']:.0f} ms")
        print_kuzu_ratios(args, nodes["ms"], edges["ms"])
        return
    with tempfile.TemporaryDirectory() as directory:
        env = dict(os.environ, KW_BULK_BENCH_DIR=os.path.join(directory, "kw"),
                   KW_BULK_BENCH_NODES=str(args.nodes), KW_BULK_BENCH_EDGES=str(args.edges))
        nodes = engine(args.binary, "BM_BulkNodes", env)
        edges = engine(args.binary, "BM_BulkEdges", env)
        print(f"ours  nodes {nodes['real_time']:.0f} ms, peak {nodes['peak_rss_mib']:.0f} MiB, "
              f"replay {nodes['replay_ms']:.0f} ms, snapshots {nodes['snapshot_ms']:.0f} ms")
        print(f"ours  edges {edges['real_time']:.0f} ms, peak {edges['peak_rss_mib']:.0f} MiB")
        # Edges write three lineage rows each, so 10 M of them pass the provenance tables'
        # 1,000,000-row cap: only the node load runs in a provenance project.
        prov = engine(args.binary, "BM_BulkNodesProvenance", env)
        print(f"ours  nodes in a provenance project {prov['real_time']:.0f} ms, "
              f"peak {prov['peak_rss_mib']:.0f} MiB; the next 1000-node write "
              f"{prov['next_write_ms']:.0f} ms")
        print_kuzu_ratios(args, nodes["real_time"], edges["real_time"])


if __name__ == "__main__":
    main()
