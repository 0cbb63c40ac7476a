"""Runs the statement grammar of the test suite for as long as it is given: batches of seeded
queries, each batch in a child with a time limit and an address-space cap. A child's death, a
batch that does not finish, a failure that is no typed error of the system, or an error or result
that shows the engine's own words is a finding. The suite runs a few hundred of these queries;
this script runs as many as the time allows.

    python bench/query_fuzz.py [--seconds 600] [--seed 1] [--batch 500]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

GRAMMAR_DIR = Path(__file__).resolve().parent.parent / "tests" / "python"

CHILD = """
import json, resource, sys
sys.path.insert(0, sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[4]), resource.RLIM_INFINITY))
import knotwright, query_grammar as g
kw = knotwright.KnotWright()
for statement in g.GRAPH:
    kw.execute(statement)
grammar = g.Grammar(int(sys.argv[2]))
print(json.dumps(g.findings(kw, [grammar.query() for _ in range(int(sys.argv[3]))])))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--batch", type=int, default=500)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--memory-bytes", type=int, default=4 << 30)
    args = parser.parse_args()
    deadline = time.monotonic() + args.seconds
    seed, queries, findings = args.seed, 0, []
    while time.monotonic() < deadline:
        command = [sys.executable, "-c", CHILD, str(GRAMMAR_DIR), str(seed), str(args.batch),
                   str(args.memory_bytes)]
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=args.timeout)
        except subprocess.TimeoutExpired:
            findings.append({"seed": seed, "finding": "batch did not finish"})
        else:
            if done.returncode != 0:
                findings.append({"seed": seed, "finding": f"child exit {done.returncode}",
                                 "stderr": done.stderr[-1000:]})
            else:
                for query, what in json.loads(done.stdout.strip().splitlines()[-1]):
                    findings.append({"seed": seed, "query": query, "finding": what})
        queries += args.batch
        seed += 1
    for f in findings:
        print(json.dumps(f))
    print(json.dumps({"queries": queries, "batches": seed - args.seed, "findings": len(findings)}))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
