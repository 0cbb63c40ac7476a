"""Statements that once crashed the process or failed with engine text, each run in a child."""

import json
import subprocess
import sys
import textwrap

import pytest

GRAPH = "CREATE (:A {id: 1})-[:S]->(:A {id: 2})-[:R]->(:A {id: 3})-[:T]->(:A {id: 4})"
MIXED = [1, [2], "x", None, [1]]  # Cypher order: [1], [2], 'x', 1, null

# (label, query, parameters, the columns compared, the expected rows of those columns)
QUERY_CASES = [
    ("heterogeneous second sort key", "UNWIND [1,1] AS a RETURN a, head($p) AS c ORDER BY a, c",
     {"p": [1, [2]]}, ["a"], [{"a": 1}, {"a": 1}]),
    ("heterogeneous second sort key orders values",
     "UNWIND range(0, 4) AS i RETURN 1 AS a, i ORDER BY a, $p[i]", {"p": MIXED}, ["i"],
     [{"i": i} for i in (4, 1, 2, 0, 3)]),
    ("heterogeneous second sort key descending",
     "UNWIND range(0, 4) AS i RETURN 1 AS a, i ORDER BY a, $p[i] DESC", {"p": MIXED}, ["i"],
     [{"i": i} for i in (0, 2, 1, 4, 3)]),
    ("heterogeneous single sort key", "UNWIND range(0, 4) AS i RETURN i ORDER BY $p[i]",
     {"p": MIXED}, ["i"], [{"i": i} for i in (4, 1, 2, 0, 3)]),
    ("unwound heterogeneous parameter as second key",
     "UNWIND $p AS c RETURN 1 AS a, c ORDER BY a, c LIMIT 2", {"p": MIXED}, ["a"],
     [{"a": 1}, {"a": 1}]),
    ("UNWIND after a match of nothing", "MATCH (a:A {id: 99}) UNWIND [1,2] AS u RETURN u", None,
     ["u"], []),
    ("UNWIND after a label of nothing", "MATCH (a:Missing) UNWIND [1,2] AS u RETURN a.id, u",
     None, ["u"], []),
    ("UNWIND after a match", "MATCH (a:A {id: 1}) UNWIND [1,2] AS u RETURN u", None, ["u"],
     [{"u": 1}, {"u": 2}]),
    ("comprehension over an empty list", "WITH [1] AS l RETURN [x IN [] | l] AS m", None, ["m"],
     [{"m": []}]),
    ("comprehension filter over an empty list", "WITH [1] AS l RETURN [x IN [] WHERE x IN l] AS m",
     None, ["m"], [{"m": []}]),
    ("CREATE with a list property over no rows", "MATCH (a:Missing) CREATE (:C {l: [1]})", None,
     ["nodes_created"], [{"nodes_created": 0}]),
    ("alternative types with a length", "MATCH (a)-[:S|R*1..2]->(b) RETURN count(*) AS n", None,
     ["n"], [{"n": 3}]),
    ("alternative types skip a hop of another type",
     "MATCH (a)-[:S|T*1..3]->(b) RETURN count(*) AS n", None, ["n"], [{"n": 2}]),
    ("alternative types, unbounded, from one node",
     "MATCH (a:A {id: 1})-[:S|R*]->(b) RETURN b.id AS id ORDER BY id", None, ["id"],
     [{"id": 2}, {"id": 3}]),
    ("alternative types from zero hops", "MATCH (a)-[:S|R*0..1]->(b) RETURN count(*) AS n", None,
     ["n"], [{"n": 6}]),
    ("map of a folded constant", "RETURN {m: toString(size([]))} AS v", None, ["v"],
     [{"v": {"m": "0"}}]),
    # Maps that merely have a key an entity value has are read as maps.
    ("unwound maps with entity keys", "UNWIND $p AS m RETURN m", {"p": [{"src_uuid": 1}]}, ["m"],
     [{"m": {"src_uuid": 1}}]),
    ("unwound maps with path keys", "UNWIND $p AS m RETURN m",
     {"p": [{"nodes": 1, "relationships": 2}]}, ["m"], [{"m": {"nodes": 1, "relationships": 2}}]),
    ("unwound map with a node key", "UNWIND $p AS m RETURN m", {"p": [{"node_uuid": "x"}]},
     ["m"], [{"m": {"node_uuid": "x"}}]),
    ("map of folded constants beside a row value",
     "UNWIND [1] AS x RETURN {m: toString(size([])), n: 1 + 1, x: x} AS v", None, ["v"],
     [{"v": {"m": "0", "n": 2, "x": 1}}]),
]

CHILD = textwrap.dedent("""
    import json, sys
    import knotwright
    case = json.loads(sys.argv[1])
    kw = knotwright.KnotWright()
    kw.execute(case["graph"])
    try:
        table = kw.execute(case["query"], case["params"]) if case["params"] else kw.execute(case["query"])
        rows = [{c: row[c] for c in case["columns"]} for row in table.to_pylist()]
        print(json.dumps({"rows": rows}))
    except knotwright.KnotWrightError as error:
        print(json.dumps({"error": type(error).__name__ + ": " + str(error)}))
""")


@pytest.mark.parametrize("label,query,params,columns,want", QUERY_CASES,
                         ids=[c[0] for c in QUERY_CASES])
def test_queries_answer_in_a_child(label, query, params, columns, want):
    case = {"graph": GRAPH, "query": query, "params": params, "columns": columns}
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, f"{label}: exit {done.returncode}\n{done.stderr[-2000:]}"
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {"rows": want}, label


DEEP_CHILD = textwrap.dedent("""
    import json, sys, threading
    import knotwright
    kind, depth, method = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    value = [] if kind == "list" else {}
    for _ in range(depth - 1):
        value = [value] if kind == "list" else {"m": value}
    kw = knotwright.KnotWright()
    out = {}
    def run():
        try:
            if method == "stream":
                table = kw.execute_stream("RETURN size(keys({a: 1})) AS n, $p IS NULL AS z",
                                          {"p": value}).read_all()
            else:
                table = kw.execute("RETURN size([$p]) AS n, $p IS NULL AS z", {"p": value})
            out["rows"] = table.to_pylist()
        except knotwright.KnotWrightError as error:
            out["error"] = type(error).__name__ + ": " + str(error)
    threading.stack_size(256 * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    print(json.dumps(out))
""")

REFUSED = {"error": "ValidationError: query parameter nests lists and maps deeper than 200 levels"}

# (nesting kind, depth, method, outcome): a thread with a 256 KiB stack takes values up to the
# bound and is refused past it, at any depth, without the process dying.
DEEP_CASES = [
    ("list", 200, "execute", {"rows": [{"n": 1, "z": False}]}),
    ("list", 201, "execute", REFUSED),
    ("list", 100_000, "execute", REFUSED),
    ("map", 200, "execute", {"rows": [{"n": 1, "z": False}]}),
    ("map", 201, "execute", REFUSED),
    ("map", 100_000, "stream", REFUSED),
    ("list", 200, "stream", {"rows": [{"n": 1, "z": False}]}),
]


@pytest.mark.parametrize("kind,depth,method,want", DEEP_CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in DEEP_CASES])
def test_nested_parameters_on_a_small_thread_stack(kind, depth, method, want):
    done = subprocess.run([sys.executable, "-c", DEEP_CHILD, kind, str(depth), method],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-2000:]}"
    assert json.loads(done.stdout.strip().splitlines()[-1]) == want
