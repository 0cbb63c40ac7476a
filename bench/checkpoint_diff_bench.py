"""A graph-scope record diff between two checkpoints beside DuckDB, on the same rows in one run:
1 M nodes and 5 M relationships, 1% of the nodes changed between the checkpoints.

    python bench/checkpoint_diff_bench.py [--nodes 1000000] [--edges 5000000]

Ours: ``diff_checkpoints(from_checkpoint="a", to_checkpoint="b", scope="graph",
detail="records")``, every page at limit 1,000. DuckDB: both endpoints' node and relationship
rows, written to Parquet beforehand, joined on the UUID with ``sha256`` over each row's values;
it reports the changed rows. Each side runs in its own process, so each peak memory is its own.
Goals: the whole diff at most 1.0x DuckDB; all pages at most twice the first; the diff's peak
beyond its private engine's open (a checkpoint view open of the same graph, measured alone)
stays flat when the graph doubles (the half-size graph is built and measured too).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import measured, uuid7  # noqa: E402

NODE_ROWS = "MATCH (n) RETURN n.node_uuid AS uuid, labels(n) AS labels, n.v AS v, n.w AS w"
EDGE_ROWS = ("MATCH (s)-[r]->(d) RETURN r.edge_uuid AS uuid, s.node_uuid AS src, "
             "d.node_uuid AS dst, type(r) AS t")


def build(path: str, nodes: int, edges: int) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    import knotwright

    rng = random.Random(7)
    src = [rng.randrange(nodes) for _ in range(edges)]
    dst = [rng.randrange(nodes) for _ in range(edges)]
    os.mkdir(os.path.join(path, "project"))
    kw = knotwright.KnotWright(os.path.join(path, "project"))
    ids = kw.add_nodes("P", pa.table({"v": pa.array(range(nodes), pa.int64())}),
                       operation_uuid=uuid7()).column("entity_uuid")
    kw.add_edges("R", pa.table({"src_id": ids.take(pa.array(src)), "dst_id": ids.take(pa.array(dst))}),
                 operation_uuid=uuid7())
    kw.checkpoint(name="a", idempotency_key=uuid.uuid4())
    kw.execute("MATCH (n:P) WHERE n.v % 100 = 7 SET n.w = 1")
    kw.checkpoint(name="b", idempotency_key=uuid.uuid4())
    # The peer's copy of each endpoint, read through the engine's own views.
    for name in ("a", "b"):
        view = kw.open_checkpoint(name)
        pq.write_table(view.execute(NODE_ROWS), os.path.join(path, f"{name}_nodes.parquet"))
        pq.write_table(view.execute(EDGE_ROWS), os.path.join(path, f"{name}_edges.parquet"))
        del view
    kw.close()


def peak_mib() -> float:
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(side: str, path: str) -> dict:
    if side == "ours":
        import knotwright

        kw = knotwright.KnotWright(os.path.join(path, "project"))
        before = peak_mib()
        started = time.perf_counter()
        after = None
        rows = pages = 0
        first_ms = 0.0
        while True:
            page = kw.diff_checkpoints(from_checkpoint="a", to_checkpoint="b", scope="graph",
                                       detail="records", limit=1000, after=after)
            pages += 1
            rows += page.num_rows
            if pages == 1:
                first_ms = (time.perf_counter() - started) * 1000
            token = (page.schema.metadata or {}).get(b"knotwright.next_page_token")
            if token is None:
                break
            after = token.decode()
        return {"ms": (time.perf_counter() - started) * 1000, "first_ms": first_ms,
                "pages": pages, "rows": rows, "peak_mib": peak_mib() - before}
    if side == "ours-open":
        import knotwright

        kw = knotwright.KnotWright(os.path.join(path, "project"))
        before = peak_mib()
        view = kw.open_checkpoint("a")
        return {"peak_mib": peak_mib() - before, "open": view is not None}
    if side == "duckdb":
        import duckdb

        started = time.perf_counter()
        con = duckdb.connect()
        rows = 0
        for table, values in (("nodes", "labels, v, w"), ("edges", "src, dst, t")):
            a = os.path.join(path, f"a_{table}.parquet")
            b = os.path.join(path, f"b_{table}.parquet")
            rows += con.execute(
                f"WITH a AS (SELECT uuid, sha256(CAST(ROW({values}) AS VARCHAR)) AS h "
                f"FROM read_parquet('{a}')), "
                f"b AS (SELECT uuid, sha256(CAST(ROW({values}) AS VARCHAR)) AS h "
                f"FROM read_parquet('{b}')) "
                "SELECT count(*) FROM a FULL OUTER JOIN b USING (uuid) "
                "WHERE a.h IS DISTINCT FROM b.h").fetchone()[0]
        return {"ms": (time.perf_counter() - started) * 1000, "rows": rows}
    raise SystemExit(f"unknown side {side}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1000000)
    parser.add_argument("--edges", type=int, default=5000000)
    parser.add_argument("--child", nargs="+")
    parser.add_argument("--dir", default=tempfile.gettempdir())
    args = parser.parse_args()
    if args.child:
        if args.child[0] == "build":
            build(args.child[1], int(args.child[2]), int(args.child[3]))
            print("{}", flush=True)
        else:
            print(json.dumps(child(args.child[0], args.child[1])), flush=True)
        return
    try:
        import duckdb  # noqa: F401
    except ImportError:
        raise SystemExit("duckdb is not installed: run `make bench` (scripts/bench-peers)")

    script = str(Path(__file__).resolve())
    scratch = tempfile.mkdtemp(prefix="kw-checkpoint-diff-bench-", dir=args.dir)
    try:
        print(f"{'graph':<22} {'engine ms':>10} {'duckdb ms':>10} {'ratio':>7} {'pages':>6} "
              f"{'all/first':>9} {'engine MiB':>11} {'duckdb MiB':>11} {'beyond open':>12}")
        beyond = {}
        for nodes, edges in ((args.nodes // 2, args.edges // 2), (args.nodes, args.edges)):
            where = os.path.join(scratch, str(nodes))
            os.mkdir(where)
            # Built in a child of its own, so that this process stays small.
            measured(script, ["build", where, str(nodes), str(edges)], "build")
            ours, ours_rss = measured(script, ["ours", where], "ours")
            opened, _ = measured(script, ["ours-open", where], "ours-open")
            theirs, theirs_rss = measured(script, ["duckdb", where], "duckdb")
            if ours["rows"] != theirs["rows"]:
                raise SystemExit(f"{nodes} nodes: the diff found {ours['rows']} changed rows, "
                                 f"DuckDB {theirs['rows']}")
            beyond[nodes] = ours["peak_mib"] - opened["peak_mib"]
            label = f"{nodes} / {edges}"
            print(f"{label:<22} {ours['ms']:>10.1f} {theirs['ms']:>10.1f} "
                  f"{ours['ms'] / theirs['ms']:>7.2f} {ours['pages']:>6} "
                  f"{ours['ms'] / ours['first_ms']:>9.2f} {ours_rss:>11.0f} {theirs_rss:>11.0f} "
                  f"{beyond[nodes]:>12.0f}")
            shutil.rmtree(where, ignore_errors=True)
        small, large = sorted(beyond)
        print(f"diff peak beyond the private engine's open: {beyond[small]:.0f} MiB at {small} "
              f"nodes, {beyond[large]:.0f} MiB at {large} nodes (goal: flat)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
