"""Decoding and validating the assertion registry (1 M assertions with 1 M graph refs) from its
Parquet bytes, beside pyarrow doing the comparable work on the same two files: read both
tables, count the distinct assertion UUIDs and sort both by their stored keys. Each side runs in
its own process, so its peak memory is its own.

    python bench/knowledge_decode_bench.py [--binary build-bench/knowledge_decode_bench]
                                           [--rows 1000000] [--dir /tmp]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

from bench_support import run_measured

REPO = Path(__file__).resolve().parents[1]


def pyarrow_side(folder: str, repeats: int) -> None:
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    samples = []
    for _ in range(repeats):
        started = time.perf_counter()
        assertions = pq.read_table(os.path.join(folder, "assertions.parquet"))
        refs = pq.read_table(os.path.join(folder, "assertion_graph_refs.parquet"))
        distinct = pc.count_distinct(assertions["assertion_uuid"]).as_py()
        pc.sort_indices(assertions, sort_keys=[("recorded_at", "ascending"),
                                               ("assertion_uuid", "ascending")])
        pc.sort_indices(refs, sort_keys=[("assertion_uuid", "ascending"), ("role", "ascending"),
                                         ("ordinal", "ascending")])
        samples.append(time.perf_counter() - started)
        assert distinct == assertions.num_rows
    print(json.dumps({"ms": min(samples) * 1000}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(REPO / "build-bench" / "knowledge_decode_bench"))
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    if args.child:
        pyarrow_side(args.child, args.repeats)
        return
    rows = max(1, int(args.rows * args.scale))
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        os.environ["KW_BENCH_ROWS"] = str(rows)
        os.environ["KW_BENCH_DIR"] = folder
        out, engine_rss = run_measured([args.binary, "--benchmark_format=json"], "knotwright")
        result = json.loads(out)["benchmarks"][0]
        if result.get("error_occurred"):
            raise SystemExit(result.get("error_message"))
        engine_ms = float(result["real_time"])
        out, peer_rss = run_measured([sys.executable, __file__, "--child", folder,
                                      "--repeats", str(args.repeats)], "pyarrow")
        peer_ms = json.loads(out.strip().splitlines()[-1])["ms"]
    print(f"decode {rows} assertions + {rows} graph refs: knotwright {engine_ms:.1f} ms "
          f"(peak {engine_rss:.0f} MiB), pyarrow {peer_ms:.1f} ms (peak {peer_rss:.0f} MiB)")
    print(f"ratio knotwright / pyarrow: {engine_ms / peer_ms:.2f} (goal at most 1.00)")


if __name__ == "__main__":
    main()
