"""Kills embedding publications at random moments, and reads a space from another process while
it is republished; prints the failures per rounds.

``kill``: a child process republishes the caller space "docs" in a loop and is killed after a
random delay. With ``--projection new`` each publication has a source projection of its own, so
the alias moves to a new space every time (a kill can leave a space directory without its
descriptor); with ``--projection same`` the space stays and only its generation moves (a kill can
leave the new active.json beside the old journal). After each kill the project is opened again
and every embedding call is made: listing, the space, a vector find without ``force_stale``, the
freshness (which must be fresh: the graph never changed) and a publication under another alias.

``readers``: the parent republishes "docs" while a child opens the project and lists, inspects
and searches it in a loop; every failed open or read is counted.

    python bench/embedding_kill_loop.py kill --rounds 80 --projection new
    python bench/embedding_kill_loop.py kill --rounds 80 --projection same
    python bench/embedding_kill_loop.py readers --seconds 60 --projection new --nodes 400000
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pyarrow as pa

import knotwright

NODES_FILE = "bench-nodes.json"
IDENTITY = re.compile(r"/tmp[^ ]*/embeddings/spaces/[0-9a-f]{64}")
OPERATION = "01890a5d-ac96-774b-bcce-b302099a8057"


def failure_text(where: str, e: Exception) -> str:
    """One text for every failure of a kind, whichever space and project it names."""
    return f"{where}: {type(e).__name__}: {IDENTITY.sub('<space>', str(e))[:160]}"


def rows_for(nodes: list[str], salt: int) -> list[dict]:
    return [{"node": n, "vector": [1.0 + salt % 1000, 0.5, float(j)]} for j, n in enumerate(nodes)]


def projection_for(mode: str, salt: int) -> dict:
    return {"by": f"round-{salt}"} if mode == "new" else {"by": "same"}


def publish(kw, nodes: list[str], mode: str, salt: int, alias: str = "docs") -> None:
    kw.publish_caller_embeddings(alias, rows_for(nodes, salt), dimensions=3,
                                 source_projection=projection_for(mode, salt), replace=True)


def make_project(root: Path, nodes: int, spaced: int) -> list[str]:
    """A graph of `nodes` Doc nodes, the first `spaced` of them in the space "docs"."""
    kw = knotwright.KnotWright(str(root))
    receipt = kw.add_nodes("Doc", pa.table({"k": pa.array(range(nodes), pa.int64()),
                                            "t": pa.array(["x" * 40] * nodes)}),
                           operation_uuid=OPERATION)
    import uuid
    uuids = [str(uuid.UUID(bytes=u)) for u in receipt.column("entity_uuid").to_pylist()[:spaced]]
    publish(kw, uuids, "same", 0)
    kw.close()
    (root / NODES_FILE).write_text(json.dumps(uuids))
    return uuids


def child_publisher(root: Path, mode: str, start: int) -> None:
    nodes = json.loads((root / NODES_FILE).read_text())
    kw = knotwright.KnotWright(str(root))
    print("ready", flush=True)
    salt = start
    while True:
        publish(kw, nodes, mode, salt)
        salt += 1


def torn_states(root: Path) -> tuple[bool, bool]:
    """Whether a space directory lacks its descriptor, and whether some space's journal names
    another generation than its active.json, as the kill left them."""
    spaces = root / "embeddings" / "spaces"
    undescribed = mismatched = False
    for space in spaces.iterdir() if spaces.is_dir() else []:
        if not (space / "space.json").exists():
            undescribed = True
            continue
        try:
            active = json.loads((space / "active.json").read_text())["generation_id"]
            journal = json.loads((space / "mutations.json").read_text())["generation_id"]
        except (OSError, ValueError, KeyError):
            continue
        mismatched = mismatched or active != journal
    return undescribed, mismatched


def check_every_call(root: Path, nodes: list[str], probe: int) -> list[str]:
    """The calls that failed on the project as the kill left it, each with its error."""
    failures = []
    try:
        kw = knotwright.KnotWright(str(root))
    except Exception as e:  # noqa: BLE001 - every failure is counted
        return [failure_text("open", e)]
    calls = {
        "embedding_spaces": lambda: kw.embedding_spaces(),
        "embedding_space": lambda: kw.embedding_space("docs"),
        "find": lambda: kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs", limit=1),
        "freshness": lambda: kw.inspect_embedding_space_freshness("docs"),
        "publication": lambda: publish(kw, nodes, "new", probe, alias="probe"),
    }
    for name, call in calls.items():
        try:
            result = call()
            if name == "freshness" and result["state"] != "fresh":
                failures.append(f"freshness: {result['state']} {result['reason']}")
        except Exception as e:  # noqa: BLE001
            failures.append(failure_text(name, e))
    spaces = root / "embeddings" / "spaces"
    if any(not (s / "space.json").exists() for s in spaces.iterdir()):
        failures.append("a space directory without descriptor survived the open")
    try:
        if any(s["active"] is None and not s["aliases"] for s in kw.embedding_spaces()):
            failures.append("a space without generation or alias survived the open")
    except Exception as e:  # noqa: BLE001
        failures.append(failure_text("embedding_spaces", e))
    kw.close()
    return failures


def run_kills(args) -> int:
    rng = random.Random(args.seed)
    failures = collections.Counter()
    undescribed_kills = mismatched_kills = failed_rounds = 0
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        nodes = make_project(root, args.nodes, 50)
        started = time.perf_counter()
        for round_ in range(args.rounds):
            child = subprocess.Popen(
                [sys.executable, __file__, "--child-publisher", str(root), args.projection,
                 str(1 + round_ * 1000)],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            assert child.stdout.readline().strip() == "ready"
            time.sleep(rng.uniform(0.0, args.window))
            child.send_signal(signal.SIGKILL)
            child.wait()
            undescribed, mismatched = torn_states(root)
            undescribed_kills += undescribed
            mismatched_kills += mismatched
            found = check_every_call(root, nodes, 10_000_000 + round_)
            failed_rounds += bool(found)
            failures.update(found)
        elapsed = time.perf_counter() - started
    print(f"{args.rounds} kills ({args.projection} projection) in {elapsed:.1f} s: "
          f"{undescribed_kills} left a space without descriptor, {mismatched_kills} an "
          f"active.json ahead of its journal; {failed_rounds} rounds with a failed call")
    for text, count in failures.most_common():
        print(f"  {count} x {text}")
    return 1 if failed_rounds else 0


def child_reader(root: Path, seconds: float) -> None:
    opens = reads = 0
    failures = collections.Counter()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        opens += 1
        try:
            kw = knotwright.KnotWright(str(root))
        except Exception as e:  # noqa: BLE001
            failures[failure_text("open", e)] += 1
            continue
        for _ in range(20):
            for name, call in (
                    ("find", lambda: kw.find(label="Doc", vector=[1.0, 0.0, 0.0], space="docs",
                                             limit=1)),
                    ("embedding_spaces", lambda: kw.embedding_spaces()),
                    ("freshness", lambda: kw.inspect_embedding_space_freshness("docs"))):
                reads += 1
                try:
                    call()
                except Exception as e:  # noqa: BLE001
                    failures[failure_text(name, e)] += 1
        kw.close()
    print(json.dumps({"opens": opens, "reads": reads, "failures": dict(failures)}))


def run_readers(args) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        nodes = make_project(root, args.nodes, 50)
        kw = knotwright.KnotWright(str(root))
        reader = subprocess.Popen(
            [sys.executable, __file__, "--child-reader", str(root), str(args.seconds)],
            stdout=subprocess.PIPE, text=True)
        publications = 0
        while reader.poll() is None:
            publications += 1
            publish(kw, nodes, args.projection, publications)
        out = json.loads(reader.stdout.read().strip().splitlines()[-1])
        kw.close()
    failures = out["failures"]
    failed_opens = sum(v for k, v in failures.items() if k.startswith("open:"))
    failed_reads = sum(failures.values()) - failed_opens
    print(f"{publications} publications ({args.projection} projection, {args.nodes} nodes) "
          f"beside a reader: {failed_opens} of {out['opens']} opens and {failed_reads} of "
          f"{out['reads']} reads failed")
    for text, count in sorted(failures.items(), key=lambda kv: -kv[1]):
        print(f"  {count} x {text}")
    return 1 if failures else 0


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--child-publisher":
        child_publisher(Path(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--child-reader":
        child_reader(Path(sys.argv[2]), float(sys.argv[3]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["kill", "readers"])
    parser.add_argument("--projection", choices=["new", "same"], default="new")
    parser.add_argument("--rounds", type=int, default=80)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--nodes", type=int, default=200)
    parser.add_argument("--window", type=float, default=0.6,
                        help="the kill comes up to this many seconds after the child is ready")
    parser.add_argument("--seed", type=int, default=95)
    args = parser.parse_args()
    return run_kills(args) if args.mode == "kill" else run_readers(args)


if __name__ == "__main__":
    sys.exit(main())
