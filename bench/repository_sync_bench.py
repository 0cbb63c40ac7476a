"""Repository sync over 10,000 committed definition files (about 1.5 KiB each) beside the floor
a shell script pays for the same answer: ``git status --porcelain=v1``, ``git rev-parse HEAD``
and ``sha256sum`` of every definition file. Also times a publishing sync against ``--check`` on
the same repository, and a publication over a project holding 1,000,000 nodes against one over an
empty project. Each side runs in its own process; its peak memory is its own.

    python bench/repository_sync_bench.py [--files 10000] [--nodes 1000000]

Targets: ``sync --check`` at most 2.0x the floor; publishing at most 2.5x its ``--check``; the
publication over the large project at most 1.2x the one over the empty project; peak resident
memory growth of a sync under 64 MiB.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import measured, run_measured  # noqa: E402

GIT = ["git", "-c", "core.fsmonitor=false", "-c", "user.name=b", "-c", "user.email=b@b"]


def definition_text(i: int) -> str:
    lines = [f"name: concept_{i}", "properties:"]
    while sum(len(line) + 1 for line in lines) < 1500:
        k = len(lines)
        lines.append(f"  field_{k}: {{type: string, description: value {i} of field {k}}}")
    return "\n".join(lines) + "\n"


def make_repository(root: Path, files: int) -> None:
    from knotwright import _knotwright_rs

    root.mkdir(parents=True)
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    code, out, err = _knotwright_rs._cli_execute(["knotwright", "--project-dir", str(root), "init"])
    if code != 0:
        raise SystemExit(f"init failed: {err.decode()}")
    kinds = ["ontology", "schemas", "seeds", "migrations"]
    for i in range(files):
        directory = root / ".knotwright" / kinds[i % 4] / f"group{i // 400}"
        directory.mkdir(parents=True, exist_ok=True)
        (directory / f"d{i}.yaml").write_text(definition_text(i))
    subprocess.run([*GIT, "-C", str(root), "add", "-A"], check=True)
    subprocess.run([*GIT, "-C", str(root), "commit", "-qm", "definitions"], check=True)


def load_nodes(state: Path, nodes: int) -> None:
    import numpy as np
    import pyarrow as pa

    import knotwright

    raw = np.zeros((nodes, 16), dtype=np.uint8)
    raw[:, 0] = 0x01
    raw[:, 6] = 0x70
    raw[:, 8] = 0x80
    raw[:, 9:16] = np.arange(nodes, dtype=">u8").view(np.uint8).reshape(nodes, 8)[:, 1:8]
    ids = pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), nodes,
                                               [None, pa.py_buffer(raw.tobytes())])
    people = pa.table({"node_uuid": ids, "age": np.arange(nodes, dtype=np.int64)})
    kw = knotwright.KnotWright(str(state))
    kw.add_nodes("Person", people, operation_uuid=uuid.UUID(
        bytes=bytes([1, 0, 0, 0, 0, 0, 0x70, 0, 0x80, 0, 0, 0, 0, 0, 0, 1])))
    del kw


def floor_child(root: str) -> None:
    start = time.perf_counter()
    subprocess.run([*GIT, "-C", root, "status", "--porcelain=v1"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([*GIT, "-C", root, "rev-parse", "HEAD"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(f"find '{root}/.knotwright' -path '*/state' -prune -o -type f -name '*.yaml' "
                   "-print0 | xargs -0 sha256sum", shell=True, check=True,
                   stdout=subprocess.DEVNULL)
    print(json.dumps({"ms": (time.perf_counter() - start) * 1000.0}))


def sync_child(root: str, publish: bool) -> None:
    from knotwright import _knotwright_rs

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    args = ["knotwright", "--project-dir", root, "sync"]
    args += ["--idempotency-key", str(uuid.uuid4())] if publish else ["--check"]
    start = time.perf_counter()
    code, out, err = _knotwright_rs._cli_execute(args)
    elapsed = (time.perf_counter() - start) * 1000.0
    if code not in (0, 4):
        raise SystemExit(f"sync failed ({code}): {err.decode()}")
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"ms": elapsed, "growth_mib": after - before, "word": out.decode().strip()}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--child", nargs="+")
    args = parser.parse_args()
    if args.child:
        side, root = args.child[:2]
        if side == "setup":
            make_repository(Path(root), args.files)
            if len(args.child) > 2:
                load_nodes(Path(root) / ".knotwright" / "state", args.nodes)
            print("{}")
        elif side == "floor":
            floor_child(root)
        else:
            sync_child(root, side == "publish")
        return

    script = str(Path(__file__).resolve())
    with tempfile.TemporaryDirectory() as scratch:
        small = Path(scratch) / "small"
        large = Path(scratch) / "large"
        # Set up in children of their own: this process stays small, and so do the peaks its
        # measured children start from.
        sizes = [sys.executable, script, "--files", str(args.files), "--nodes", str(args.nodes)]
        run_measured([*sizes, "--child", "setup", str(small)], "setup")
        run_measured([*sizes, "--child", "setup", str(large), "nodes"], "setup")

        floor, floor_rss = measured(script, ["floor", str(small)], "floor")
        check, check_rss = measured(script, ["check", str(small)], "check")
        publish, publish_rss = measured(script, ["publish", str(small)], "publish")
        large_publish, large_rss = measured(script, ["publish", str(large)], "large publish")
        if check["word"] != "drift" or publish["word"] != "published" or \
                large_publish["word"] != "published":
            raise SystemExit(f"unexpected outcomes: {check} {publish} {large_publish}")

    print(f"{args.files} definition files, {args.nodes} nodes in the large project")
    print(f"floor (git status, rev-parse, sha256sum)  {floor['ms']:9.1f} ms  {floor_rss:7.1f} MiB")
    print(f"sync --check                               {check['ms']:9.1f} ms  {check_rss:7.1f} MiB"
          f"  growth {check['growth_mib']:.1f} MiB")
    print(f"sync publish, empty project                {publish['ms']:9.1f} ms  "
          f"{publish_rss:7.1f} MiB  growth {publish['growth_mib']:.1f} MiB")
    print(f"sync publish, {args.nodes} nodes            {large_publish['ms']:9.1f} ms  "
          f"{large_rss:7.1f} MiB  growth {large_publish['growth_mib']:.1f} MiB")
    print(f"ratio sync check / floor: {check['ms'] / floor['ms']:.2f}")
    print(f"ratio sync publish / check: {publish['ms'] / check['ms']:.2f}")
    print(f"ratio publish large / empty project: {large_publish['ms'] / publish['ms']:.2f}")


if __name__ == "__main__":
    main()
