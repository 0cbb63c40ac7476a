"""`UNWIND $rows AS r RETURN count(*)` over a list of Python dicts, the batch form the README
recommends, beside Kuzu's same statement, each side in its own process so that its peak memory is
its own:

    full      every row {id, x, s}
    sparse    every tenth row without `s` (Kuzu is given `s: None`, as it needs)
    lists     every row's `s` a list of two integers

    python bench/unwind_rows_bench.py [--rows N] [--runs 3]

Each statement's time is taken around its execute call alone (the rows are built before it), and
printed per row beside the ratio to Kuzu's. Kuzu is skipped when it cannot be imported.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import machine_load, measured  # noqa: E402

QUERY = "UNWIND $rows AS r RETURN count(*) AS c"


def rows_of(shape: str, n: int, peer: bool) -> list[dict]:
    rows = []
    for i in range(n):
        row = {"id": i, "x": i * 0.5, "s": [i, i + 1] if shape == "lists" else f"n{i}"}
        if shape == "sparse" and i % 10 == 0:
            if peer:
                row["s"] = None
            else:
                del row["s"]
        rows.append(row)
    return rows


def child(side: str, shape: str, n: int) -> None:
    rows = rows_of(shape, n, side == "kuzu")
    if side == "kuzu":
        import kuzu

        # The database folder goes with the child: one left per run would fill the temporary
        # directory.
        with tempfile.TemporaryDirectory(prefix="kw-unwind-kuzu-") as directory:
            database = kuzu.Database(str(Path(directory) / "db"))
            connection = kuzu.Connection(database)
            start = time.perf_counter()
            count = connection.execute(QUERY, {"rows": rows}).get_next()[0]
            seconds = time.perf_counter() - start
            connection.close()
            database.close()
    else:
        import knotwright

        engine = knotwright.KnotWright()
        start = time.perf_counter()
        count = engine.execute(QUERY, {"rows": rows}).column(0)[0].as_py()
        seconds = time.perf_counter() - start
    assert count == n, count
    print(json.dumps({"seconds": seconds}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--child", nargs=3)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]))
        return
    try:
        import kuzu  # noqa: F401

        sides = ["knotwright", "kuzu"]
    except ImportError:
        sides = ["knotwright"]
    print(f"rows {args.rows}, {machine_load()}")
    for shape in ("full", "sparse", "lists"):
        times: dict[str, list[float]] = {side: [] for side in sides}
        peaks: dict[str, float] = {side: 0.0 for side in sides}
        for _ in range(args.runs):
            for side in sides:
                out, rss = measured(__file__, [side, shape, str(args.rows)], side)
                times[side].append(out["seconds"])
                peaks[side] = max(peaks[side], rss)
        line = f"{shape:7}"
        for side in sides:
            per_row = statistics.median(times[side]) * 1e6 / args.rows
            line += f"  {side} {per_row:.2f} us/row (peak {peaks[side]:.0f} MiB)"
        if "kuzu" in times:
            ratio = statistics.median(times["knotwright"]) / statistics.median(times["kuzu"])
            line += f"  ratio {ratio:.3f}x"
        print(line)


if __name__ == "__main__":
    main()
