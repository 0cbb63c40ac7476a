"""The first verb on a project opened from disk, beside igraph: the graph of
``graph_scale_bench.py`` (1 million people, 10 million KNOWS relationships with skewed degrees
and a weight drawn per relationship) is loaded into a project directory once, in a process of
its own, and its adjacency index is built (``index_adjacency``), as a user readies a project for
queries; then each run opens ``KnotWright(path)`` in a new process and calls one verb (PageRank,
weakly connected components, Dijkstra from 10 sources), as a user does on a project written
earlier. igraph builds the same graph from the same arrays and runs the same verb in a process of
its own. Printed per run: each process's peak resident memory (the whole process, from
``os.wait4``), what the engine process holds once the project is open and after the verb, the
verb's time (the engine's first call, which builds the projection from the stored files, and a
second call) and the ratios to igraph; the goal is at most 1.3x igraph's peak.

    python bench/verb_memory_bench.py [--scale 1.0] [--runs 3] [--verb NAME ...] [--no-index]

``--scale 0.1`` takes 100,000 nodes and 1,000,000 relationships. ``--no-index`` leaves the project
without its adjacency index, so the verbs read only the topology files. The engine
runs on every core the bench may use (``taskset`` sets them); igraph runs on one. Runs of the
sides alternate, one process at a time.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

from bench_support import measured
from graph_scale_bench import EDGES, NODES, add_weighted_graph, igraph_verb_side, sources

VERBS = ("pagerank", "components", "dijkstra_10")


def resident_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def load_child(project: str, nodes: int, edges: int) -> dict:
    """Loads the graph into ``project`` and notes the UUIDs of the Dijkstra sources beside it."""
    import knotwright

    kw = knotwright.KnotWright(project)
    started = time.perf_counter()
    ids = add_weighted_graph(kw, nodes, edges)
    return {"load_ms": (time.perf_counter() - started) * 1000,
            "sources": [ids[i].as_py().hex() for i in sources(nodes)]}


def index_child(project: str) -> dict:
    import knotwright

    started = time.perf_counter()
    knotwright.KnotWright(project).index_adjacency()
    return {"index_ms": (time.perf_counter() - started) * 1000}


def engine_child(project: str, verb: str, starts: list[str]) -> dict:
    """One verb on the project opened afresh: its first call and a second one."""
    import uuid

    import knotwright

    started = time.perf_counter()
    kw = knotwright.KnotWright(project)
    open_ms = (time.perf_counter() - started) * 1000
    opened = resident_mib()
    sources_ = [uuid.UUID(hex=s) for s in starts]

    def dijkstra() -> None:
        for s in sources_:
            kw.paths(s, by="dijkstra", weight="w")

    calls = {
        "pagerank": lambda: kw.rank("Person", by="pagerank"),
        "components": lambda: kw.cluster("Person", by="components"),
        "dijkstra_10": dijkstra,
    }
    started = time.perf_counter()
    calls[verb]()
    first = (time.perf_counter() - started) * 1000
    after = resident_mib()
    started = time.perf_counter()
    calls[verb]()
    later = (time.perf_counter() - started) * 1000
    return {"open_ms": open_ms, "first_ms": first, "ms": later, "opened_mib": opened,
            "after_mib": after}


def igraph_child(verb: str, nodes: int, edges: int) -> dict:
    return igraph_verb_side(verb, nodes, edges)


def child_main(args) -> None:
    nodes, edges = sizes(args.scale)
    if args.child == "load":
        out = load_child(args.project, nodes, edges)
    elif args.child == "index":
        out = index_child(args.project)
    elif args.child == "engine":
        with open(os.path.join(args.project, "..", "sources.json")) as f:
            out = engine_child(args.project, args.verb[0], json.load(f))
    else:
        out = igraph_child(args.verb[0], nodes, edges)
    print(json.dumps(out))


def sizes(scale: float) -> tuple[int, int]:
    return max(1000, int(NODES * scale)), max(10_000, int(EDGES * scale))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--verb", choices=VERBS, action="append")
    parser.add_argument("--no-index", action="store_true",
                        help="leave the project without its persisted adjacency index")
    parser.add_argument("--no-igraph", action="store_true", help="run the engine's side alone")
    parser.add_argument("--child", choices=["load", "index", "engine", "igraph"])
    parser.add_argument("--project")
    args = parser.parse_args()
    if args.child:
        child_main(args)
        return
    nodes, edges = sizes(args.scale)
    verbs = args.verb or list(VERBS)
    scale = ["--scale", str(args.scale)]
    folder = tempfile.mkdtemp(prefix="knotwright-verbmem-")
    project = os.path.join(folder, "project")
    os.mkdir(project)
    try:
        loaded, load_peak = measured(__file__, ["load", "--project", project, *scale], "load")
        with open(os.path.join(folder, "sources.json"), "w") as f:
            json.dump(loaded["sources"], f)
        print(f"{nodes} nodes, {edges} relationships; engine on {len(os.sched_getaffinity(0))} "
              f"cores, igraph on one; load {loaded['load_ms']:.0f} ms, peak {load_peak:.0f} MiB",
              flush=True)
        if not args.no_index:
            indexed, index_peak = measured(__file__, ["index", "--project", project], "index")
            print(f"index_adjacency {indexed['index_ms']:.0f} ms, peak {index_peak:.0f} MiB",
                  flush=True)
        for verb in verbs:
            print(verb, flush=True)
            ratios = []
            for run in range(args.runs):
                ours, ours_peak = measured(
                    __file__, ["engine", "--project", project, "--verb", verb, *scale], "engine")
                line = (f"  run {run + 1}: knotwright peak {ours_peak:6.0f} MiB (open "
                        f"{ours['opened_mib']:.0f}, after the verb {ours['after_mib']:.0f}), first "
                        f"{ours['first_ms']:7.0f} ms, second {ours['ms']:7.0f} ms")
                if not args.no_igraph:
                    theirs, theirs_peak = measured(__file__, ["igraph", "--verb", verb, *scale],
                                                   "igraph")
                    theirs_peak = max(theirs_peak, theirs.get("load_peak_mib", 0.0))
                    ratios.append(ours_peak / theirs_peak)
                    line += (f"; igraph peak {theirs_peak:6.0f} MiB, {theirs['ms']:7.0f} ms; "
                             f"peak {ours_peak / theirs_peak:.2f}x, first call "
                             f"{ours['first_ms'] / theirs['ms']:.2f}x the time")
                print(line, flush=True)
            if ratios:
                # The worst run, in the form bench/run.py gathers.
                print(f"ratio {verb} peak to igraph: {max(ratios):.2f}", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
