"""What a statement costs once a whole-graph query has loaded the adjacency, against what it costs
right after the open: ``RETURN 1`` and a look-up by a ``$id`` parameter, the median of ``--runs``
each. The graph is graph_scale_bench.py's (``--scale`` of 1 million people and 10 million skewed
KNOWS relationships), loaded into a project and indexed. Two engines are then opened on it, one
of which runs the one-hop count over every relationship; each statement runs on the two in
turn, so that both medians see the same machine (a busy machine's drift between two phases run
one after the other is larger than the difference sought). Kuzu and LadybugDB load the same data
in their own processes and run the statements before and after the same count, each statement
in two result forms taking turns: ``get_as_arrow()``, the form knotwright answers in, and
``get_all()``, a peer's fastest (its rows as Python lists, without the Arrow conversion, which
costs a one-row statement more than the statement itself). Printed per statement: each median,
the ratio of the two (the goal is at most 1.1x) and knotwright's ratio to the faster peer in
each form.

    python bench/statement_after_scan_bench.py [--scale 0.1] [--runs 2000]

Kuzu and LadybugDB are installed by ``make bench``; a peer that is missing is skipped.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import shutil
import statistics
import sys
import tempfile
import time

from bench_support import load_peer_graph, machine_load, run_side
from graph_scale_bench import EDGES, NODES, PERSON_COLUMNS, QUERIES, graph, load_engine, people

ONE_HOP = QUERIES["one_hop"]
LOOKUP = "MATCH (n:Person {id: $id}) RETURN n.name AS name, n.score AS score"
PHASES = ("after the open", "after a one-hop count")
# The peers' result forms: Arrow, as knotwright answers, and Python rows, their fastest.
FORMS = ("arrow", "get_all")


def row_count(rows) -> int:
    return rows.num_rows if hasattr(rows, "num_rows") else len(rows)


def medians_us(sides: dict, nodes: int, runs: int) -> dict:
    """Per side (a name and its ``execute(query, params)``) the median of each statement, the
    sides taking turns call by call."""
    keys = [key * 7919 % nodes for key in range(runs + 50)]
    statements = {"RETURN 1": lambda execute, key: execute("RETURN 1", None),
                  "$id look-up": lambda execute, key: execute(LOOKUP, {"id": key})}
    out = {side: {} for side in sides}
    for statement, call in statements.items():
        spent = {side: [] for side in sides}
        for at, key in enumerate(keys):
            for side, execute in sides.items():
                started = time.perf_counter()
                rows = call(execute, key)
                elapsed = time.perf_counter() - started
                assert statement == "RETURN 1" or row_count(rows) == 1
                if at >= 50:  # the first runs plan the statement and read its files
                    spent[side].append(elapsed)
        for side in sides:
            out[side][statement] = statistics.median(spent[side]) * 1e6
    return out


def engine_side(nodes: int, edges: int, runs: int) -> dict:
    import knotwright

    project = tempfile.mkdtemp(prefix="knotwright-bench-")
    engines = []
    try:
        loaded = load_engine(nodes, edges, project=project)
        loaded.index_adjacency()
        loaded.close()
        engines = [knotwright.KnotWright(project), knotwright.KnotWright(project)]
        engines[1].execute(ONE_HOP)

        def on(kw):
            return lambda query, params: kw.execute(query, params=params) if params else \
                kw.execute(query)

        return medians_us(dict(zip(PHASES, map(on, engines))), nodes, runs)
    finally:
        for kw in engines:
            kw.close()
        shutil.rmtree(project, ignore_errors=True)


PEERS = ("kuzu", "ladybug")


def peer_side(module: str, nodes: int, edges: int, runs: int) -> dict:
    src, dst = graph(nodes, edges)
    conn = load_peer_graph(module, people(nodes), src, dst, PERSON_COLUMNS)
    prepared = conn.prepare(LOOKUP)

    def run(query, params):
        return conn.execute(prepared, params) if params else conn.execute(query)

    forms = {"arrow": lambda query, params: run(query, params).get_as_arrow(),
             "get_all": lambda query, params: run(query, params).get_all()}
    out = {PHASES[0]: medians_us(forms, nodes, runs)}
    conn.execute(ONE_HOP).get_as_arrow()
    out[PHASES[1]] = medians_us(forms, nodes, runs)
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=0.1)
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--child", choices=["engine", *PEERS])
    args = parser.parse_args()
    nodes = max(1000, int(NODES * args.scale))
    edges = max(10_000, int(EDGES * args.scale))
    if args.child:
        if args.child == "engine":
            result = engine_side(nodes, edges, args.runs)
        else:
            result = peer_side(args.child, nodes, edges, args.runs)
        print(json.dumps(result))
        return
    options = ["--scale", str(args.scale), "--runs", str(args.runs)]
    print(f"machine load (1, 5, 15 min) at the start: {machine_load()}", flush=True)
    print(f"{nodes} people, {edges} relationships, medians of {args.runs}")
    ours = run_side(__file__, "engine", options)
    if ours is None:
        raise SystemExit("knotwright's side failed")
    missing = [peer for peer in PEERS if importlib.util.find_spec(peer) is None]
    if missing:
        print(f"not installed, skipped: {', '.join(missing)} (`make bench` installs them)")
    peers = {peer: run_side(__file__, peer, options) for peer in PEERS if peer not in missing}
    for statement in ours[PHASES[0]]:
        for name in PHASES:
            line = f"{statement:<12} {name:<22} knotwright {ours[name][statement]:7.1f} us"
            best = {form: None for form in FORMS}
            for peer, theirs in peers.items():
                if theirs:
                    spent = {form: theirs[name][form][statement] for form in FORMS}
                    line += f"  {peer} {spent['arrow']:7.1f} us (get_all {spent['get_all']:7.1f})"
                    for form in FORMS:
                        best[form] = min(best[form] or float("inf"), spent[form])
            if best["arrow"]:
                line += (f"  ratio to the faster peer {ours[name][statement] / best['arrow']:.2f}x"
                         f" (to its get_all {ours[name][statement] / best['get_all']:.2f}x)")
            print(line)
        ratio = ours[PHASES[1]][statement] / ours[PHASES[0]][statement]
        print(f"{statement:<12} knotwright after the count / after the open {ratio:.2f}x "
              f"(goal at most 1.1x)")
    print(f"machine load (1, 5, 15 min) at the end: {machine_load()}")


if __name__ == "__main__":
    sys.exit(main())
