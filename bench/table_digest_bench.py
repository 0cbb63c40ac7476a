"""``canonical_table_digest`` of a 10 M-row table (a UUID, a score and a community id per row)
beside ``hashlib.sha256`` of the same table's Arrow IPC bytes. Each side runs in its own
process, so its peak memory is its own; the engine's peak beyond the table itself is what the
digest costs (goal: within 64 MiB).

    python bench/table_digest_bench.py [--binary build-bench/table_digest_bench]
                                       [--rows 10000000] [--dir /tmp]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import sys
import tempfile
import time
from pathlib import Path

from bench_support import run_measured

REPO = Path(__file__).resolve().parents[1]


def hashlib_side(folder: str, repeats: int) -> None:
    with open(os.path.join(folder, "table.arrow"), "rb") as f:
        data = f.read()
    samples = []
    for _ in range(repeats):
        started = time.perf_counter()
        hashlib.sha256(data).digest()
        samples.append(time.perf_counter() - started)
    print(json.dumps({"ms": min(samples) * 1000, "bytes": len(data)}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(REPO / "build-bench" / "table_digest_bench"))
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    if args.child:
        hashlib_side(args.child, args.repeats)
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
        table_mib = float(result["table_mib"])
        out, peer_rss = run_measured([sys.executable, __file__, "--child", folder,
                                      "--repeats", str(args.repeats)], "hashlib")
        peer = json.loads(out.strip().splitlines()[-1])
    print(f"digest of {rows} rows ({table_mib:.0f} MiB of Arrow buffers): knotwright "
          f"{engine_ms:.1f} ms (peak {engine_rss:.0f} MiB, {engine_rss - table_mib:.0f} MiB beyond "
          f"the table), hashlib over {peer['bytes'] / 2**20:.0f} MiB of IPC {peer['ms']:.1f} ms "
          f"(peak {peer_rss:.0f} MiB)")
    print(f"ratio knotwright / hashlib: {engine_ms / peer['ms']:.2f} (goal at most 1.20)")


if __name__ == "__main__":
    main()
