"""The interrupt key at random moments of calls that change the project, a few hundred rounds:
a caller publication, a Cypher write and a bulk load. Each round sends SIGINT once, at a random
moment of the call's usual run, under a Python handler that counts instead of raising, and sorts
what happened:

    stopped   the call raised KeyboardInterrupt and changed nothing
    answered  the call answered, its change stands, the handler ran once
    wrong     KeyboardInterrupt for a change that stands, or an answer with nothing changed
    lost      the handler never ran

    python bench/interrupt_commit_loop.py [--rounds 300] [--dir /tmp]

Only "wrong" and "lost" are faults; the run fails when either is counted.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))


class Counted:
    def __init__(self):
        self.calls = 0

    def __call__(self, signum, frame):
        self.calls += 1


def one_round(call, state, took: float, rng: random.Random) -> str:
    handler = Counted()
    before = state()
    delay = rng.uniform(0, took)

    def send():
        time.sleep(delay)
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send)
    answered = raised = False
    previous = signal.signal(signal.SIGINT, handler)
    try:
        sender.start()
        try:
            call()
            answered = True
        except KeyboardInterrupt:
            raised = True
        sender.join()
        time.sleep(0.005)
    finally:
        signal.signal(signal.SIGINT, previous)
    changed = state() != before
    if handler.calls != 1:
        return "lost"
    if raised and not changed:
        return "stopped"
    if answered and changed:
        return "answered"
    return "wrong"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()

    import pyarrow as pa
    import knotwright
    from bench_support import uuid7

    rng = random.Random(11)
    folder = tempfile.mkdtemp(prefix="kw-interrupt-", dir=args.dir)
    try:
        kw = knotwright.KnotWright(folder)
        kw.execute("UNWIND range(1, 2000) AS i CREATE (:Doc {i: i})")
        nodes = [str(uuid.UUID(bytes=b)) for b in
                 kw.execute("MATCH (n:Doc) RETURN n.node_uuid AS u").column("u").to_pylist()]
        counter = iter(range(1, 1 << 30))

        def publish():
            seed = float(next(counter))
            kw.publish_caller_embeddings(
                "docs", [{"node": n, "vector": [seed, 1.0, 2.0, 3.0]} for n in nodes],
                dimensions=4, source_projection={"label": "Doc"})

        def space():
            return kw.embedding_space("docs")["active"]["generation_id"]

        def write():
            kw.execute(f"MATCH (n:Doc) WHERE n.i <= 200 SET n.v = {next(counter)}")

        def load():
            kw.add_nodes("Item", pa.table({"k": list(range(5000))}), operation_uuid=uuid7())

        def values():
            return kw.execute("MATCH (n:Doc) WHERE n.i = 1 RETURN n.v AS v").column("v")[0].as_py()

        def items():
            return kw.execute("MATCH (n:Item) RETURN count(*) AS c").column("c")[0].as_py()

        families = {"caller publication": (publish, space), "Cypher write": (write, values),
                    "bulk load": (load, items)}
        faults = 0
        for name, (call, state) in families.items():
            call()
            began = time.perf_counter()
            call()
            took = time.perf_counter() - began
            counts: dict[str, int] = {}
            for _ in range(args.rounds):
                outcome = one_round(call, state, took, rng)
                counts[outcome] = counts.get(outcome, 0) + 1
            faults += counts.get("wrong", 0) + counts.get("lost", 0)
            print(f"{name:<20} {took * 1000:8.1f} ms a call  " +
                  "  ".join(f"{k} {counts.get(k, 0)}"
                            for k in ("stopped", "answered", "wrong", "lost")))
        kw.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
