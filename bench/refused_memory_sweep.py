"""Reads and queries under an address-space cap just above what the process holds: one forked
child per (statement, cap), each opening a small prepared project, capping RLIMIT_AS at its
VmSize plus a headroom, and running one statement. A child that dies by a signal or exits
without reporting is a finding; a typed resource error or an answer is not.

    python bench/refused_memory_sweep.py [--jobs 3] [--warm] [--only NAME] [--grammar 40]

Where a cap falls among the allocations of threads running side by side varies from run to run;
`--repeat` runs each case that many times, e.g. the helper threads' start-up under a cap:

    python bench/refused_memory_sweep.py --only epistemic --kib 34816 --grammar 0 --repeat 2000
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path
from uuid import UUID

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

import knotwright  # noqa: E402
from knowledge_project import new_uuid  # noqa: E402

NODES = 3000
SPACE = "docs"


def prepare(root: str) -> None:
    kw = knotwright.KnotWright(root)
    kw.execute(
        "UNWIND range(1, $n) AS i CREATE (:P {id: i, name: 'p' + toString(i), "
        "v: CASE i % 3 WHEN 0 THEN i WHEN 1 THEN toFloat(i) / 7 ELSE toString(i) END, "
        "g: i % 17, l: [i, i + 1]})", {"n": NODES})
    kw.execute("MATCH (a:P) MATCH (b:P {id: a.id % $n + 1}) CREATE (a)-[:R {w: a.id % 5}]->(b)",
               {"n": NODES})
    kw.execute("MATCH (a:P) WHERE a.id % 3 = 0 MATCH (b:P {id: (a.id * 7) % $n + 1}) "
               "CREATE (a)-[:S {w: toString(a.id)}]->(b)", {"n": NODES})
    docs = kw.execute("UNWIND range(1, 200) AS i CREATE (d:Doc {title: 'doc ' + toString(i) + "
                      "CASE i % 4 WHEN 0 THEN ' apple crumble' WHEN 1 THEN ' plum' ELSE ' pear' "
                      "END}) RETURN d").to_pylist()
    rows = []
    for i, row in enumerate(docs):
        uuid = row["d"]["node_uuid"]
        rows.append({"node": uuid if isinstance(uuid, str) else str(UUID(bytes=uuid)),
                     "vector": [float(i % 7), float(i % 5), 1.0]})
    kw.publish_caller_embeddings(SPACE, rows, dimensions=3, source_projection={"by": "sweep"})
    kw.index("Doc", properties=["title"])
    for capability in ("knowledge", "provenance", "epistemic"):
        kw.enable_capability(operation_uuid=new_uuid(), capability_id=capability,
                             capability_version=1)
    row = kw.execute("MATCH (a:P {id: 1})-[r:R]->(b:P) RETURN a, r").to_pylist()[0]
    for i in range(20):
        kw.create_assertion(operation_uuid=new_uuid(), assertion_uuid=new_uuid(),
                            claim=f"claim {i}",
                            graph_refs=[{"graph_uuid": str(UUID(bytes=row["a"]["node_uuid"])),
                                         "graph_kind": "node", "role": "subject", "ordinal": 0}])
    kw.close()


def statements(grammar: int):
    cypher = {
        "join": "MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P) RETURN count(*) AS n, sum(c.g) AS s",
        "join_props": "MATCH (a:P)-[r:R]->(b:P) WHERE a.g = b.g - 1 RETURN a.name, b.v, r.w",
        "optional": "MATCH (a:P) OPTIONAL MATCH (a)-[:S]->(b) RETURN a.id, b.name",
        "group": "MATCH (a:P) RETURN a.g AS g, count(*) AS n, collect(a.v) AS vs, sum(a.id) AS s",
        "group_mixed": "MATCH (a:P) RETURN a.v AS v, count(*) AS n",
        "order_limit": "MATCH (a:P) RETURN a.v AS v, a.name AS n ORDER BY v, n DESC LIMIT 10",
        "order": "MATCH (a:P) RETURN a.v AS v, a.l AS l ORDER BY v DESC, l",
        "distinct": "MATCH (a:P)-[r]->(b) RETURN DISTINCT b.g, type(r)",
        "unwind": "UNWIND range(1, 200000) AS x RETURN x % 7 AS k, count(*) AS n ORDER BY k",
        "unwind_sort": "UNWIND range(1, 100000) AS x RETURN x ORDER BY -x LIMIT 3",
        "var_length": "MATCH (a:P {id: 1})-[*1..6]->(b) RETURN b.id LIMIT 50",
        "var_length_all": "MATCH p = (a:P)-[:R*1..3]->(b) RETURN length(p) AS l, count(*) AS n",
        "collect_join": "MATCH (a:P)-[:R]->(b) WITH a.g AS g, collect(b) AS bs "
                        "UNWIND bs AS b RETURN g, count(b.id) ORDER BY g",
    }
    out = [(name, ("execute", q)) for name, q in cypher.items()]
    out += [
        ("rank", ("rank", "P", {"by": "pagerank"})),
        ("rank_degree", ("rank", "P", {"by": "degree"})),
        ("cluster", ("cluster", "P", {"by": "components"})),
        ("louvain", ("cluster", "P", {"by": "louvain"})),
        ("paths", ("paths", {"label": "P", "property": "id", "value": 1},
                   {"by": "bfs"})),
        ("similar", ("similar", "P", {"by": "node_similarity", "k": 3})),
        ("find_text", ("find", "crumble", {"label": "Doc"})),
        ("find_vector", ("find", None, {"label": "Doc", "vector": [1.0, 0.0, 0.0],
                                        "space": SPACE, "limit": 5})),
        ("find_hybrid", ("find", "plum", {"label": "Doc", "vector": [1.0, 1.0, 0.0],
                                          "space": SPACE, "limit": 5})),
        ("epistemic", ("epistemic_snapshot", {"transaction_cutoff": 4_000_000_000_000_000})),
    ]
    if grammar:
        import query_grammar as g
        gen = g.Grammar(7)
        for i in range(grammar):
            out.append((f"grammar{i}", ("grammar", gen.query())))
    return out


def run(kw, call):
    kind = call[0]
    if kind in ("execute", "grammar"):
        import query_grammar as g
        return kw.execute(call[1], g.PARAMS if kind == "grammar" else None).num_rows
    if kind == "find":
        return kw.find(call[1], **call[2]).num_rows
    if kind == "epistemic_snapshot":
        return kw.epistemic_snapshot(**call[1]).num_rows
    if kind == "paths":
        return kw.paths(call[1], **call[2]).num_rows
    return getattr(kw, kind)(call[1], **call[2]).num_rows


def child(root: str, graph_root: str, call, headroom: int, warm: bool, out_fd: int) -> None:
    try:
        # A project holds one engine at a time: each child opens its own copy.
        own = os.path.join(os.path.dirname(root), f"child{os.getpid()}")
        shutil.copytree(graph_root if call[0] == "grammar" else root, own)
        kw = knotwright.KnotWright(own)
        kw.execute("RETURN 1")
        if warm:
            try:
                run(kw, call)
            except knotwright.KnotWrightError:
                pass
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
        try:
            result = ["ok", run(kw, call)]
        except knotwright.KnotWrightError as e:
            result = ["error", e.code, str(e)[:200]]
        except MemoryError as e:
            result = ["memory", str(e)[:200]]
        except BaseException as e:
            result = ["other", type(e).__name__, str(e)[:200]]
        os.write(out_fd, (json.dumps(result) + "\n").encode())
        os._exit(0)
    except BaseException as e:
        os.write(out_fd, (json.dumps(["setup", type(e).__name__, str(e)[:200]]) + "\n").encode())
        os._exit(7)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--warm", action="store_true", help="run once uncapped first")
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--grammar", type=int, default=40)
    parser.add_argument("--caps", default="", help="comma-separated MiB of headroom")
    parser.add_argument("--kib", default="", help="comma-separated KiB of headroom")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each case")
    args = parser.parse_args()
    if args.kib:
        caps = [int(c) << 10 for c in args.kib.split(",")]
    elif args.caps:
        caps = [int(c) << 20 for c in args.caps.split(",")]
    else:
        caps = ([m << 20 for m in range(0, 64, 2)] + [m << 20 for m in range(64, 400, 24)])
    work = tempfile.mkdtemp(prefix="kw_sweep_")
    root, graph_root = os.path.join(work, "graph"), os.path.join(work, "grammar")
    os.mkdir(root)
    os.mkdir(graph_root)
    pid = os.fork()
    if pid == 0:  # the parent never opens an engine, so its children fork without its threads
        try:
            prepare(root)
            import query_grammar as g
            kw = knotwright.KnotWright(graph_root)
            for statement in g.GRAPH:
                kw.execute(statement)
            kw.close()
            os._exit(0)
        except BaseException as e:
            print("prepare failed", e, file=sys.stderr)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    if status:
        return 2
    cases = [(name, call, cap) for name, call in statements(args.grammar)
             if not args.only or name in args.only for cap in caps] * max(args.repeat, 1)
    running, deaths, outcomes = {}, [], {}
    started = time.monotonic()
    pending = list(cases)
    while pending or running:
        while pending and len(running) < args.jobs:
            name, call, cap = pending.pop(0)
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                child(root, graph_root, call, cap, args.warm, w)
            os.close(w)
            running[pid] = (name, call, cap, r, time.monotonic())
        pid, status = os.wait()
        if pid not in running:
            continue
        name, call, cap, r, _ = running.pop(pid)
        shutil.rmtree(os.path.join(work, f"child{pid}"), ignore_errors=True)
        text = b""
        while chunk := os.read(r, 65536):
            text += chunk
        os.close(r)
        line = text.decode().strip()
        result = json.loads(line) if line else None
        if os.WIFSIGNALED(status) or result is None or result[0] == "setup":
            how = (signal.Signals(os.WTERMSIG(status)).name if os.WIFSIGNALED(status)
                   else f"exit {os.WEXITSTATUS(status)}")
            deaths.append({"name": name, "headroom_kib": cap >> 10, "how": how,
                           "result": result, "call": call})
            print(json.dumps(deaths[-1]), flush=True)
        else:
            key = result[0] if result[0] != "error" else result[1]
            if result[0] == "other" or (result[0] == "error" and result[1] != "KW_RESOURCE_LIMIT"):
                print(json.dumps({"name": name, "headroom_kib": cap >> 10, "untyped": result}),
                      flush=True)
            outcomes[key] = outcomes.get(key, 0) + 1
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({"cases": len(cases), "deaths": len(deaths), "outcomes": outcomes,
                      "seconds": round(time.monotonic() - started, 1)}))
    return 1 if deaths else 0


if __name__ == "__main__":
    sys.exit(main())
