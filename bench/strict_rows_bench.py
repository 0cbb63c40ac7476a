"""What strict mode adds to a batched Cypher write: the median time of one
``UNWIND $rows AS r CREATE (:City {name: r.name, pop: r.pop})`` of N Python dicts (default
100,000) into a fresh project under a strict ontology that declares both properties, beside the
same write under the same ontology adopted in advisory mode (which checks no value types).

    python bench/strict_rows_bench.py [--shape create|set_map] [--rows N] [--runs 5]
                                      [--modes strict,advisory]

The shape ``set_map`` writes each row's map whole instead (``CREATE (n:City) SET n = r``).

Each run opens a new project in a temporary directory (under $TMPDIR) and times the execute
call alone; the rows are built before it. Pin the process (taskset) on a shared machine.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_support import machine_load  # noqa: E402

ONTOLOGY = """\
ontology_id: strict_rows
version: '1'
entity_types:
  - name: City
properties:
  - {owner: City, name: name, type: utf8}
  - {owner: City, name: pop, type: int64}
"""

STATEMENTS = {
    "create": "UNWIND $rows AS r CREATE (:City {name: r.name, pop: r.pop})",
    # Each row's map written whole: strict mode also checks the keys each map brings.
    "set_map": "UNWIND $rows AS r CREATE (n:City) SET n = r",
}


def one_run(work: Path, mode: str, statement: str, rows: list[dict]) -> float:
    import knotwright

    (work / "o.yaml").write_text(ONTOLOGY)
    project = work / "project"
    project.mkdir()
    kw = knotwright.KnotWright(str(project))
    kw.adopt_ontology(str(work / "o.yaml"), mode, operation_uuid=str(uuid.uuid4()))
    start = time.perf_counter()
    kw.execute(statement, {"rows": rows})
    elapsed = time.perf_counter() - start
    count = kw.execute("MATCH (c:City) RETURN count(*) AS n").column("n")[0].as_py()
    assert count == len(rows), count
    kw.close()
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--modes", default="strict,advisory")
    parser.add_argument("--shape", choices=sorted(STATEMENTS), default="create")
    args = parser.parse_args()
    rows = [{"name": f"city-{i}", "pop": i} for i in range(args.rows)]
    modes = args.modes.split(",")
    times: dict[str, list[float]] = {m: [] for m in modes}
    for _ in range(args.runs):
        # The modes take turns, so a busy machine weighs on each alike.
        for mode in modes:
            with tempfile.TemporaryDirectory(prefix="kw-strict-rows-") as work:
                times[mode].append(one_run(Path(work), mode, STATEMENTS[args.shape], rows))
    print(json.dumps({
        "shape": args.shape,
        "rows": args.rows,
        "runs": args.runs,
        "load": machine_load(),
        "median_ms": {m: round(statistics.median(t) * 1000, 1) for m, t in times.items()},
        "min_ms": {m: round(min(t) * 1000, 1) for m, t in times.items()},
    }, indent=2))


if __name__ == "__main__":
    main()
