"""What a call on one embedding space costs once the project holds many others, held against
the same call in the same project before the others were made, in one run.

    python bench/embedding_space_count_bench.py [--spaces 300] [--nodes 2000] [--rounds 200]
                                                [--dir /tmp]

A project of ``--nodes`` ``Doc`` nodes gets the space "docs" (16 seeded values a node). The
vector ``find(label="Doc", vector=q, space="docs", limit=10)``, ``embedding_space("docs")``
and ``inspect_embedding_space_freshness("docs")`` are timed (medians of ``--rounds``); then the
caller republishes the alias "versioned" ``--spaces`` times, each time under a new source
projection, as a caller that versions its projection does, which leaves a space per
publication, and the same calls are timed again. Goals: each with the other spaces at most 1.2
times without them; ``embedding_spaces()`` of all of them under 10 ms, also as the first call
of a new process (``--cold`` processes, each timing its first listing after its open; the same
once more without the listing file the earlier listings left, which checks every space in
full). The open of the project with and without the other spaces is printed beside them.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

DIMENSIONS = 16


def median_ms(call, rounds: int) -> float:
    call()  # the first call reads what later ones find already checked
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def single_space_calls(kw, query):
    return {
        "find": lambda: kw.find(label="Doc", vector=query, space="docs", limit=10),
        "embedding_space": lambda: kw.embedding_space("docs"),
        "freshness": lambda: kw.inspect_embedding_space_freshness("docs"),
    }


def open_ms(knotwright, root: str, rounds: int) -> float:
    def one():
        knotwright.KnotWright(root).close()

    return median_ms(one, max(5, rounds // 20))


COLD_CHILD = """
import sys, time
import knotwright
kw = knotwright.KnotWright(sys.argv[1])
start = time.perf_counter()
listed = kw.embedding_spaces()
print((time.perf_counter() - start) * 1000.0, len(listed))
"""


def cold_listing_ms(root: str, runs: int, without_listing_file: bool) -> float:
    """The median of first listings, each in a new process."""
    times = []
    for _ in range(runs):
        if without_listing_file:
            try:
                os.remove(os.path.join(root, "embeddings", ".space-listing"))
            except FileNotFoundError:
                pass
        out = subprocess.run([sys.executable, "-c", COLD_CHILD, root], check=True,
                             capture_output=True, text=True)
        times.append(float(out.stdout.split()[0]))
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--spaces", type=int, default=300)
    parser.add_argument("--nodes", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--cold", type=int, default=7)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()

    import knotwright

    folder = tempfile.mkdtemp(prefix="kw-space-count-", dir=args.dir)
    try:
        root = os.path.join(folder, "project")
        os.mkdir(root)
        kw = knotwright.KnotWright(root)
        rng = random.Random(7)
        kw.execute(f"UNWIND range(1, {args.nodes}) AS i CREATE (:Doc {{n: i}})")
        uuids = [str(uuid.UUID(bytes=u)) for u in kw.execute("MATCH (n:Doc) RETURN n.node_uuid AS u")
                 .column("u").to_pylist()]
        rows = [{"node": u, "vector": [rng.uniform(-1.0, 1.0) for _ in range(DIMENSIONS)]}
                for u in uuids]
        kw.publish_caller_embeddings("docs", rows, dimensions=DIMENSIONS,
                                     source_projection={"by": "bench"})
        query = [rng.uniform(-1.0, 1.0) for _ in range(DIMENSIONS)]
        calls = single_space_calls(kw, query)
        alone = {name: median_ms(call, args.rounds) for name, call in calls.items()}
        open_alone = open_ms(knotwright, root, args.rounds)

        few = rows[:8]
        start = time.perf_counter()
        for version in range(args.spaces):
            kw.publish_caller_embeddings("versioned", few, dimensions=DIMENSIONS,
                                         source_projection={"by": "bench", "version": str(version)},
                                         replace=True)
        made_s = time.perf_counter() - start
        listed = len(kw.embedding_spaces())
        crowded = {name: median_ms(call, args.rounds) for name, call in calls.items()}
        listing = median_ms(kw.embedding_spaces, max(10, args.rounds // 10))
        open_crowded = open_ms(knotwright, root, args.rounds)
        kw.close()
        cold = cold_listing_ms(root, args.cold, without_listing_file=False)
        cold_full = cold_listing_ms(root, max(3, args.cold // 2), without_listing_file=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"{listed} spaces ({args.spaces} made in {made_s:.1f} s), {args.nodes} nodes in 'docs'")
    print(f"{'call':<18}{'alone ms':>12}{'crowded ms':>12}{'ratio':>8}")
    for name in calls:
        print(f"{name:<18}{alone[name]:>12.3f}{crowded[name]:>12.3f}"
              f"{crowded[name] / alone[name]:>8.2f}")
    print(f"{'open':<18}{open_alone:>12.3f}{open_crowded:>12.3f}"
          f"{open_crowded / open_alone:>8.2f}")
    print(f"listing {listed} spaces: {listing:.3f} ms (goal under 10 ms)")
    print(f"first listing in a new process: {cold:.3f} ms (goal under 10 ms); "
          f"without the listing file: {cold_full:.3f} ms")
    print(f"ratio find with {args.spaces} other spaces / none: {crowded['find'] / alone['find']:.3f}"
          " (goal at most 1.2)")


if __name__ == "__main__":
    sys.exit(main())
