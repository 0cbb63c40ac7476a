"""Optimistic writers publishing composite transactions at once, every call under a new
operation UUID: two engines on two threads, or one engine in each of several processes. A call
that loses every race may give up as KW_REBASE_EXHAUSTED; any other refusal is a finding (a
fresh operation refused as KW_IDEMPOTENCY_CONFLICT above all). After each round the project is
reopened and must hold exactly the nodes of the calls that succeeded.

    python bench/composite_contention_loop.py [--rounds 20] [--calls 40] [--processes 3]
"""

from __future__ import annotations

import argparse
import collections
import multiprocessing
import shutil
import sys
import tempfile
import threading

import knotwright
from bench_support import uuid7


def new_uuid() -> str:
    return str(uuid7())


def writer(path: str, tag: str, calls: int, outcomes: list, engine=None) -> None:
    kw = engine or knotwright.KnotWright(path, write_mode="optimistic_multi_writer")
    for i in range(calls):
        mutation = {"kind": "create_node", "node_uuid": new_uuid(), "label": "Person",
                    "properties": {"name": f"{tag}-{i}"}}
        try:
            kw.publish_composite_transaction(operation_uuid=new_uuid(),
                                             graph_mutations=[mutation])
            outcomes.append("published")
        except knotwright.KnotWrightError as err:
            outcomes.append(err.code if err.code == "KW_REBASE_EXHAUSTED" else str(err))


def process_writer(path: str, tag: str, calls: int, queue) -> None:
    outcomes: list = []
    writer(path, tag, calls, outcomes)
    queue.put(outcomes)


def round_of_threads(path: str, calls: int) -> list:
    engines = [knotwright.KnotWright(path, write_mode="optimistic_multi_writer")
               for _ in range(2)]
    outcomes: list = []
    threads = [threading.Thread(target=writer, args=(path, f"t{w}", calls, outcomes, engines[w]))
               for w in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for e in engines:
        e.close()
    return outcomes


def round_of_processes(path: str, calls: int, processes: int) -> list:
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    children = [context.Process(target=process_writer, args=(path, f"p{w}", calls, queue))
                for w in range(processes)]
    for c in children:
        c.start()
    outcomes: list = []
    for _ in children:
        outcomes += queue.get()
    for c in children:
        c.join()
        if c.exitcode != 0:
            outcomes.append(f"writer process exited with {c.exitcode}")
    return outcomes


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--calls", type=int, default=40, help="calls per writer and round")
    parser.add_argument("--processes", type=int, default=3)
    args = parser.parse_args()
    totals: collections.Counter = collections.Counter()
    findings: list = []
    for r in range(args.rounds):
        for form in ("threads", "processes"):
            base = tempfile.mkdtemp(prefix="kw-composite-contention-")
            try:
                outcomes = (round_of_threads(base, args.calls) if form == "threads"
                            else round_of_processes(base, args.calls, args.processes))
                kinds = collections.Counter(
                    o if o in ("published", "KW_REBASE_EXHAUSTED") else "other"
                    for o in outcomes)
                totals.update({f"{form} {k}": n for k, n in kinds.items()})
                findings += [f"round {r} {form}: {o}" for o in outcomes
                             if o not in ("published", "KW_REBASE_EXHAUSTED")]
                stored = knotwright.KnotWright(base).execute(
                    "MATCH (p:Person) RETURN count(p) AS n").to_pylist()[0]["n"]
                if stored != kinds["published"]:
                    findings.append(f"round {r} {form}: {stored} nodes stored for "
                                    f"{kinds['published']} calls that succeeded")
            finally:
                shutil.rmtree(base, ignore_errors=True)
    for key in sorted(totals):
        print(f"{key}: {totals[key]}")
    print(f"findings: {len(findings)}")
    for f in findings[:10]:
        print("  " + f)
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
