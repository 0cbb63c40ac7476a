"""Checkpoints beside Delta Lake, on the same rows in one run: 1 M nodes with one integer
property and 5 M relationships.

    python bench/checkpoint_bench.py [--nodes 1000000] [--edges 5000000] [--checkpoints 1000]

Reading an old state: ``open_checkpoint`` plus reading the property of every node, against
``DeltaTable(path, version=0)`` and the same read, in a new process that opened the project
first (so the checkpoint's snapshot is one this process has neither written nor checked). Its
floor is one SHA-256 pass over that snapshot (``hashlib``, 4 MiB reads), the check the open
cannot skip, timed in a process of its own. The builds' writes are flushed first; then the
floor, the open and Delta Lake's read run in ``--repeats`` rounds, the floor and the open in
turns first, so that each side meets the machine in the states the other meets; every round is
printed and the medians are compared. Going back to it: ``revert_to_checkpoint``
plus the read, against ``DeltaTable.restore(0)`` of both tables plus the read. Each side runs in
its own process, so each peak memory is its own, and each starts its clock with its libraries
loaded. The goals are set against the SHA-256 floor: at most 1.2x for the open and its read,
1.5x for the revert and its read. The revert's shares are reported apart: the snapshot
unpack (as long as the view's open), the source validation (as long as a repeat of the revert,
which publishes nothing but checks its source again: participants, workspace and every logical
record), and the rest, the publication.

Create, list and delete at ``--checkpoints`` checkpoints are timed over a graph of 1,000 nodes
and over the full graph: the registry never reads the graph, so the ratio should stay near 1.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import machine_load, measured, sha256_pass_ms, uuid7  # noqa: E402

READ = "MATCH (n:P) RETURN n.v AS v"


def rows(nodes: int, edges: int):
    import pyarrow as pa

    rng = random.Random(7)
    node_table = pa.table({"v": pa.array(range(nodes), pa.int64())})
    src = [rng.randrange(nodes) for _ in range(edges)]
    dst = [rng.randrange(nodes) for _ in range(edges)]
    return node_table, src, dst


def build_ours(path: str, nodes: int, edges: int) -> None:
    import pyarrow as pa

    import knotwright

    node_table, src, dst = rows(nodes, edges)
    kw = knotwright.KnotWright(path)
    ids = kw.add_nodes("P", node_table, operation_uuid=uuid7()).column("entity_uuid")
    kw.add_edges("R", pa.table({"src_id": ids.take(pa.array(src)), "dst_id": ids.take(pa.array(dst))}),
                 operation_uuid=uuid7())
    kw.checkpoint(name="v0", idempotency_key=uuid.uuid4())
    # The state the revert undoes: one more batch of nodes.
    kw.add_nodes("P", pa.table({"v": pa.array(range(nodes, nodes + 1000), pa.int64())}),
                 operation_uuid=uuid7())
    kw.close()


def build_delta(path: str, nodes: int, edges: int) -> None:
    import pyarrow as pa
    from deltalake import write_deltalake

    node_table, src, dst = rows(nodes, edges)
    write_deltalake(path + "/nodes", pa.table({"id": pa.array(range(nodes), pa.int64()),
                                              "v": node_table.column("v")}))
    write_deltalake(path + "/edges", pa.table({"src": pa.array(src, pa.int64()),
                                              "dst": pa.array(dst, pa.int64())}))
    write_deltalake(path + "/nodes", pa.table({"id": pa.array(range(nodes, nodes + 1000), pa.int64()),
                                              "v": pa.array(range(nodes, nodes + 1000), pa.int64())}),
                    mode="append")


def child(side: str, path: str, key: str = "") -> dict:
    if side == "ours-open":
        import knotwright

        kw = knotwright.KnotWright(path)
        started = time.perf_counter()
        view = kw.open_checkpoint("v0")
        opened = time.perf_counter()
        count = view.execute(READ).num_rows
        done = time.perf_counter()
        snapshot = Path(path, "generations", view.generation_uuid, "participants", "graph",
                        "snapshot.arrow")
        return {"ms": (done - started) * 1000, "open_ms": (opened - started) * 1000,
                "snapshot": str(snapshot), "snapshot_mib": snapshot.stat().st_size / (1 << 20),
                "rows": count}
    if side == "floor":
        # The open checks every byte of the checkpoint's graph snapshot against its digest in one
        # pass, which no thread count shortens: one SHA-256 pass over that file, by itself, is
        # the floor of the open in a new process.
        return {"hash_ms": sha256_pass_ms(path)}
    if side == "ours-revert":
        import knotwright

        kw = knotwright.KnotWright(path)
        operation = uuid.uuid4()
        started = time.perf_counter()
        kw.revert_to_checkpoint(name="v0", reason="bench", idempotency_key=operation)
        reverted = time.perf_counter()
        count = kw.execute(READ).num_rows
        return {"ms": (time.perf_counter() - started) * 1000,
                "revert_ms": (reverted - started) * 1000, "rows": count, "key": str(operation)}
    if side == "ours-replay":
        import knotwright

        # A repeat publishes nothing: it checks the source again over the graph the engine
        # already holds, so its time is about that of the source validation.
        kw = knotwright.KnotWright(path)
        started = time.perf_counter()
        kw.revert_to_checkpoint(name="v0", reason="bench", idempotency_key=uuid.UUID(key))
        return {"replay_ms": (time.perf_counter() - started) * 1000}
    # Both sides start their clocks with their libraries loaded.
    import pyarrow.dataset  # noqa: F401
    from deltalake import DeltaTable

    started = time.perf_counter()
    if side == "delta-open":
        count = DeltaTable(path + "/nodes", version=0).to_pyarrow_dataset().to_table(columns=["v"]).num_rows
        return {"ms": (time.perf_counter() - started) * 1000, "rows": count}
    if side == "delta-revert":
        for table in ("nodes", "edges"):
            dt = DeltaTable(path + "/" + table)
            if dt.version() > 0:
                dt.restore(0)
        count = DeltaTable(path + "/nodes").to_pyarrow_dataset().to_table(columns=["v"]).num_rows
        return {"ms": (time.perf_counter() - started) * 1000, "rows": count}
    raise SystemExit(f"unknown side {side}")


def registry_child(path: str, count: int) -> dict:
    import knotwright

    kw = knotwright.KnotWright(path)
    started = time.perf_counter()
    for i in range(count):
        kw.checkpoint(name=f"c{i:05d}", idempotency_key=uuid.uuid4())
    created = time.perf_counter()
    after = None
    while True:
        page = kw.list_checkpoints(limit=100, after=after)
        token = (page.schema.metadata or {}).get(b"knotwright.next_page_token")
        if token is None:
            break
        after = token.decode()
    listed = time.perf_counter()
    for i in range(count):
        kw.delete_checkpoint(name=f"c{i:05d}", idempotency_key=uuid.uuid4())
    deleted = time.perf_counter()
    return {"create_ms": (created - started) * 1000 / count,
            "list_ms": (listed - created) * 1000,
            "delete_ms": (deleted - listed) * 1000 / count}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1000000)
    parser.add_argument("--edges", type=int, default=5000000)
    parser.add_argument("--checkpoints", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--child", nargs="+")
    parser.add_argument("--dir", default=tempfile.gettempdir())
    args = parser.parse_args()
    if args.child:
        if args.child[0] == "registry":
            print(json.dumps(registry_child(args.child[1], int(args.child[2]))))
        elif args.child[0] in ("build-ours", "build-delta"):
            build = build_ours if args.child[0] == "build-ours" else build_delta
            build(args.child[1], int(args.child[2]), int(args.child[3]))
            print("{}", flush=True)
            if args.child[0] == "build-delta":
                os._exit(0)
        else:
            print(json.dumps(child(*args.child)), flush=True)
            if args.child[0].startswith("delta"):
                # deltalake aborts in its teardown at interpreter exit when pyarrow was loaded
                # first; the figures are out by now.
                os._exit(0)
        return
    try:
        import deltalake  # noqa: F401
    except ImportError:
        raise SystemExit("deltalake is not installed: run `make bench` (scripts/bench-peers)")

    script = str(Path(__file__).resolve())
    scratch = tempfile.mkdtemp(prefix="kw-checkpoint-bench-", dir=args.dir)
    try:
        print(f"machine load (1, 5, 15 min) at the start: {machine_load()}", flush=True)
        ours, delta = os.path.join(scratch, "ours"), os.path.join(scratch, "delta")
        os.mkdir(ours)
        # Built in children of their own, so that this process stays small: a child's peak
        # memory starts from its parent's.
        measured(script, ["build-ours", ours, str(args.nodes), str(args.edges)], "build ours")
        measured(script, ["build-delta", delta, str(args.nodes), str(args.edges)], "build delta")
        # Both sides meet the files as written and flushed, not with the builds' writes still
        # going out to the disk.
        os.sync()
        print(f"round {'floor ms':>10} {'open+read ms':>13} {'open ms':>8} {'read ms':>8} "
              f"{'ratio':>6} {'delta ms':>9} {'engine MiB':>11} {'delta MiB':>10}")
        rounds = []
        snapshot = None
        for round_index in range(max(1, args.repeats)):
            # The floor and the open take turns going first; the floor needs the snapshot's path,
            # which the first open tells.
            floor_first = snapshot is not None and round_index % 2 == 1
            if floor_first:
                floor, _ = measured(script, ["floor", snapshot], "floor")
            mine, mine_rss = measured(script, ["ours-open", ours], "ours-open")
            snapshot = mine["snapshot"]
            if not floor_first:
                floor, _ = measured(script, ["floor", snapshot], "floor")
            theirs, theirs_rss = measured(script, ["delta-open", delta], "delta-open")
            if mine["rows"] != args.nodes or theirs["rows"] != args.nodes:
                raise SystemExit(f"open checkpoint + read: read {mine['rows']} and "
                                 f"{theirs['rows']} rows, not {args.nodes}")
            rounds.append((floor["hash_ms"], mine, mine_rss, theirs["ms"], theirs_rss))
            print(f"{round_index + 1:>5} {floor['hash_ms']:>10.1f} {mine['ms']:>13.1f} "
                  f"{mine['open_ms']:>8.1f} {mine['ms'] - mine['open_ms']:>8.1f} "
                  f"{mine['ms'] / floor['hash_ms']:>6.2f} {theirs['ms']:>9.1f} "
                  f"{mine_rss:>11.0f} {theirs_rss:>10.0f}")
        floor = statistics.median(r[0] for r in rounds)
        opened = {"ms": statistics.median(r[1]["ms"] for r in rounds),
                  "open_ms": statistics.median(r[1]["open_ms"] for r in rounds),
                  "snapshot_mib": rounds[0][1]["snapshot_mib"]}
        print(f"medians of {len(rounds)} rounds: floor {floor:.1f} ms, open checkpoint + read "
              f"{opened['ms']:.1f} ms (open {opened['open_ms']:.1f} ms), delta "
              f"{statistics.median(r[3] for r in rounds):.1f} ms")
        print(f"{'operation':<34} {'engine ms':>10} {'delta ms':>10} {'ratio':>7} "
              f"{'engine MiB':>11} {'delta MiB':>10}")
        results = {"ours-open": opened}
        print(f"{'open checkpoint + read (median)':<34} {opened['ms']:>10.1f} "
              f"{statistics.median(r[3] for r in rounds):>10.1f} "
              f"{opened['ms'] / statistics.median(r[3] for r in rounds):>7.2f} "
              f"{max(r[2] for r in rounds):>11.0f} {max(r[4] for r in rounds):>10.0f}")
        a, a_rss = measured(script, ["ours-revert", ours], "ours-revert")
        b, b_rss = measured(script, ["delta-revert", delta], "delta-revert")
        if a["rows"] != args.nodes or b["rows"] != args.nodes:
            raise SystemExit(f"revert + read: read {a['rows']} and {b['rows']} rows, not {args.nodes}")
        results["ours-revert"] = a
        print(f"{'revert + read':<34} {a['ms']:>10.1f} {b['ms']:>10.1f} {a['ms'] / b['ms']:>7.2f} "
              f"{a_rss:>11.0f} {b_rss:>10.0f}")
        open_share = results["ours-open"]["open_ms"] / results["ours-open"]["ms"]
        unpack_share = results["ours-open"]["open_ms"] / results["ours-revert"]["revert_ms"]
        replay, _ = measured(script, ["ours-replay", ours, results["ours-revert"]["key"]],
                             "ours-replay")
        validation_share = replay["replay_ms"] / results["ours-revert"]["revert_ms"]
        print(f"share of open_checkpoint in the view read: {open_share:.0%}")
        print(f"one SHA-256 pass over the checkpoint's {opened['snapshot_mib']:.0f} MiB graph snapshot: "
              f"{floor:.0f} ms ({floor / opened['open_ms']:.0%} of the open)")
        # The goals are set against that floor, measured in the same run: the open and its read
        # at most 1.2x of it, the revert and its read at most 1.5x.
        print(f"against the SHA-256 floor: open_checkpoint + read "
              f"{opened['ms'] / floor:.2f}x (goal 1.2x), revert + read "
              f"{results['ours-revert']['ms'] / floor:.2f}x (goal 1.5x)")
        # The open is the part the floor bounds; the read after it is the part above it.
        reads = [r[1]["ms"] - r[1]["open_ms"] for r in rounds]
        print(f"the open alone {opened['open_ms'] / floor:.2f}x the floor (rounds "
              f"{min(r[1]['open_ms'] / r[0] for r in rounds):.2f}-"
              f"{max(r[1]['open_ms'] / r[0] for r in rounds):.2f}x), the read after it "
              f"{min(reads):.0f}-{max(reads):.0f} ms")
        print(f"shares of the revert: snapshot unpack (the view's open) {unpack_share:.0%}, "
              f"source validation (a replay's time: participants, workspace and every logical "
              f"record) {validation_share:.0%}, the rest the publication and the restored "
              "engine's set-up")

        small = os.path.join(scratch, "small")
        os.mkdir(small)
        measured(script, ["build-ours", small, "1000", "5000"], "build small")
        big, big_rss = measured(script, ["registry", ours, str(args.checkpoints)], "registry big")
        little, little_rss = measured(script, ["registry", small, str(args.checkpoints)],
                                      "registry small")
        print(f"{'registry at ' + str(args.checkpoints) + ' checkpoints':<34} {'big ms':>10} "
              f"{'small ms':>10} {'ratio':>7}")
        for key, label in (("create_ms", "create (each)"), ("list_ms", "list (all pages)"),
                           ("delete_ms", "delete (each)")):
            print(f"{label:<34} {big[key]:>10.2f} {little[key]:>10.2f} {big[key] / little[key]:>7.2f}")
        print(f"registry peak MiB: big graph {big_rss:.0f}, small graph {little_rss:.0f}")
        print(f"machine load (1, 5, 15 min) at the end: {machine_load()}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
