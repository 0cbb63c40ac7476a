"""One small write statement end to end, from the statement's text to a durable commit, on a
project directory holding a graph of people: ``CREATE (:Person {id: $id, name: $name})``. Beside
it the same statement in Kuzu and LadybugDB, and one SQLite transaction (WAL, synchronous=FULL)
inserting the same row. Each side runs in its own process; the load is not timed.

Where the engine's time goes is shown by a second, separately counted run of the same writes
under ``strace -c -w`` (when strace exists): the flushes, renames and file creations per write
and the wall time spent inside them; beside it the bytes the engine writes per statement.

    python bench/small_write_bench.py [--nodes 100000] [--writes 50] [--dir /tmp]

Kuzu and LadybugDB are installed by ``make bench``; a peer that is missing is skipped.
"""

from __future__ import annotations

import argparse
import importlib
import json
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_support import run_side, uuid7

STATEMENT = "CREATE (:Person {id: $id, name: $name})"


def median_ms(samples: list[float]) -> float:
    return statistics.median(samples) * 1000


def timed_writes(write, first_id: int, writes: int) -> float:
    samples = []
    for i in range(first_id, first_id + writes):
        started = time.perf_counter()
        write(i)
        samples.append(time.perf_counter() - started)
    return median_ms(samples)


def written_bytes() -> int:
    """Bytes this process has handed to write calls so far (Linux), or 0 where unknown."""
    try:
        for line in Path("/proc/self/io").read_text().splitlines():
            if line.startswith("wchar:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def engine_side(nodes: int, writes: int, directory: str) -> dict:
    import knotwright
    import pyarrow as pa

    folder = Path(tempfile.mkdtemp(prefix="kw-small-write-", dir=directory))
    (folder / "project").mkdir()
    kw = knotwright.KnotWright(str(folder / "project"))
    if nodes:
        ids = pa.array(range(1, nodes + 1), pa.int64())
        names = pa.array([f"p{i}" for i in range(1, nodes + 1)])
        kw.add_nodes("Person", pa.table({"id": ids, "name": names}), operation_uuid=str(uuid7()))
    before = written_bytes()
    ms = timed_writes(lambda i: kw.execute(STATEMENT, params={"id": i, "name": f"p{i}"}),
                      nodes + 1, writes)
    written_kib = (written_bytes() - before) / writes / 1024
    shutil.rmtree(folder, ignore_errors=True)
    return {"write": ms, "written_kib": written_kib}


def graph_peer_side(module: str, nodes: int, writes: int, directory: str) -> dict:
    peer = importlib.import_module(module)
    import pyarrow as pa
    import pyarrow.parquet as pq

    folder = Path(tempfile.mkdtemp(prefix=f"{module}-small-write-", dir=directory))
    conn = peer.Connection(peer.Database(str(folder / "db")))
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, PRIMARY KEY (id))")
    if nodes:
        ids = list(range(1, nodes + 1))
        pq.write_table(pa.table({"id": pa.array(ids, pa.int64()), "name": [f"p{i}" for i in ids]}),
                       folder / "people.parquet")
        conn.execute(f"COPY Person FROM '{folder / 'people.parquet'}'")
    prepared = conn.prepare(STATEMENT)
    ms = timed_writes(lambda i: conn.execute(prepared, {"id": i, "name": f"p{i}"}), nodes + 1, writes)
    shutil.rmtree(folder, ignore_errors=True)
    return {"write": ms}


def sqlite_side(nodes: int, writes: int, directory: str) -> dict:
    folder = Path(tempfile.mkdtemp(prefix="sqlite-small-write-", dir=directory))
    db = sqlite3.connect(folder / "bench.db", isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE person (id INTEGER PRIMARY KEY, name TEXT NOT NULL)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO person VALUES (?, ?)", ((i, f"p{i}") for i in range(1, nodes + 1)))
    db.execute("COMMIT")

    def write(i: int) -> None:
        db.execute("BEGIN")
        db.execute("INSERT INTO person VALUES (?, ?)", (i, f"p{i}"))
        db.execute("COMMIT")

    ms = timed_writes(write, nodes + 1, writes)
    db.close()
    shutil.rmtree(folder, ignore_errors=True)
    return {"write": ms}


SIDES = {
    "engine": engine_side,
    "kuzu": lambda *a: graph_peer_side("kuzu", *a),
    "ladybug": lambda *a: graph_peer_side("ladybug", *a),
    "sqlite": sqlite_side,
}


def engine_system_calls(nodes: int, writes: int, directory: str) -> dict[str, float] | None:
    """System calls per write of the engine side, from strace's summary of a load-only run
    subtracted from a run with the writes."""
    if shutil.which("strace") is None:
        return None

    def counts(write_count: int) -> dict[str, int] | None:
        with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
            cmd = ["strace", "-f", "-c", "-w", "-o", out.name, "-e",
                   "trace=fsync,fdatasync,rename,renameat,renameat2,openat,link,linkat,unlink,unlinkat",
                   sys.executable, __file__, "--child", "engine", "--nodes", str(nodes),
                   "--writes", str(write_count), "--dir", directory]
            if subprocess.run(cmd, capture_output=True).returncode != 0:
                return None
            found = {}
            for line in Path(out.name).read_text().splitlines():
                parts = line.split()
                if len(parts) >= 5 and parts[-1].isidentifier() and parts[3].isdigit():
                    found[parts[-1]] = int(parts[3])
                    found[parts[-1] + " ms"] = float(parts[1]) * 1000
            return found

    base, full = counts(1), counts(writes + 1)
    if base is None or full is None:
        return None
    return {name: (full.get(name, 0) - base.get(name, 0)) / writes
            for name in sorted(set(base) | set(full))}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--writes", type=int, default=50)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child", choices=sorted(SIDES))
    args = parser.parse_args()
    if args.child:
        print(json.dumps(SIDES[args.child](args.nodes, args.writes, args.dir)))
        return
    options = ["--nodes", str(args.nodes), "--writes", str(args.writes), "--dir", args.dir]
    results = {side: run_side(__file__, side, options) for side in SIDES}
    ours = results["engine"]
    for side, result in results.items():
        if result is None:
            print(f"{side:<8} skipped")
            continue
        line = f"{side:<8} {result['write']:9.3f} ms per write"
        if ours and side != "engine":
            line += f"   engine/{side} {ours['write'] / result['write']:6.2f}x"
        print(line)
    if ours and ours.get("written_kib"):
        print(f"engine writes {ours['written_kib']:.0f} KiB per write (graph files and snapshot)")
    calls = engine_system_calls(args.nodes, min(args.writes, 20), args.dir)
    if calls:
        print("engine system calls per write (count, and wall ms inside them under strace): " +
              ", ".join(f"{name} {count:.1f}" for name, count in calls.items() if count))


if __name__ == "__main__":
    main()
