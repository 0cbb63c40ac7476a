"""One small write statement end to end, from the statement's text to a durable commit, on a
project directory holding a graph of people: ``CREATE (:Person {id: $id, name: $name})``. Beside
it the same statement in Kuzu and LadybugDB, and one SQLite transaction (WAL, synchronous=FULL)
inserting the same row. Each side runs in its own process; the load is not timed.

Where the engine's time goes is shown by a second, separately counted run of the same writes
under ``strace -c -w`` (when strace exists): the flushes, renames and file creations per write
and the wall time spent inside them; beside it the bytes the engine writes per statement.

    python bench/small_write_bench.py [--nodes 100000] [--edges 0] [--writes 50] [--dir /tmp]

The fixed cost of a write: ``--nodes 0`` (an empty project on disk, and the in-memory engine).
The loop of small writes on a large project: ``--nodes 100000 --edges 1000000 --writes 100``;
its lines add the project's size on disk after the writes (old generations are reclaimed as
they go) and the publication floor: a compiled program of the bench build
(bench/cpp/publication_floor_bench.cpp; without it the slower Python form, which says so) that
copies the current generation's snapshot anew in the kernel while another thread hashes it as
read from where it is copied from (SHA-256), as the engine hashes a workspace file beside its copy, then makes
the flushes the publication protocol orders (journal record, the generation's files and
directories, the current pointer), timed as one: what any write of this format costs at least,
with the overlap the engine itself has.

Batches of rows, each a statement of its own, into one label of an empty project:
``--batches 200 --batch-rows 500`` and ``--batches 1000 --batch-rows 1000`` run
``UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name})`` that many times (the rows are
built outside the time) beside Kuzu's same statement on disk, and print the total, the median of
the first and last tenth of the statements, the publication floor of the last statement (the
floor above, taken on the project as the batches left it) and, under strace, the flushes and
file system calls of one statement.

Kuzu and LadybugDB are installed by ``make bench``; a peer that is missing is skipped.
"""

from __future__ import annotations

import argparse
import importlib
import os
import json
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_support import machine_load, run_side, uuid7
from publication_floor import form_note, publication_floor_ms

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


def edge_ends(nodes: int, edges: int):
    import numpy as np

    rows = np.arange(edges, dtype=np.int64)
    return rows % nodes, (rows * 7919) % nodes


def tree_mb(path: Path) -> float:
    total = 0
    for base, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(base, name)).st_size
            except FileNotFoundError:
                pass  # a reclaimed generation whose removal was still finishing
    return total / 1e6


def snapshot_floor(project: Path) -> dict:
    """The publication floor of the current generation's largest participant (its snapshot), as
    the engine could meet it: the median of nine publications after an untimed one, in one
    process (``publication_floor_ms``)."""
    current = json.loads((project / "CURRENT").read_text())["generation_uuid"]
    files = [p for p in (project / "generations" / current / "participants").rglob("*") if p.is_file()]
    source = max(files, key=lambda p: p.stat().st_size)
    return publication_floor_ms(source, str(project), rounds=9)


def floor_parts(floor: dict, digits: int) -> str:
    """How a printed floor divides: the overlapped write and digest, what the digest alone takes
    of the same bytes, and the ordered flushes after them."""
    return (f"snapshot written while hashed {floor['write_hash_ms']:.{digits}f} ms, of which "
            f"SHA-256 alone {floor['hash_ms']:.{digits}f} ms, then the ordered flushes "
            f"{floor['flushes_ms']:.{digits}f} ms")


def engine_side(nodes: int, edges: int, writes: int, directory: str, in_memory: bool = False) -> dict:
    import knotwright
    import pyarrow as pa

    folder = Path(tempfile.mkdtemp(prefix="kw-small-write-", dir=directory))
    (folder / "project").mkdir()
    kw = knotwright.KnotWright(None if in_memory else str(folder / "project"))
    if nodes:
        ids = pa.array(range(1, nodes + 1), pa.int64())
        names = pa.array([f"p{i}" for i in range(1, nodes + 1)])
        receipt = kw.add_nodes("Person", pa.table({"id": ids, "name": names}),
                               operation_uuid=str(uuid7()))
        if edges:
            node_ids = receipt.column("entity_uuid").combine_chunks()
            src, dst = edge_ends(nodes, edges)
            kw.add_edges("KNOWS", pa.table({"src_id": node_ids.take(pa.array(src)),
                                            "dst_id": node_ids.take(pa.array(dst))}),
                         operation_uuid=str(uuid7()))
    before = written_bytes()
    ms = timed_writes(lambda i: kw.execute(STATEMENT, params={"id": i, "name": f"p{i}"}),
                      nodes + 1, writes)
    written_kib = (written_bytes() - before) / writes / 1024
    out = {"write": ms, "written_kib": written_kib}
    # Dropping the engine waits for the removal of the generations it reclaimed.
    del kw
    if not in_memory:
        out["size_mb"] = tree_mb(folder / "project")
        out["generations"] = len(os.listdir(folder / "project" / "generations"))
        if nodes:
            out["floor"] = snapshot_floor(folder / "project")
    shutil.rmtree(folder, ignore_errors=True)
    return out


def graph_peer_side(module: str, nodes: int, edges: int, writes: int, directory: str) -> dict:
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
        if edges:
            conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
            src, dst = edge_ends(nodes, edges)
            pq.write_table(pa.table({"from": pa.array(src + 1), "to": pa.array(dst + 1)}),
                           folder / "knows.parquet")
            conn.execute(f"COPY KNOWS FROM '{folder / 'knows.parquet'}'")
    prepared = conn.prepare(STATEMENT)
    ms = timed_writes(lambda i: conn.execute(prepared, {"id": i, "name": f"p{i}"}), nodes + 1, writes)
    size = tree_mb(folder)
    shutil.rmtree(folder, ignore_errors=True)
    return {"write": ms, "size_mb": size}


def sqlite_side(nodes: int, edges: int, writes: int, directory: str) -> dict:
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


BATCH_STATEMENT = "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name})"


def batch_rows(k: int, size: int) -> list[dict]:
    return [{"id": i, "name": f"p{i}"} for i in range(k * size + 1, (k + 1) * size + 1)]


def timed_batches(write, batches: int, size: int) -> dict:
    samples = []
    for k in range(batches):
        rows = batch_rows(k, size)
        started = time.perf_counter()
        write(rows)
        samples.append(time.perf_counter() - started)
    tenth = max(1, batches // 10)
    return {"total_ms": sum(samples) * 1000, "first_ms": median_ms(samples[:tenth]),
            "last_ms": median_ms(samples[-tenth:])}


def engine_batches(batches: int, size: int, directory: str) -> dict:
    import knotwright

    folder = Path(tempfile.mkdtemp(prefix="kw-small-batches-", dir=directory))
    (folder / "project").mkdir()
    kw = knotwright.KnotWright(str(folder / "project"))
    out = timed_batches(lambda rows: kw.execute(BATCH_STATEMENT, params={"rows": rows}),
                        batches, size)
    del kw
    out["floor"] = snapshot_floor(folder / "project")
    shutil.rmtree(folder, ignore_errors=True)
    return out


def peer_batches(module: str, batches: int, size: int, directory: str) -> dict:
    peer = importlib.import_module(module)
    folder = Path(tempfile.mkdtemp(prefix=f"{module}-small-batches-", dir=directory))
    conn = peer.Connection(peer.Database(str(folder / "db")))
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, PRIMARY KEY (id))")
    prepared = conn.prepare(BATCH_STATEMENT)
    out = timed_batches(lambda rows: conn.execute(prepared, {"rows": rows}), batches, size)
    shutil.rmtree(folder, ignore_errors=True)
    return out


BATCH_SIDES = {
    "engine": engine_batches,
    "kuzu": lambda *a: peer_batches("kuzu", *a),
}


def side_results(sides, options: list[str]) -> tuple[dict, dict | None]:
    """The result of each side that ran, each in a process of its own, and the engine's."""
    print(f"machine load (1, 5, 15 min) at the start: {machine_load()}", flush=True)
    results = {side: run_side(__file__, side, options) for side in sides}
    for side, result in results.items():
        if result is None:
            print(f"{side:<8} skipped")
    return {side: r for side, r in results.items() if r is not None}, results["engine"]


def run_batches(args) -> None:
    options = ["--batches", str(args.batches), "--batch-rows", str(args.batch_rows), "--dir",
               args.dir]
    print(f"{args.batches} statements of {args.batch_rows} rows: {BATCH_STATEMENT}")
    results, ours = side_results(BATCH_SIDES, options)
    for side, result in results.items():
        line = (f"{side:<8} total {result['total_ms']:10.1f} ms   first tenth "
                f"{result['first_ms']:8.2f} ms   last tenth {result['last_ms']:8.2f} ms a statement")
        if ours and side != "engine":
            line += f"   engine/{side} {ours['total_ms'] / result['total_ms']:5.2f}x total, " \
                    f"{ours['last_ms'] / result['last_ms']:5.2f}x last tenth"
        print(line)
    if ours:
        floor = ours["floor"]
        print(f"publication floor of the last statement {floor['floor_ms']:8.2f} ms "
              f"({floor_parts(floor, 2)})   engine last tenth / floor "
              f"{ours['last_ms'] / floor['floor_ms']:5.2f}x{form_note(floor)}")
    # Counted on the first statements, in a run of their own: a statement's flushes do not
    # depend on how many rows the project holds.
    print_system_calls(system_calls_per(
        lambda count: ["--batches", str(count), "--batch-rows", str(args.batch_rows)],
        min(args.batches, 20), args.dir), "statement")
    print(f"machine load (1, 5, 15 min) at the end: {machine_load()}")


SIDES = {
    "engine": engine_side,
    "memory": lambda *a: engine_side(*a, in_memory=True),
    "kuzu": lambda *a: graph_peer_side("kuzu", *a),
    "ladybug": lambda *a: graph_peer_side("ladybug", *a),
    "sqlite": sqlite_side,
}


def engine_system_calls(nodes: int, edges: int, writes: int,
                        directory: str) -> dict[str, float] | None:
    """System calls per write of the engine side, from strace's summary of a load-only run
    subtracted from a run with the writes."""
    return system_calls_per(
        lambda count: ["--nodes", str(nodes), "--edges", str(edges), "--writes", str(count)],
        writes, directory)


def system_calls_per(options, writes: int, directory: str) -> dict[str, float] | None:
    """The engine side's system calls per write or statement: strace's summary of a run with
    one (``options(1)``) subtracted from a run with ``writes`` more."""
    if shutil.which("strace") is None:
        return None

    def counts(write_count: int) -> dict[str, int] | None:
        with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
            cmd = ["strace", "-f", "-c", "-w", "-o", out.name, "-e",
                   "trace=fsync,fdatasync,rename,renameat,renameat2,openat,link,linkat,unlink,unlinkat",
                   sys.executable, __file__, "--child", "engine", *options(write_count),
                   "--dir", directory]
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


def print_system_calls(calls: dict[str, float] | None, unit: str) -> None:
    if not calls:
        return
    flushes = calls.get("fsync", 0) + calls.get("fdatasync", 0)
    print(f"engine flushes per {unit}: {flushes:.1f}")
    print(f"engine system calls per {unit} (count, and wall ms inside them under strace): " +
          ", ".join(f"{name} {count:.1f}" for name, count in calls.items() if count))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=0)
    parser.add_argument("--writes", type=int, default=50)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--batches", type=int, default=0,
                        help="statements of --batch-rows rows each, instead of single writes")
    parser.add_argument("--batch-rows", type=int, default=500)
    parser.add_argument("--child", choices=sorted(SIDES))
    args = parser.parse_args()
    if args.child and args.batches:
        print(json.dumps(BATCH_SIDES[args.child](args.batches, args.batch_rows, args.dir)))
        return
    if args.child:
        print(json.dumps(SIDES[args.child](args.nodes, args.edges, args.writes, args.dir)))
        return
    if args.batches:
        run_batches(args)
        return
    options = ["--nodes", str(args.nodes), "--edges", str(args.edges), "--writes",
               str(args.writes), "--dir", args.dir]
    results, ours = side_results(SIDES, options)
    for side, result in results.items():
        line = f"{side:<8} {result['write']:9.3f} ms per write"
        if ours and side != "engine":
            line += f"   engine/{side} {ours['write'] / result['write']:6.2f}x"
        if "size_mb" in result:
            line += f"   {result['size_mb']:9.1f} MB on disk after the writes"
        if "generations" in result:
            line += f" ({result['generations']} generations)"
        print(line)
    if ours and ours.get("floor"):
        floor = ours["floor"]
        print(f"publication floor {floor['floor_ms']:9.3f} ms ({floor_parts(floor, 3)})   "
              f"engine/floor {ours['write'] / floor['floor_ms']:6.2f}x{form_note(floor)}")
    if ours and ours.get("written_kib"):
        print(f"engine writes {ours['written_kib']:.0f} KiB per write (graph files and snapshot)")
    print_system_calls(engine_system_calls(args.nodes, args.edges, min(args.writes, 20), args.dir),
                       "write")
    print(f"machine load (1, 5, 15 min) at the end: {machine_load()}")


if __name__ == "__main__":
    main()
