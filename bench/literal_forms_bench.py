"""Statements beside the form they are held against, in one process on the same data:

- a read with literals that fails while its rows are read, beside the same read with the
  values passed as parameters (nothing to lift): the literal form runs once, so at most 1.1x;
- ``n.id IN`` a list of integers and floats, beside the list of its integers alone
  (4 and 64 values): at most 2x;
- ``OPTIONAL MATCH (b) WHERE b IN nodes(p)`` beside ``WHERE length(p) > 0`` on a chain: at
  most 3x.

    python bench/literal_forms_bench.py [--rows 200000] [--nodes 20000] [--chain 1000] [--runs 9]
"""

from __future__ import annotations

import argparse
import resource
import statistics
import time


def paired_ms(first, second, runs: int) -> tuple[float, float]:
    """Medians of two calls run by turns, so that a drift of the machine meets both alike."""
    times = ([], [])
    for _ in range(runs):
        for side, call in enumerate((first, second)):
            started = time.perf_counter()
            call()
            times[side].append(time.perf_counter() - started)
    return statistics.median(times[0]) * 1000, statistics.median(times[1]) * 1000


def failing(kw, query: str, params: dict | None = None):
    def call():
        try:
            kw.execute(query, params=params or {})
        except Exception as error:  # noqa: BLE001 - the failure is the point
            return str(error)
        raise SystemExit(f"expected a failure: {query}")
    return call


def count_of(kw, query: str):
    return kw.execute(query).column(0).to_pylist()[0]


def line(name: str, ours: float, against: float, target: float) -> None:
    ratio = ours / against
    verdict = "ok" if ratio <= target else "over"
    print(f"{name:<44} {ours:9.2f} ms  against {against:9.2f} ms  ratio {ratio:5.2f}x "
          f"(target at most {target}x: {verdict})")


def failing_reads(rows: int, runs: int) -> None:
    import knotwright

    kw = knotwright.KnotWright()
    kw.execute(f"UNWIND range(1, {rows}) AS i CREATE (:N {{p: i, z: 0}})")
    tail = "WITH n ORDER BY n.p DESC RETURN n.p / n.z AS q"
    literal = failing(kw, f"MATCH (n:N) WHERE n.p >= 1 AND n.z = 0 {tail}")
    written = failing(kw, f"MATCH (n:N) WHERE n.p >= $low AND n.z = $zero {tail}",
                      {"low": 1, "zero": 0})
    assert literal() == written()
    line("failing read, literals / parameters", *paired_ms(literal, written, runs), 1.1)


def mixed_lists(nodes: int, runs: int) -> None:
    import knotwright

    kw = knotwright.KnotWright()
    kw.execute(f"UNWIND range(1, {nodes}) AS i CREATE (:N {{id: i}})")
    for size in (4, 64):
        integers = list(range(1, size))
        mixed = ", ".join(map(str, integers)) + ", 2.5"
        single = ", ".join(map(str, integers))
        mixed_query = f"MATCH (n) WHERE n.id IN [{mixed}] RETURN count(*) AS c"
        single_query = f"MATCH (n) WHERE n.id IN [{single}] RETURN count(*) AS c"
        assert count_of(kw, mixed_query) == count_of(kw, single_query) == len(integers)
        line(f"IN {size} mixed / {size - 1} integers",
             *paired_ms(lambda: kw.execute(mixed_query), lambda: kw.execute(single_query), runs),
             2.0)


def path_members(chain: int, runs: int) -> None:
    import knotwright

    kw = knotwright.KnotWright()
    kw.execute(f"UNWIND range(1, {chain}) AS i CREATE (:C {{i: i}})")
    kw.execute(f"UNWIND range(1, {chain - 1}) AS i MATCH (a:C {{i: i}}), (b:C {{i: i + 1}}) "
               "CREATE (a)-[:NEXT]->(b)")
    head = "MATCH p = (a)-[*1..2]->(c) OPTIONAL MATCH (b) WHERE"
    member = f"{head} b IN nodes(p) RETURN count(*) AS c"
    length = f"{head} length(p) > 0 RETURN count(*) AS c"
    # Each path of one hop holds 2 nodes, of two hops 3; the length form keeps every node.
    hops = (chain - 1) * 2 + (chain - 2) * 3
    assert count_of(kw, member) == hops, count_of(kw, member)
    line("OPTIONAL MATCH b IN nodes(p) / length(p) > 0",
         *paired_ms(lambda: kw.execute(member), lambda: kw.execute(length), runs), 3.0)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--nodes", type=int, default=20_000)
    parser.add_argument("--chain", type=int, default=1_000)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--only", choices=["failing", "lists", "paths"])
    args = parser.parse_args()
    if args.only in (None, "failing"):
        failing_reads(args.rows, args.runs)
    if args.only in (None, "lists"):
        mixed_lists(args.nodes, args.runs)
    if args.only in (None, "paths"):
        path_members(args.chain, max(1, args.runs // 3))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak memory {peak:.0f} MiB")


if __name__ == "__main__":
    main()
