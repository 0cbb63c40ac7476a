"""What an adopted ontology adds to every statement: the median of ``RETURN 1`` and of a labelled
point read on a project without an ontology, beside the same project under strict ontologies of
growing size (entity types and properties, ten properties a type), and the cost per declared
record that follows.

    python bench/ontology_statement_bench.py [--sizes 1000,10000,100000] [--runs 200]

Each size runs in a child process of its own, so one ontology's caches never serve another.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

from bench_support import machine_load
from ontology_export_bench import make_document
from statement_cost_bench import median_ms


def median_us(call, runs: int) -> float:
    return median_ms(call, runs) * 1000


def child(records: int, runs: int) -> dict:
    import knotwright

    with tempfile.TemporaryDirectory(prefix="kw-ontology-cost-") as work:
        project = Path(work) / "project"
        project.mkdir()
        kw = knotwright.KnotWright(str(project))
        if records:
            types = max(1, records // 11)
            doc = make_document(types, types * 10)
            doc["entity_types"][0]["name"] = "Person"
            for prop in doc["properties"]:
                if prop["owner"] == "Type000000":
                    prop["owner"] = "Person"
            source = Path(work) / "ontology.json"
            source.write_text(json.dumps(doc))
            kw.adopt_ontology(str(source), "strict", operation_uuid=str(uuid.uuid4()))
        kw.execute("UNWIND range(1, 1000) AS i CREATE (:Person {prop000: toString(i)})")
        kw.execute("RETURN 1")
        out = {
            "return_1_us": median_us(lambda: kw.execute("RETURN 1"), runs),
            "lookup_us": median_us(
                lambda: kw.execute("MATCH (n:Person) WHERE n.prop000 = $v RETURN count(*)",
                                   {"v": "500"}), runs),
        }
        kw.close()
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--child", type=int)
    args = parser.parse_args()
    if args.child is not None:
        print(json.dumps(child(args.child, args.runs)))
        return

    def side(records: int) -> dict:
        out = subprocess.run([sys.executable, __file__, "--child", str(records), "--runs",
                              str(args.runs)], capture_output=True, text=True, check=True)
        return json.loads(out.stdout.strip().splitlines()[-1])

    print(f"machine load (1, 5, 15 min): {machine_load()}")
    base = side(0)
    print(f"no ontology: RETURN 1 {base['return_1_us']:.1f} us, point read "
          f"{base['lookup_us']:.1f} us")
    for records in (int(s) for s in args.sizes.split(",")):
        got = side(records)
        per = {k: (got[k] - base[k]) / records * 1000 for k in got}
        print(f"{records:>9,} declared records: RETURN 1 {got['return_1_us']:.1f} us "
              f"({got['return_1_us'] / base['return_1_us']:.2f}x), point read "
              f"{got['lookup_us']:.1f} us ({got['lookup_us'] / base['lookup_us']:.2f}x); "
              f"{per['return_1_us']:.1f} and {per['lookup_us']:.1f} ns a declared record")
    print(f"machine load (1, 5, 15 min): {machine_load()}")


if __name__ == "__main__":
    main()
