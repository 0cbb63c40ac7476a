"""Portable export and import of a generation of about 2 GiB (a graph snapshot near its bound),
beside a floor over the same generation directory, in one run.

    python bench/portable_bench.py [--binary build-bench/portable_bench] [--megabytes 1920]
                                   [--scale 1.0] [--dir /tmp]

Each side beside the floor the engine's own overlap could meet on the same bytes (the
generation's files packed once by ``tar cf``, untimed, stand for the envelope's payload):
export against those bytes copied to a new file while another thread hashes them (SHA-256),
the file and its directory flushed, timed as one; import, which verifies every byte of the
envelope before it touches its target and then publishes what it carries, against one SHA-256
pass over the bytes followed by one publication of them (``publication_floor_ms``: the bytes
copied while hashed, then the steps the publication protocol orders). GNU tar, no compression.
Goals: export at most 1.2x its floor, import at most 2.0x, each side's peak memory at most 64
MiB. ``--megabytes`` (scaled by ``--scale``) sets the size of the property data the graph
snapshot carries.
"""

from __future__ import annotations

import argparse
import json
import os
import hashlib
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import run_measured, uuid7  # noqa: E402
from publication_floor import CHUNK, copy_and_hash, form_note, publication_floor_ms  # noqa: E402

REPO = Path(__file__).resolve().parents[1]


# Without an ontology the properties of all nodes lie in one table file and those of each
# relationship type in one of their own; the snapshot bounds each file at 1 GiB and all of
# them together below 2 GiB. One table carries at most this much.
TABLE_MEGABYTES = 960
BATCH_MEGABYTES = 480
VALUE_BYTES = 4096


def incompressible_texts(count: int):
    import base64

    import pyarrow as pa

    return pa.array([base64.b64encode(os.urandom(VALUE_BYTES * 3 // 4)).decode()
                     for _ in range(count)], pa.string())


def prepare(project: Path, megabytes: int) -> None:
    """Nodes with one incompressible text property each, then, past one table's share,
    relationships between them with one such property each, loaded in batches (every batch
    publishes a generation and generations stay on disk, so fewer batches keep the project
    small)."""
    import pyarrow as pa

    import knotwright

    kw = knotwright.KnotWright(str(project))
    per_batch = max(1, (BATCH_MEGABYTES << 20) // VALUE_BYTES)
    node_total = max(1, (min(megabytes, TABLE_MEGABYTES) << 20) // VALUE_BYTES)
    edge_total = (max(0, megabytes - TABLE_MEGABYTES) << 20) // VALUE_BYTES
    ids = []
    done = 0
    while done < node_total:
        count = min(per_batch, node_total - done)
        receipt = kw.add_nodes("P", pa.table({"s": incompressible_texts(count)}),
                               operation_uuid=uuid7())
        ids.extend(receipt.column("entity_uuid").to_pylist())
        done += count
    done = 0
    while done < edge_total:
        count = min(per_batch, edge_total - done)
        src = [ids[(done + i) % len(ids)] for i in range(count)]
        dst = [ids[(done + i + 1) % len(ids)] for i in range(count)]
        kw.add_edges("R", pa.table({"src_id": pa.array(src, pa.binary(16)),
                                    "dst_id": pa.array(dst, pa.binary(16)),
                                    "s": incompressible_texts(count)}),
                     operation_uuid=uuid7())
        done += count
    kw.close()


def current_generation_dir(project: Path) -> Path:
    current = json.loads((project / "CURRENT").read_text())
    return project / "generations" / current["generation_uuid"]


def export_floor_ms(source: Path, scratch: Path) -> float:
    """``source`` copied to a new file in ``scratch`` while another thread hashes it, writeback
    started as it goes, then the file and its directory flushed: one wall time."""
    folder = scratch / "export-floor"
    folder.mkdir()
    try:
        start = time.perf_counter()
        fd = os.open(folder / "copy", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            copy_and_hash(str(source), fd, durable=True)
            os.fsync(fd)
        finally:
            os.close(fd)
        directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)
        return (time.perf_counter() - start) * 1000.0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def hash_ms(source: Path) -> float:
    """One SHA-256 pass over ``source`` in reads of the engine's chunk."""
    start = time.perf_counter()
    digest = hashlib.sha256()
    with open(source, "rb", buffering=0) as f:
        buffer = bytearray(CHUNK)
        view = memoryview(buffer)
        while n := f.readinto(buffer):
            digest.update(view[:n])
    return (time.perf_counter() - start) * 1000.0


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", type=Path, default=REPO / "build-bench" / "portable_bench")
    parser.add_argument("--megabytes", type=int, default=2 * TABLE_MEGABYTES)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--dir", type=Path, default=Path(tempfile.gettempdir()))
    parser.add_argument("--prepare", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    megabytes = max(1, int(args.megabytes * args.scale))
    if args.prepare is not None:
        prepare(args.prepare, megabytes)
        return
    work = Path(tempfile.mkdtemp(prefix="kw-portable-bench-", dir=args.dir))
    try:
        project = work / "project"
        project.mkdir()
        # In a process of its own: the measured children are spawned from this small one, whose
        # peak memory theirs would start from.
        subprocess.run([sys.executable, __file__, "--prepare", str(project), "--megabytes",
                        str(megabytes)], check=True)
        generation = current_generation_dir(project)
        size = sum(p.stat().st_size for p in generation.rglob("*") if p.is_file())
        snapshot = generation / "participants" / "graph" / "snapshot.arrow"
        snapshot_mib = snapshot.stat().st_size / (1 << 20) if snapshot.exists() else 0.0
        print(f"generation: {size / (1 << 20):.0f} MiB, graph snapshot {snapshot_mib:.0f} MiB")
        subprocess.run(["sync"], check=True)

        envelope = work / "g.kwx"
        out, export_rss = run_measured([str(args.binary), "export", str(project), str(envelope)], "export")
        export_ms = json.loads(out.strip().splitlines()[-1])["ms"]
        archive = work / "g.tar"
        subprocess.run(["tar", "cf", str(archive), "-C", str(generation), "."], check=True)
        export_floor = export_floor_ms(archive, work)

        target = work / "target"
        out, import_rss = run_measured([str(args.binary), "import", str(envelope), str(target)], "import")
        import_ms = json.loads(out.strip().splitlines()[-1])["ms"]
        check_ms = hash_ms(archive)
        published = publication_floor_ms(archive, str(work))
        import_floor = check_ms + published["floor_ms"]

        print(f"floor: export {export_floor:.0f} ms (copied while hashed, flushed); import "
              f"{import_floor:.0f} ms (hashed {check_ms:.0f} ms, then published "
              f"{published['floor_ms']:.0f} ms){form_note(published)}")
        print(f"{'':24}{'engine ms':>12}{'floor ms':>12}{'ratio':>8}{'peak MiB':>10}")
        rows = [("export", export_ms, export_floor, export_rss),
                ("import", import_ms, import_floor, import_rss)]
        for name, ms, floor, rss in rows:
            print(f"{name:24}{ms:12.0f}{floor:12.0f}{ms / floor:8.2f}{rss:10.0f}")
        print("goals: export at most 1.2x its floor, import at most 2.0x, each side's peak memory "
              "at most 64 MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
