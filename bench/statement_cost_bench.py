"""The cost of one statement: ``RETURN 1`` and a parameterised point read
``MATCH (n:Person) WHERE n.id = $id RETURN n.name`` over a million nodes, against Kuzu and
LadybugDB on the same data. Each side loads and queries in its own process; the load is not
timed, each statement runs many times and the median is reported.

    python bench/statement_cost_bench.py [--nodes 1000000] [--runs 200]

Kuzu and LadybugDB are installed by ``make bench``; a peer that is missing is skipped.
"""

from __future__ import annotations

import argparse
import importlib
import json
import random
import statistics
import tempfile
import time

from bench_support import run_side


def median_ms(call, runs: int) -> float:
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1000


def engine_side(nodes: int, runs: int) -> dict:
    import knotwright

    kw = knotwright.KnotWright()
    kw.execute(f"UNWIND range(1, {nodes}) AS i CREATE (:Person {{id: i, name: 'p' + toString(i)}})")
    ids = random.Random(7).choices(range(1, nodes + 1), k=runs)
    point = iter(ids)

    def read():
        rows = kw.execute("MATCH (n:Person) WHERE n.id = $id RETURN n.name",
                          params={"id": next(point)})
        assert rows.num_rows == 1

    return {"return_1": median_ms(lambda: kw.execute("RETURN 1"), runs),
            "point_read": median_ms(read, runs)}


PEERS = ("kuzu", "ladybug")


def peer_side(module: str, nodes: int, runs: int) -> dict:
    """Kuzu or LadybugDB: both speak the same Python interface."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    peer = importlib.import_module(module)
    folder = tempfile.mkdtemp(prefix=f"{module}-bench-")
    conn = peer.Connection(peer.Database(folder + "/db"))
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, PRIMARY KEY (id))")
    ids = list(range(1, nodes + 1))
    pq.write_table(pa.table({"id": pa.array(ids, pa.int64()), "name": [f"p{i}" for i in ids]}),
                   folder + "/people.parquet")
    conn.execute(f"COPY Person FROM '{folder}/people.parquet'")
    picks = iter(random.Random(7).choices(range(1, nodes + 1), k=runs))
    prepared = conn.prepare("MATCH (n:Person) WHERE n.id = $id RETURN n.name")

    def read():
        table = conn.execute(prepared, {"id": next(picks)}).get_as_arrow()
        assert table.num_rows == 1

    return {"return_1": median_ms(lambda: conn.execute("RETURN 1").get_as_arrow(), runs),
            "point_read": median_ms(read, runs)}


def run(side: str, nodes: int, runs: int) -> dict | None:
    return run_side(__file__, side, ["--nodes", str(nodes), "--runs", str(runs)])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--child", choices=["engine", *PEERS])
    args = parser.parse_args()
    if args.child:
        if args.child == "engine":
            result = engine_side(args.nodes, args.runs)
        else:
            result = peer_side(args.child, args.nodes, args.runs)
        print(json.dumps(result))
        return
    ours = run("engine", args.nodes, args.runs)
    peers = {peer: run(peer, args.nodes, args.runs) for peer in PEERS}
    for key in ("return_1", "point_read"):
        line = f"{key:<11}"
        if ours:
            line += f" knotwright {ours[key]:8.3f} ms"
        for peer, theirs in peers.items():
            if theirs:
                line += f"  {peer} {theirs[key]:8.3f} ms"
        fastest = [theirs[key] for theirs in peers.values() if theirs]
        if ours and fastest:
            line += f"  ratio to the faster {ours[key] / min(fastest):.2f}x (target at most 1.0x)"
        print(line)

if __name__ == "__main__":
    main()
