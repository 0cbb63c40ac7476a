"""The largest graph each budgeted member of rank() finishes on within the per-call iteration
budget, on three shapes: a path, a ring with one more random relationship per node (two
relationships each), and a square grid. Sizes climb a ladder to the first refusal and are then
bisected to within one per cent. Each call reads the relationships as the verb does by default,
directed; `--undirected` reads them both ways. The README's Limits section quotes these figures.

    python bench/rank_limits_bench.py [--members betweenness,closeness] [--shapes path,grid]
                                      [--undirected]
"""

from __future__ import annotations

import argparse
import math
import random
import time

from bench_support import uuid7

MEMBERS = [
    "betweenness", "closeness", "harmonic_closeness", "celf", "clustering_coefficient",
    "triangles", "common_neighbors", "total_neighbors", "adamic_adar", "resource_allocation",
    "preferential_attachment",
]
SHAPES = ["path", "two", "grid"]
LADDER = [100, 300, 1_000, 3_000, 10_000, 30_000]


def shape_edges(shape: str, nodes: int) -> tuple[list[int], list[int]]:
    if shape == "path":
        return list(range(nodes - 1)), list(range(1, nodes))
    if shape == "two":
        rng = random.Random(7)
        src = [i for i in range(nodes) for _ in range(2)]
        dst = [(i + 1) % nodes if k == 0 else rng.randrange(nodes)
               for i in range(nodes) for k in range(2)]
        return src, dst
    side = math.isqrt(nodes)
    src, dst = [], []
    for r in range(side):
        for c in range(side):
            here = r * side + c
            if c + 1 < side:
                src.append(here), dst.append(here + 1)
            if r + 1 < side:
                src.append(here), dst.append(here + side)
    return src, dst


def finishes(member: str, shape: str, nodes: int, directed: bool) -> bool:
    import pyarrow as pa

    import knotwright

    if shape == "grid":
        nodes = math.isqrt(nodes) ** 2
    src, dst = shape_edges(shape, nodes)
    kw = knotwright.KnotWright()
    ids = kw.add_nodes("Node", pa.table({"n": pa.array(range(nodes), pa.int64())}),
                       operation_uuid=uuid7()).column("entity_uuid")
    kw.add_edges("LINK", pa.table({"s": ids.take(pa.array(src)), "t": ids.take(pa.array(dst))}),
                 operation_uuid=uuid7(), src="s", dst="t")
    try:
        kw.rank("Node", by=member, directed=directed)
        return True
    except knotwright.ExecutionError as error:
        if "budget" not in str(error):
            raise
        return False
    finally:
        kw.close()


def largest(member: str, shape: str, directed: bool) -> tuple[int, int | None]:
    """The largest size that finishes and the smallest refused one (None: the ladder's top ran)."""
    ok, refused = 0, None
    for nodes in LADDER:
        if finishes(member, shape, nodes, directed):
            ok = nodes
        else:
            refused = nodes
            break
    if refused is None:
        return ok, None
    while refused - ok > max(10, ok // 100):
        middle = (ok + refused) // 2
        if finishes(member, shape, middle, directed):
            ok = middle
        else:
            refused = middle
    return ok, refused


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--members", default=",".join(MEMBERS))
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--undirected", action="store_true")
    args = parser.parse_args()
    print("relationships read", "both ways" if args.undirected else "directed")
    print(f"{'member':<24} {'shape':<5} {'finishes at':>12} {'refused at':>11}  seconds")
    for member in args.members.split(","):
        for shape in args.shapes.split(","):
            start = time.perf_counter()
            ok, refused = largest(member, shape, not args.undirected)
            top = f"{refused:>11,}" if refused is not None else f"{'>' + format(LADDER[-1], ','):>11}"
            print(f"{member:<24} {shape:<5} {ok:>12,} {top}  {time.perf_counter() - start:7.1f}",
                  flush=True)


if __name__ == "__main__":
    main()
