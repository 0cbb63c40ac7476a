"""What recording provenance costs a small write: a project holding `--nodes` bulk-loaded nodes
takes `--writes` one-node CREATE statements, once with the capability "provenance" and once
without. Reported per side: the median write time, the bytes one generation stores, and the peak
memory of the side's own process (seeding included, in that process).

    python bench/provenance_overhead_bench.py [--nodes 990000] [--writes 20] [--dir /tmp]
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


def generation_bytes(root: str) -> int:
    with open(os.path.join(root, "CURRENT")) as f:
        generation = json.load(f)["generation_uuid"]
    total = 0
    for folder, _, files in os.walk(os.path.join(root, "generations", generation)):
        total += sum(os.path.getsize(os.path.join(folder, name)) for name in files)
    return total


def side(provenance: bool, nodes: int, writes: int, directory: str) -> dict:
    import pyarrow as pa
    import knotwright

    root = tempfile.mkdtemp(dir=directory, prefix="kw-overhead-")
    kw = knotwright.KnotWright(root)
    if provenance:
        kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="provenance",
                             capability_version=1)
    kw.add_nodes("P", pa.table({"i": pa.array(range(nodes), pa.int64())}),
                 operation_uuid=str(uuid7()))
    samples = []
    for i in range(writes):
        start = time.perf_counter()
        kw.execute(f"CREATE (:P {{i: {nodes + i}}})")
        samples.append(time.perf_counter() - start)
    return {"write_ms": statistics.median(samples) * 1000,
            "max_write_ms": max(samples) * 1000,
            "generation_mib": generation_bytes(root) / 2**20,
            "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=990_000)
    parser.add_argument("--writes", type=int, default=20)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(side(args.child == "on", args.nodes, args.writes, args.dir)))
        return
    options = ["--nodes", str(args.nodes), "--writes", str(args.writes), "--dir", args.dir]
    on = run_side(__file__, "on", options)
    off = run_side(__file__, "off", options)
    if not (on and off):
        sys.exit(1)
    print(f"one-node CREATE after {args.nodes} loaded nodes, {args.writes} writes")
    for name, s in (("provenance", on), ("without", off)):
        print(f"  {name:10} median {s['write_ms']:8.1f} ms  max {s['max_write_ms']:8.1f} ms  "
              f"generation {s['generation_mib']:7.1f} MiB  peak {s['peak_mib']:7.1f} MiB")
    print(f"ratio provenance/without write: {on['write_ms'] / off['write_ms']:.2f}")


if __name__ == "__main__":
    main()
