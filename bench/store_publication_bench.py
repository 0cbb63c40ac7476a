"""Cost of publishing one small generation, compared in one run with one SQLite transaction in
WAL mode with synchronous=FULL that writes the same payload bytes.

    python bench/store_publication_bench.py [--binary build-bench/store_publication_bench]
                                            [--payload 4096] [--dir /tmp]

The store side is the Google Benchmark binary ``store_publication_bench`` (built with
``-DKW_BUILD_BENCH=ON``); it reports the files created and the flushes of one publication.
"""

from __future__ import annotations

import argparse
import json
import os
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path


def store(binary: Path, payload: int, directory: str) -> dict[str, float]:
    env = dict(os.environ, KW_BENCH_PAYLOAD=str(payload), KW_BENCH_DIR=directory)
    out = subprocess.run(
        [str(binary), "--benchmark_filter=BM_PublishSmallGeneration", "--benchmark_format=json"],
        env=env, check=True, stdout=subprocess.PIPE,
        text=True,
    ).stdout
    result = json.loads(out)["benchmarks"][0]
    if result.get("error_occurred"):
        raise SystemExit(result.get("error_message"))
    return result


def sqlite_ms(payload: int, directory: str, seconds: float = 2.0) -> float:
    """Mean time in ms of one committed transaction inserting `payload` bytes."""
    with tempfile.TemporaryDirectory(dir=directory) as scratch:
        db = sqlite3.connect(Path(scratch) / "bench.db", isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        db.execute("CREATE TABLE participants (id INTEGER PRIMARY KEY, bytes BLOB NOT NULL)")
        blob = b"x" * payload
        count = 0
        start = time.perf_counter()
        while time.perf_counter() - start < seconds:
            db.execute("BEGIN")
            db.execute("INSERT INTO participants (bytes) VALUES (?)", (blob,))
            db.execute("COMMIT")
            count += 1
        elapsed = time.perf_counter() - start
        db.close()
        return elapsed * 1000.0 / count


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", type=Path, default=Path("build/store_publication_bench"))
    parser.add_argument("--payload", type=int, default=4096)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    args = parser.parse_args()
    result = store(args.binary, args.payload, args.dir)
    store_ms = float(result["real_time"])
    sqlite = sqlite_ms(args.payload, args.dir)
    print(f"store publication: {store_ms:.3f} ms, "
          f"{result['files_per_publication']:.0f} files created, "
          f"{result['flushes_per_publication']:.0f} flushes")
    print(f"sqlite WAL FULL transaction: {sqlite:.3f} ms")
    print(f"ratio store/sqlite: {store_ms / sqlite:.1f}")


if __name__ == "__main__":
    main()
