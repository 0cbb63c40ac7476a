"""The source identity of a search build over a one-million-node workspace's topology files,
beside hashlib.sha256 of the same bytes (the standard library's floor), in one run.

    python bench/source_identity_bench.py [--binary build-bench/source_identity_bench]
                                          [--nodes 1000000] [--dir /tmp]

The project side is the Google Benchmark binary ``source_identity_bench`` (built with
``-DKW_BUILD_BENCH=ON``): it writes the workspace with the topology writer, then streams every
topology file into the fingerprint (goal: at most 2.0x hashlib, peak memory one read buffer) and
takes the identity again over the unchanged files (goal: under 1 ms).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import resource
import subprocess
import tempfile
import time
from pathlib import Path


def project(binary: Path, workspace: Path) -> dict[str, dict]:
    env = dict(os.environ, KW_BENCH_WORKSPACE=str(workspace))
    out = subprocess.run([str(binary), "--benchmark_format=json"], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    # Names carry their settings ("BM_SourceIdentityCold/min_time:2.000"); the stem keys them.
    results = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}
    for result in results.values():
        if result.get("error_occurred"):
            raise SystemExit(result.get("error_message"))
    return results


def hashlib_ms(files: list[Path], seconds: float = 2.0) -> float:
    """Mean time in ms of one streamed SHA-256 pass over every file."""
    count = 0
    start = time.perf_counter()
    while True:
        for path in files:
            digest = hashlib.sha256()
            with open(path, "rb") as handle:
                while chunk := handle.read(1 << 20):
                    digest.update(chunk)
        count += 1
        if time.perf_counter() - start >= seconds:
            break
    return (time.perf_counter() - start) * 1000.0 / count


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", type=Path, default=Path("build-bench/source_identity_bench"))
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as scratch:
        workspace = Path(scratch) / "workspace"
        env = dict(os.environ, KW_BENCH_WORKSPACE=str(workspace), KW_BENCH_PREPARE="1",
                   KW_BENCH_NODES=str(args.nodes))
        subprocess.run([str(args.binary)], env=env, check=True)
        files = sorted(p for p in (workspace / "topology").rglob("*") if p.is_file())
        results = project(args.binary, workspace)
        cold = results["BM_SourceIdentityCold"]
        warm = results["BM_SourceIdentityUnchanged"]
        peer = hashlib_ms(files)
        ratio = cold["real_time"] / peer
        total = sum(p.stat().st_size for p in files)
        print(f"topology files: {len(files)}, {total / 2**20:.1f} MiB ({args.nodes} nodes)")
        print(f"source identity: {cold['real_time']:.1f} ms, peak {cold['peak_rss_mib']:.1f} MiB")
        print(f"hashlib.sha256:  {peer:.1f} ms, peak "
              f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB")
        print(f"ratio: {ratio:.2f}x (goal at most 2.0x)")
        print(f"unchanged files again: {warm['real_time']:.1f} us (goal under 1000 us)")


if __name__ == "__main__":
    main()
