"""Publishing an embedding space and asking whether it is still fresh, beside the peers a user
would pick for the same work.

    python bench/embedding_store_bench.py [--rows 1000000] [--dimensions 100]
                                          [--caller-rows 100000] [--dir /tmp]

publish: ``publish_m18_embeddings`` of a rows x dimensions result table in the analyze schema
(its nodes loaded by ``add_nodes``) beside LanceDB ``create_table`` of the same Arrow table;
goal at most 1.0 times. A space holds at most 100,000,000 cells, so a million rows get 100
dimensions rather than 128. Republishing the same table (verification only) and
``publish_caller_embeddings`` of ``--caller-rows`` rows, named once by UUID and once by a
label/property/value selector each (resolved in one read of the property), are reported.
freshness: ``inspect_embedding_space_freshness`` of that space in a new process beside
``pyarrow.parquet.read_table`` plus ``hashlib.sha256`` of its ``vectors.parquet``; goal at most
1.0 times, and asked again while nothing changed, under 1 ms.
Each side runs in a process of its own, so its peak memory is its own, and starts once the
files of the sides before it are on the disk.
"""

from __future__ import annotations

import argparse
import glob
import hashlib
import json
import os
import resource
import sys
import tempfile
import time
import uuid

from bench_support import machine_load, run_measured, uuid7

ALGORITHM = "fast_random_projection"
SEED = 7


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def m18_schema(dimensions: int):
    import pyarrow as pa

    metadata = {
        "knotwright.algorithm": ALGORITHM,
        "knotwright.verb": "analyze",
        "knotwright.algorithm_version": "fastrp-v1",
        "knotwright.algorithm_schema_version": "1",
        "knotwright.dimensions": str(dimensions),
        "knotwright.seed": str(SEED),
        "knotwright.rng_version": "splitmix64-v1",
        "knotwright.rng_derivation": "knotwright-embedding-substream-v1",
    }
    item = pa.field("item", pa.float32(), nullable=False)
    return pa.schema([pa.field("node_uuid", pa.binary(16), nullable=False),
                      pa.field("embedding", pa.list_(item, dimensions), nullable=False)],
                     metadata=metadata)


def prepare(folder: str, rows: int, dimensions: int) -> None:
    """The project with `rows` Item nodes (property `key` = 0..rows-1) and the result table of
    one vector per node, written as Arrow IPC for both sides to map."""
    import numpy as np
    import pyarrow as pa

    import knotwright

    os.makedirs(os.path.join(folder, "project"))
    kw = knotwright.KnotWright(os.path.join(folder, "project"))
    receipt = kw.add_nodes("Item", pa.table({"key": pa.array(np.arange(rows), pa.int64())}),
                           operation_uuid=str(uuid7()))
    ids = receipt.column("entity_uuid").combine_chunks()
    uuids = pa.array([u.bytes for u in ids.to_pylist()], pa.binary(16)) \
        if not pa.types.is_fixed_size_binary(ids.type) else ids.cast(pa.binary(16))
    values = np.random.default_rng(42).standard_normal(rows * dimensions, dtype=np.float32)
    schema = m18_schema(dimensions)
    embedding = pa.FixedSizeListArray.from_arrays(pa.array(values, pa.float32()), dimensions)
    table = pa.Table.from_arrays([uuids, embedding.cast(schema.field(1).type)], schema=schema)
    with pa.OSFile(os.path.join(folder, "result.arrow"), "wb") as sink:
        with pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table, max_chunksize=1 << 20)


def read_result(folder: str):
    import pyarrow as pa

    with pa.memory_map(os.path.join(folder, "result.arrow")) as source:
        return pa.ipc.open_file(source).read_all()


def timed(call) -> tuple[float, object]:
    started = time.perf_counter()
    value = call()
    return (time.perf_counter() - started) * 1000.0, value


def ours_publish(folder: str, dimensions: int, caller_rows: int) -> dict:
    import knotwright

    table = read_result(folder)
    kw = knotwright.KnotWright(os.path.join(folder, "project"))
    kwargs = dict(algorithm=ALGORITHM, algorithm_version="fastrp-v1", dimensions=dimensions,
                  input_recipe={"label": "Item"}, source_projection={"by": "bench"},
                  hyperparameters={"seed": SEED})
    publish_ms, cid = timed(lambda: kw.publish_m18_embeddings("items", table, **kwargs))
    peak = peak_rss_mib()
    republish_ms, again = timed(lambda: kw.publish_m18_embeddings("items", table, **kwargs))
    assert again == cid
    # Caller rows: the first `caller_rows` result rows, named by UUID and by property.
    part = table.slice(0, caller_rows)
    vectors = part.column("embedding").combine_chunks().flatten().to_numpy()
    vectors = vectors.reshape(-1, dimensions).tolist()
    uuids = [str(uuid.UUID(bytes=b)) for b in part.column("node_uuid").to_pylist()]
    by_uuid = [{"node": u, "vector": v} for u, v in zip(uuids, vectors)]
    caller_ms, _ = timed(lambda: kw.publish_caller_embeddings(
        "caller", by_uuid, dimensions=dimensions, source_projection={"by": "bench"}))
    by_key = [{"node": {"label": "Item", "property": "key", "value": i}, "vector": v}
              for i, v in enumerate(vectors)]
    selector_ms, _ = timed(lambda: kw.publish_caller_embeddings(
        "caller_keys", by_key, dimensions=dimensions, source_projection={"by": "bench"}))
    generation = glob.glob(os.path.join(folder, "project", "embeddings", "spaces", cid,
                                        "generations", "*", "vectors.parquet"))
    return {"publish_ms": publish_ms, "publish_peak_mib": peak, "republish_ms": republish_ms,
            "caller_ms": caller_ms, "caller_selector_ms": selector_ms,
            "vectors_parquet": generation[0]}


def ours_freshness(folder: str) -> dict:
    import knotwright

    kw = knotwright.KnotWright(os.path.join(folder, "project"))
    cold_ms, report = timed(lambda: kw.inspect_embedding_space_freshness("items"))
    assert report["decision"] == {"kind": "serve_fresh"}, report
    warm = [timed(lambda: kw.inspect_embedding_space_freshness("items"))[0] for _ in range(20)]
    return {"cold_ms": cold_ms, "warm_ms": min(warm), "warm_max_ms": max(warm)}


def lancedb_publish(folder: str) -> dict:
    import lancedb

    table = read_result(folder)
    db = lancedb.connect(os.path.join(folder, "lance"))
    ms, _ = timed(lambda: db.create_table("items", table))
    # LanceDB leaves its files in the page cache; how long until they are on the disk, as ours
    # are when publish returns, is shown beside (the goal compares create_table alone).
    sync_ms, _ = timed(os.sync)
    return {"publish_ms": ms, "sync_ms": sync_ms}


def parquet_read(path: str) -> dict:
    import pyarrow.parquet as pq

    def read():
        pq.read_table(path)
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            while chunk := f.read(1 << 24):
                digest.update(chunk)
        return digest.hexdigest()

    ms, _ = timed(read)
    return {"read_ms": ms}


def child(side: str, options: argparse.Namespace) -> None:
    if side == "prepare":
        prepare(options.folder, options.rows, options.dimensions)
        out = {}
    elif side == "ours-publish":
        out = ours_publish(options.folder, options.dimensions, options.caller_rows)
    elif side == "ours-freshness":
        out = ours_freshness(options.folder)
    elif side == "lancedb":
        out = lancedb_publish(options.folder)
    else:
        out = parquet_read(options.path)
    print(json.dumps(out))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dimensions", type=int, default=100)
    parser.add_argument("--caller-rows", type=int, default=100_000)
    parser.add_argument("--scale", type=float, default=float(os.environ.get("KW_BENCH_SCALE", "1")))
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child")
    parser.add_argument("--folder")
    parser.add_argument("--path")
    args = parser.parse_args()
    if args.child:
        child(args.child, args)
        return
    rows = max(1, int(args.rows * args.scale))
    caller_rows = min(rows, max(1, int(args.caller_rows * args.scale)))
    print(f"machine load (1, 5, 15 min) at the start: {machine_load()}", flush=True)
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        def side(name: str, *extra: str) -> tuple[dict, float]:
            # The page cache the side before left dirty (LanceDB does not flush its files) is
            # written out first, so its write-back is not charged to the next side's writes.
            os.sync()
            out, rss = run_measured(
                [sys.executable, __file__, "--child", name, "--folder", folder,
                 "--rows", str(rows), "--dimensions", str(args.dimensions),
                 "--caller-rows", str(caller_rows), *extra], name)
            return json.loads(out.strip().splitlines()[-1]), rss

        side("prepare")
        lance, lance_rss = side("lancedb")
        ours, ours_rss = side("ours-publish")
        fresh, fresh_rss = side("ours-freshness")
        peer, peer_rss = side("parquet", "--path", ours["vectors_parquet"])
    print(f"publish {rows} x {args.dimensions}: knotwright {ours['publish_ms']:.0f} ms "
          f"(peak {ours['publish_peak_mib']:.0f} MiB), LanceDB create_table "
          f"{lance['publish_ms']:.0f} ms (peak {lance_rss:.0f} MiB; its files on the disk "
          f"{lance['sync_ms']:.0f} ms later)")
    print(f"republish unchanged (verification only): {ours['republish_ms']:.0f} ms")
    print(f"publish_caller_embeddings of {caller_rows} rows: by UUID {ours['caller_ms']:.0f} ms, "
          f"by property selector {ours['caller_selector_ms']:.0f} ms "
          f"(process peak {ours_rss:.0f} MiB)")
    print(f"freshness: knotwright {fresh['cold_ms']:.1f} ms in a new process (peak "
          f"{fresh_rss:.0f} MiB), unchanged again {fresh['warm_ms']:.3f} ms (at most "
          f"{fresh['warm_max_ms']:.3f} ms); read_table + sha256 {peer['read_ms']:.1f} ms "
          f"(peak {peer_rss:.0f} MiB)")
    print(f"ratio publish knotwright / LanceDB: {ours['publish_ms'] / lance['publish_ms']:.2f} "
          f"(goal at most 1.00)")
    print(f"ratio freshness knotwright / read_table+sha256: "
          f"{fresh['cold_ms'] / peer['read_ms']:.2f} (goal at most 1.00)")
    print(f"machine load (1, 5, 15 min) at the end: {machine_load()}")


if __name__ == "__main__":
    main()
