"""Portable export and import of a generation of about 1 GiB (one property table near the
snapshot's bound per file), beside a floor over the same generation directory, in one run.

    python bench/portable_bench.py [--binary build-bench/portable_bench] [--megabytes 960]
                                   [--scale 1.0] [--dir /tmp]

Export against ``tar cf`` of the generation directory plus ``sha256sum`` of the archive; import
(which also proves the staged generation before it publishes it) against ``sha256sum`` of the
archive, ``tar xf`` and ``sync``. GNU tar, no compression. Goals: export at most 1.2x its floor,
import at most 2.0x, each side's peak memory at most 64 MiB. ``--megabytes`` (scaled by
``--scale``) sets the size of the node property data the graph snapshot carries.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import run_measured, uuid7  # noqa: E402

REPO = Path(__file__).resolve().parents[1]


def prepare(project: Path, megabytes: int) -> None:
    """Nodes with one incompressible text property each, loaded in batches of 256 MiB. Without
    an ontology every property lies in one table file, which the snapshot bounds at 1 GiB."""
    import base64

    import pyarrow as pa

    import knotwright

    kw = knotwright.KnotWright(str(project))
    value_bytes = 4096
    per_batch = max(1, (256 << 20) // value_bytes)
    total = max(1, (megabytes << 20) // value_bytes)
    done = 0
    while done < total:
        count = min(per_batch, total - done)
        values = [base64.b64encode(os.urandom(value_bytes * 3 // 4)).decode() for _ in range(count)]
        kw.add_nodes("P", pa.table({"s": pa.array(values, pa.string())}), operation_uuid=uuid7())
        done += count
    kw.close()


def current_generation_dir(project: Path) -> Path:
    current = json.loads((project / "CURRENT").read_text())
    return project / "generations" / current["generation_uuid"]


def timed(cmd: list[str], side: str) -> tuple[float, float]:
    start = time.perf_counter()
    _, rss = run_measured(cmd, side)
    return (time.perf_counter() - start) * 1000.0, rss


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", type=Path, default=REPO / "build-bench" / "portable_bench")
    parser.add_argument("--megabytes", type=int, default=960)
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
        print(f"generation: {size / (1 << 20):.0f} MiB")
        subprocess.run(["sync"], check=True)

        envelope = work / "g.kwx"
        out, export_rss = run_measured([str(args.binary), "export", str(project), str(envelope)], "export")
        export_ms = json.loads(out.strip().splitlines()[-1])["ms"]
        archive = work / "g.tar"
        tar_ms, _ = timed(["tar", "cf", str(archive), "-C", str(generation), "."], "tar cf")
        sum_ms, _ = timed(["sha256sum", str(archive)], "sha256sum")
        export_floor = tar_ms + sum_ms

        target = work / "target"
        out, import_rss = run_measured([str(args.binary), "import", str(envelope), str(target)], "import")
        import_ms = json.loads(out.strip().splitlines()[-1])["ms"]
        extracted = work / "extracted"
        extracted.mkdir()
        check_ms, _ = timed(["sha256sum", str(archive)], "sha256sum")
        untar_ms, _ = timed(["tar", "xf", str(archive), "-C", str(extracted)], "tar xf")
        sync_ms, _ = timed(["sync"], "sync")
        import_floor = check_ms + untar_ms + sync_ms

        print(f"{'':24}{'engine ms':>12}{'floor ms':>12}{'ratio':>8}{'peak MiB':>10}")
        print(f"{'export':24}{export_ms:12.0f}{export_floor:12.0f}{export_ms / export_floor:8.2f}{export_rss:10.0f}")
        print(f"{'import':24}{import_ms:12.0f}{import_floor:12.0f}{import_ms / import_floor:8.2f}{import_rss:10.0f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
