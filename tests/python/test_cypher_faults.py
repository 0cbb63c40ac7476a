"""Statements that once gave wrong results, internal errors, crashes or runaway work."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from knotwright import _knotwright_rs as native

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"


@pytest.fixture(scope="module")
def chain():
    kw = native.KnotWright()
    kw.execute("CREATE (a:A {i: 1})-[:LIKES]->(b:A {i: 2})-[:LIKES]->(c:A {i: 3}), "
               "(c)-[:LIKES]->(a), (b)-[:KNOWS]->(c)")
    return kw


# A hop range whose upper bound lies below its lower one holds no path length: nothing
# matches, however the rows are read afterwards.
EMPTY_HOP_RANGES = [
    "MATCH (a)-[:LIKES*2..1]->(c) RETURN a.i AS v",
    "MATCH (a)-[r:LIKES*2..1]->(c) RETURN r AS v",
    "MATCH p = (a)-[:LIKES*2..1]->(c) RETURN p AS v",
    "MATCH (a)-[*3..2]-(c) RETURN c.i AS v",
    "MATCH (a)-[:LIKES*..0]->(c) RETURN c.i AS v",
    "MATCH (a {i: 1})-[:LIKES*2..1]->(c {i: 3}) RETURN c.i AS v",
    "MATCH (a)-[:LIKES*2..1]->(c) RETURN count(*) AS v",
    "MATCH (a)-[:LIKES*5..4]->(c) RETURN count(*) AS v",
]


@pytest.mark.parametrize("query", EMPTY_HOP_RANGES)
def test_an_empty_hop_range_matches_nothing(chain, query):
    rows = chain.execute(query).column("v").to_pylist()
    assert rows in ([], [0]), rows


def test_a_hop_range_of_one_length_still_matches(chain):
    rows = chain.execute("MATCH (a {i: 1})-[:LIKES*2..2]->(c) RETURN c.i AS v").to_pylist()
    assert rows == [{"v": 3}]


# A parameter inside a loop body gives what the same value bound by WITH gives.
PARAMETERS_IN_LOOPS = [
    ("[x IN [1, 2] | x + $p]", {"p": 10}, [11, 12]),
    ("[x IN [1, 2] | x + $p]", {"p": 0.5}, [1.5, 2.5]),
    ("[x IN [1, 2] WHERE x > $p]", {"p": 1}, [2]),
    ("[x IN [1, 2] WHERE x > $p]", {"p": None}, []),
    ("[x IN $l WHERE x > $p | x * $q]", {"l": [1, 2, 3], "p": 1, "q": 10}, [20, 30]),
    ("[x IN [1, 2] | [y IN [10, 20] WHERE y > $p | x + y + $q]]", {"p": 10, "q": 100},
     [[121], [122]]),
    ("[x IN [1, 2] | $s + toString(x)]", {"s": "a"}, ["a1", "a2"]),
    ("any(x IN [1, 2] WHERE x > $p)", {"p": 1}, True),
    ("all(x IN [1, 2] WHERE x > $p)", {"p": 1}, False),
    ("none(x IN [1, 2] WHERE x > $p)", {"p": 2}, True),
    ("single(x IN [1, 2] WHERE x > $p)", {"p": 1}, True),
]


@pytest.mark.parametrize("expr,params,expected", PARAMETERS_IN_LOOPS)
def test_a_parameter_in_a_loop_body_evaluates_as_a_bound_value(chain, expr, params, expected):
    direct = chain.execute(f"RETURN {expr} AS v", params=params).column("v").to_pylist()
    names = ", ".join(f"${k} AS {k}" for k in params)
    bound = chain.execute(f"WITH {names} RETURN {expr.replace('$', '')} AS v",
                          params=params).column("v").to_pylist()
    assert direct == bound == [expected]


# A list joined to a parameter gives what it gives joined to the same value bound by WITH.
LIST_PLUS_PARAMETERS = [
    ("[1, 2] + $p", {"p": [3]}, [1, 2, 3]),
    ("[1, 2] + $p", {"p": 3}, [1, 2, 3]),
    ("$p + [1]", {"p": "x"}, ["x", 1]),
    ("[1] + $p + [2]", {"p": [[3]]}, [1, [3], 2]),
    ("size([1, 2] + $p)", {"p": [3, "a"]}, 4),
    ("[1, 2] + $p", {"p": None}, None),
]


@pytest.mark.parametrize("expr,params,expected", LIST_PLUS_PARAMETERS)
def test_a_list_joined_to_a_parameter_evaluates_as_a_bound_value(chain, expr, params, expected):
    direct = chain.execute(f"RETURN {expr} AS v", params=params).column("v").to_pylist()
    bound = chain.execute(f"WITH $p AS p RETURN {expr.replace('$', '')} AS v",
                          params=params).column("v").to_pylist()
    assert direct == bound == [expected]


def without_null_keys(value):
    """A list's maps hold every key any of them holds, null where a map lacks it; what a map
    holds is the rest."""
    if isinstance(value, list):
        return [without_null_keys(item) for item in value]
    if isinstance(value, dict):
        return {k: without_null_keys(v) for k, v in value.items() if v is not None}
    return value


# A list parameter keeps every item, also maps with keys an entity has beside other values.
LIST_PARAMETERS = [
    [{"a": 1, "nodes": 2}, {"labels": "x"}],
    [{"a": 1}, {"nodes": "x"}, None, 3],
    [{"labels": ["x"]}, [1], "b"],
]


@pytest.mark.parametrize("value", LIST_PARAMETERS, ids=repr)
def test_a_list_parameter_keeps_every_item(chain, value):
    rows = chain.execute("RETURN $p AS v, size($p) AS n, $p[1] AS second",
                         params={"p": value}).to_pylist()
    assert without_null_keys(rows) == [{"v": value, "n": len(value), "second": value[1]}]


def test_a_parameter_in_a_loop_body_beside_a_row_value(chain):
    rows = chain.execute("MATCH (a:A) WHERE any(x IN [1, 2] WHERE x = a.i + $p) "
                         "RETURN a.i AS i, [x IN [1, 2] WHERE x >= $p | x + a.i] AS v "
                         "ORDER BY i", params={"p": 1}).to_pylist()
    assert rows == [{"i": 1, "v": [2, 3]}]


# A filter that is null keeps no element.
NULL_FILTERS = [
    ("RETURN [x IN [1, 2] WHERE null] AS v", [[]]),
    ("RETURN [x IN [1, 2] WHERE null | x * 2] AS v", [[]]),
    ("RETURN [x IN [null] WHERE null] AS v", [[]]),
    ("RETURN [x IN [1, 2] WHERE x > null] AS v", [[]]),
    ("UNWIND [[1], [2, 3]] AS l RETURN [x IN l WHERE null] AS v", [[], []]),
]


@pytest.mark.parametrize("query,expected", NULL_FILTERS)
def test_a_null_filter_keeps_nothing(chain, query, expected):
    assert chain.execute(query).column("v").to_pylist() == expected


# A statement whose first part finds no row ends there: the joins above it never build the
# rest, which here would hold 24^5 rows. The child runs under an address-space cap and the
# timeout of its run, so a statement that builds the rest fails the child instead of the host.
EMPTY_FIRST_PARTS = [
    "MATCH (x:A {i: -1}) OPTIONAL MATCH (a:B), (b:C), (c:D), (d:E), (e:F) RETURN count(*) AS n",
    "MATCH (x:A {i: -1}) MATCH (a:B), (b:C), (c:D), (d:E), (e:F) RETURN count(*) AS n",
    "MATCH (x:A {i: -1}) MATCH (a:B), (b:C), (c:D), (d:E), (e:F) RETURN x.i, a.i, e.i",
    "MATCH (x:A) WHERE x.i < 0 WITH x MATCH (x)-[:R]-(y), (b:C), (c:D), (d:E), (e:F) "
    "RETURN x.i, y.i, b.i, e.i",
    "MATCH (x:A) WHERE x.i < 0 WITH x MATCH (b:C), (c:D), (d:E), (e:F), (x)-[:R]-(y) "
    "RETURN count(*) AS n",
    "MATCH (x:A {i: -1}) OPTIONAL MATCH (x)-[:R]-(y), (b:C), (c:D), (d:E), (e:F) "
    "RETURN x.i, y.i, b.i",
    "MATCH (x:A {i: -1}) WHERE EXISTS { MATCH (x)--(y), (b:C), (c:D), (d:E), (e:F) RETURN b } "
    "RETURN count(*) AS n",
]

EMPTY_FIRST_CHILD = textwrap.dedent("""
    import json, resource, sys
    import knotwright
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    kw = knotwright.KnotWright()
    for label in "ABCDEF":
        kw.execute(f"UNWIND range(1, 24) AS i CREATE (:{label} {{i: i}})")
    kw.execute("MATCH (a:A), (b:B) WHERE a.i = b.i CREATE (a)-[:R]->(b)")
    print(json.dumps(kw.execute(sys.argv[1]).to_pylist()))
""")


@pytest.mark.parametrize("query", EMPTY_FIRST_PARTS)
def test_an_empty_first_part_ends_the_statement(query):
    done = subprocess.run([sys.executable, "-c", EMPTY_FIRST_CHILD, query], capture_output=True,
                          text=True, timeout=120, env={"PYTHONPATH": str(PYTHON_DIR)})
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) in ([], [{"n": 0}])


# An OPTIONAL MATCH whose WHERE tests an earlier path once scanned every node of that path
# again and crossed the scans: 300^3 rows here, each building the path. Run in a child under
# the same cap as above, so the old form fails the child instead of holding the host.
PATH_TESTS = [
    ("MATCH p = (b:B)<-[:R]-(a:A)-[:X]-(c:C) OPTIONAL MATCH (b) WHERE p IS NOT NULL "
     "RETURN count(*) AS n, count(b) AS m", [{"n": 1, "m": 1}]),
    ("MATCH p = (b:B)<-[:R]-(a:A)-[:X]-(c:C) OPTIONAL MATCH (u:U) WHERE p IS NULL "
     "RETURN count(*) AS n, count(u) AS m", [{"n": 1, "m": 0}]),
    ("MATCH (a:A) OPTIONAL MATCH q = (a)-[:X]->(c:C) OPTIONAL MATCH (b:B) "
     "WHERE q IS NOT NULL AND (b)<-[:R]-(a) RETURN count(*) AS n, count(b) AS m",
     [{"n": 1, "m": 1}]),
    ("MATCH p = (b:B)<-[:R]-(a:A)-[:X]-(c:C) OPTIONAL MATCH (u:U) "
     "WHERE size(nodes(p)) = 3 AND u.i < 3 RETURN count(*) AS n, count(u) AS m",
     [{"n": 2, "m": 2}]),
    ("MATCH p = (b:B)<-[:R]-(a:A) MATCH q = (b)<-[:R]-(a) OPTIONAL MATCH (u:U) "
     "WHERE p = q AND u.i < 4 RETURN count(*) AS n, count(u) AS m", [{"n": 3, "m": 3}]),
    ("MATCH p = (b:B)<-[:R*1..2]-(a:A) OPTIONAL MATCH (u:U) "
     "WHERE p IS NOT NULL AND u.i < 3 RETURN count(*) AS n, count(u) AS m", [{"n": 2, "m": 2}]),
    ("MATCH (b:B)<-[r*1..2]-(a:A) OPTIONAL MATCH (u:U) "
     "WHERE size(r) = 1 AND u.i < 4 RETURN count(*) AS n, count(u) AS m", [{"n": 3, "m": 3}]),
    # Each part reads the outer rows once, not once per part above it (2^16 runs).
    ("UNWIND range(1, 20) AS x "
     + " ".join(f"OPTIONAL MATCH (u{j}:U) WHERE u{j}.i = x + {j}" for j in range(16))
     + " RETURN count(*) AS n, count(u15) AS m", [{"n": 20, "m": 20}]),
]

PATH_TEST_CHILD = textwrap.dedent("""
    import json, resource, sys
    import knotwright
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    kw = knotwright.KnotWright()
    kw.execute("CREATE (:B)<-[:R]-(:A)-[:X]->(:C)")
    kw.execute("UNWIND range(1, 300) AS i CREATE (:U {i: i})")
    print(json.dumps(kw.execute(sys.argv[1]).to_pylist()))
""")


@pytest.mark.parametrize("query, rows", PATH_TESTS)
def test_an_optional_match_testing_an_earlier_path_reads_no_cross_product(query, rows):
    done = subprocess.run([sys.executable, "-c", PATH_TEST_CHILD, query], capture_output=True,
                          text=True, timeout=120, env={"PYTHONPATH": str(PYTHON_DIR)})
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == rows


# Counting and expansion over paths that would run for minutes; the interrupt key stops each
# within moments. The child sends itself SIGINT while the statement runs without the
# interpreter lock.
LONG_WALKS = [
    "MATCH (a:Bus)-[*1..6]-(b:Bus) RETURN count(*) AS n",
    "MATCH (a:Bus)-[*1..6]->(b:Bus) RETURN a.i, count(*) AS n",
    "MATCH (a:Bus)-[*6..6]-(b:Bus) RETURN count(DISTINCT b) AS n",
    "MATCH (a:Bus)--(b)--(c)--(d)--(e)--(f) RETURN count(*) AS n",
]

INTERRUPT_CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time, uuid
    import pyarrow as pa
    import knotwright
    def op():  # a version-7 UUID, as every bulk load takes
        raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
        raw[6] = 0x70 | (raw[6] & 0x0F)
        raw[8] = 0x80 | (raw[8] & 0x3F)
        return uuid.UUID(bytes=bytes(raw))
    kw = knotwright.KnotWright()
    n, degree = 4000, 8
    ids = kw.add_nodes("Bus", pa.table({"i": list(range(n))}), operation_uuid=op()) \
        .column("entity_uuid").to_pylist()
    src = [ids[i] for i in range(n) for _ in range(degree)]
    dst = [ids[(i * 7 + k * 131 + 1) % n] for i in range(n) for k in range(degree)]
    kw.add_edges("LINE", pa.table({"src_id": pa.array(src, pa.binary(16)),
                                   "dst_id": pa.array(dst, pa.binary(16))}),
                 operation_uuid=op())
    sent = []
    def interrupt():
        time.sleep(1.0)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        kw.execute(sys.argv[1])
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    late = time.monotonic() - sent[0] if sent else None
    still = kw.execute("MATCH (b:Bus) RETURN count(b) AS n").to_pylist()
    print(json.dumps({"outcome": outcome, "late": late, "still": still}))
""")


@pytest.mark.parametrize("query", LONG_WALKS)
def test_the_interrupt_key_stops_a_long_walk(query):
    done = subprocess.run([sys.executable, "-c", INTERRUPT_CHILD, query], capture_output=True,
                          text=True, timeout=120, env={"PYTHONPATH": str(PYTHON_DIR)})
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["outcome"] == "interrupted", result
    # Loose on purpose: how soon is a speed figure; without the checks it is minutes.
    assert result["late"] < 10.0, result
    assert result["still"] == [{"n": 4000}], result


# Statements nested 600 deep, each of which the parser accepts, run from a thread with a
# 256 KiB stack: refused as too deep for that stack, never a crash. The first also runs on the
# main thread first, so that the small thread meets it prepared.
DEEP = 600
DEEP_STATEMENTS = [
    "RETURN size(" + "[" * DEEP + "1" + "]" * DEEP + ") AS n",
    "RETURN size(keys(" + "{a: " * DEEP + "1" + "}" * DEEP + ")) AS n",
    "RETURN " + "-" * DEEP + "1 AS n",
    "RETURN " + "NOT " * DEEP + "true AS n",
    "RETURN " + "abs(" * DEEP + "1" + ")" * DEEP + " AS n",
    "RETURN size(" + "[x IN " * DEEP + "[1]" + " | x]" * DEEP + ") AS n",
    "RETURN " + "1 + " * DEEP + "1 AS n",
]

SMALL_STACK_CHILD = textwrap.dedent("""
    import json, sys, threading
    import knotwright
    statements = json.loads(sys.argv[1])
    kw = knotwright.KnotWright()
    main = kw.execute(statements[0]).to_pylist()
    out = {"main": main, "small": [], "shallow": None}
    def run():
        for statement in statements:
            try:
                kw.execute(statement)
                out["small"].append("ran")
            except knotwright.ParseError as e:
                out["small"].append(str(e).splitlines()[0])
        out["shallow"] = kw.execute(
            "RETURN size(" + "[" * 100 + "1" + "]" * 100 + ") AS n").to_pylist()
    threading.stack_size(256 * 1024)
    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    print(json.dumps(out))
""")


def test_a_small_stack_refuses_statements_nested_past_it():
    done = subprocess.run([sys.executable, "-c", SMALL_STACK_CHILD, json.dumps(DEEP_STATEMENTS)],
                          capture_output=True, text=True, timeout=300,
                          env={"PYTHONPATH": str(PYTHON_DIR)})
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["main"] == [{"n": 1}]
    assert out["small"] == ["query nesting is too deep"] * len(DEEP_STATEMENTS), out
    assert out["shallow"] == [{"n": 1}]


@pytest.fixture(params=["memory", "project"])
def mixed(request, tmp_path):
    kw = native.KnotWright() if request.param == "memory" else native.KnotWright(str(tmp_path))
    kw.execute("CREATE (:A {x: 1})-[:Y]->(:C {i: 7}), (:A {x: -1}), (:B {i: 5}), (:B {i: 6})")
    return kw


# (query, rows as tuples in column order, in any order)
ANSWERS = [
    # An OPTIONAL MATCH whose WHERE tests what an earlier one left null sees that null.
    ("MATCH (a:A) OPTIONAL MATCH (a)-[y:Y]->(c) OPTIONAL MATCH (b:B) WHERE y IS NULL "
     "RETURN a.x, b.i", [(1, None), (-1, 5), (-1, 6)]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[y:Y]->(c) OPTIONAL MATCH (b:B) WHERE y IS NOT NULL "
     "RETURN a.x, b.i", [(1, 5), (1, 6), (-1, None)]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:Y]->(c) OPTIONAL MATCH (b:B) WHERE c IS NULL "
     "RETURN a.x, b.i", [(1, None), (-1, 5), (-1, 6)]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[:Y]->(c) OPTIONAL MATCH (b:B) WHERE b.i < c.i - 1 "
     "RETURN a.x, b.i", [(1, 5), (-1, None)]),
    ("MATCH (a:A) OPTIONAL MATCH p = (a)-[:Y]->() OPTIONAL MATCH (b:B) "
     "WHERE p IS NULL AND b.i > 5 RETURN a.x, b.i", [(1, None), (-1, 6)]),
    ("MATCH (a:A) OPTIONAL MATCH p = (a)-[:Y]->() OPTIONAL MATCH (b:B) "
     "WHERE size(nodes(p)) = 2 RETURN a.x, b.i", [(1, 5), (1, 6), (-1, None)]),
    ("MATCH (:C)<-[r2:Y]-() OPTIONAL MATCH (:A {x: -1})-[r]->() OPTIONAL MATCH (b:B) "
     "WHERE r IS NULL AND type(r2) = 'Y' RETURN b.i", [(5,), (6,)]),
    # An OPTIONAL MATCH whose WHERE reads a plain value of the outer row.
    ("UNWIND [1, 2] AS x OPTIONAL MATCH (n) WHERE n.i = x RETURN x, n.i",
     [(1, None), (2, None)]),
    ("UNWIND [5, 5, null] AS x OPTIONAL MATCH (n:B) WHERE n.i = x OR x IS NULL RETURN x, n.i",
     [(5, 5), (5, 5), (None, 5), (None, 6)]),
    ("UNWIND [[5], [6, 1]] AS l OPTIONAL MATCH (n:B) WHERE n.i IN l RETURN l, n.i",
     [([5], 5), ([6, 1], 6)]),
    ("MATCH (c:C) WITH c, c.i AS k OPTIONAL MATCH (c)<-[:Y]-(a) WHERE a.x < k RETURN k, a.x",
     [(7, 1)]),
    ("MATCH (a:A) WITH a, a.x AS k OPTIONAL MATCH (a)-[:Y]->(c) WHERE k > 0 RETURN k, c.i",
     [(1, 7), (-1, None)]),
    # An ORDER BY after a computed aggregation computes an aggregate the items hold inside.
    ("RETURN 1 + count(*) AS c ORDER BY 1000 - count(*)", [(2,)]),
    ("UNWIND [1, 1, 2] AS k RETURN k, 1 + count(*) AS c ORDER BY 0 - count(*) LIMIT 1",
     [(1, 3)]),
    ("UNWIND [1, 1, 2] AS k RETURN k, 1 + count(*) AS c ORDER BY count(*) LIMIT 1", [(2, 2)]),
    ("UNWIND [1, 1, 2] AS k RETURN k, 0 - sum(k) AS s, 1 + count(*) AS c "
     "ORDER BY count(*) + sum(k) DESC LIMIT 1", [(1, -2, 3)]),
    ("UNWIND [1, 1, 2] AS k WITH k, 1 + count(*) AS c ORDER BY count(*) DESC LIMIT 1 RETURN *",
     [(3, 1)]),
    # Grouping by a path and by nodes of that path.
    ("MATCH (a) OPTIONAL MATCH p = (a)-->() WITH a, p, count(*) AS c "
     "RETURN count(*) AS n, sum(c) AS s", [(5, 5)]),
    ("MATCH (a:A) OPTIONAL MATCH p = (a)-->() WITH p, a, count(*) AS c "
     "RETURN a.x, length(p), c", [(1, 1, 1), (-1, None, 1)]),
    ("MATCH p = (a)-->(b) WITH a, b, p, p AS q, count(*) AS c RETURN a.x, b.i, length(q), c",
     [(1, 7, 1, 1)]),
    ("MATCH p = (a)-->() WITH a AS z, p, 1 + count(*) AS c RETURN z.x, length(p), c",
     [(1, 1, 2)]),
    ("MATCH p = (a)-->() WITH a, p, 1 + count(*) AS c RETURN [n IN nodes(p) | n.x] AS xs, c",
     [([1, None], 2)]),
    # A variable bound to null makes the OPTIONAL MATCH that starts from it yield its nulls.
    ("WITH null AS a OPTIONAL MATCH p = (a)-[r]->() RETURN nodes(p)", [(None,)]),
    ("WITH null AS a OPTIONAL MATCH p = (a)-[r]->() RETURN relationships(p)", [(None,)]),
    ("WITH null AS a OPTIONAL MATCH p = (a)-[r]->() RETURN p, length(p)", [(None, None)]),
    ("UNWIND [null] AS a OPTIONAL MATCH (a)-[r]->(b) RETURN a, r, b", [(None, None, None)]),
    ("UNWIND [null, null] AS a OPTIONAL MATCH (a)-[r]->(b) WHERE a IS NULL RETURN a, b",
     [(None, None), (None, None)]),
    ("WITH null AS a OPTIONAL MATCH (a) RETURN a", [(None,)]),
    ("UNWIND [1, null] AS k OPTIONAL MATCH (c:C) WITH k, CASE WHEN k = 1 THEN c END AS a "
     "OPTIONAL MATCH (a)<-[r]-(b) RETURN k, b.x", [(1, 1), (None, None)]),
    ("MATCH (a:A) WITH CASE WHEN a.x = 1 THEN a END AS a OPTIONAL MATCH p = (a)-[r]->(c) "
     "RETURN [n IN nodes(p) | labels(n)[0]]", [(["A", "C"],), (None,)]),
    # Values of several kinds, one of them a list or a list of maps, meet other values.
    ("RETURN [0, -2.0, [1]] + [] AS x", [([0, -2.0, [1]],)]),
    ("RETURN [-2.0, [1, [2]]] + [3] AS x", [([-2.0, [1, [2]], 3],)]),
    ("MATCH (a:A {x: 1}) RETURN (a + [[1], 'b', 2.5])[1..], (a + [1])[0].x",
     [([[1], "b", 2.5], 1)]),
    ("MATCH (a:A {x: 1}) RETURN ([[1], 'b'] + [a])[..2], size([-2.0] + a)", [([[1], "b"], 2)]),
    ("UNWIND [1, 'b'] AS v RETURN [null, v] + [[2]]", [([None, 1, [2]],), ([None, "b", [2]],)]),
    ("MATCH (a:A {x: 1}) RETURN size({k: a} + [1, 'x']), ({k: a} + [1, 'x'])[1..]",
     [(3, [1, "x"])]),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[r]->(c) WITH a, r, c, c AS w "
     "RETURN a.x, size([w, c] + [r, w]), ([w, c] + [r, w])[2] IS NULL", [(1, 4, False),
                                                                       (-1, 4, True)]),
    ("RETURN [x IN [1, 'b'] + date('2020-01-02') | toString(x)] AS x",
     [(["1", "b", "2020-01-02"],)]),
    ("MATCH (n1:A)-[r2]->(n3:C) RETURN CASE n3.i WHEN 1 THEN '' WHEN 7 THEN "
     "[{a: 'x y', b: [1e300, -2.0, {a: 'dee'}]}] END IN tail([-1, 'ada', null])", [(None,)]),
    ("MATCH (n1:A)-[r2]->(n3:C) RETURN CASE n3.i WHEN 7 THEN '' WHEN 2 THEN "
     "[{a: 'x y', b: [1e300, -2.0, {a: 'dee'}]}] END IN tail([-1, 'ada', null])", [(None,)]),
    ("MATCH (n1:A)-[r2]->(n3:C) RETURN CASE n3.i WHEN 1 THEN '' WHEN 7 THEN "
     "[{a: 'x y', b: [1e300, -2.0, {a: 'dee'}]}] END "
     "IN [[{a: 'x y', b: [1e300, -2.0, {a: 'dee'}]}]]",
     [(True,)]),
]


@pytest.mark.parametrize("query, rows", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_statements_answer_as_cypher_does(mixed, query, rows):
    table = mixed.execute(query)
    names = table.schema.names
    got = [tuple(row[n] for n in names) for row in table.to_pylist()]
    assert sorted(got, key=repr) == sorted(rows, key=repr)



@pytest.fixture(scope="module")
def line():
    kw = native.KnotWright()
    kw.execute("UNWIND range(1, 10) AS i CREATE (:N {i: i})")
    kw.execute("MATCH (a:N), (b:N) WHERE b.i = a.i + 1 CREATE (a)-[:NEXT]->(b)")
    return kw


# An OPTIONAL MATCH whose WHERE reads a path or a variable-length relationship list of the
# rows before it answers as it does with WITH * between the clauses. ({w} marks that place.)
PATHS_READ_BY_OPTIONAL_MATCH = [
    ("MATCH p = (a)-[*1..2]->(c) {w} OPTIONAL MATCH (b) WHERE p IS NOT NULL RETURN count(b)", 170),
    ("MATCH p = (a)-[*1..2]->(c) {w} OPTIONAL MATCH (b) WHERE length(p) = 2 RETURN count(b)", 80),
    ("MATCH p = (a)-[*1..2]->(c) {w} OPTIONAL MATCH (b) WHERE b IN nodes(p) RETURN count(b)", 42),
    ("MATCH (a)-[r*1..2]->(c) {w} OPTIONAL MATCH (b) WHERE size(r) = 2 AND b.i < 4 "
     "RETURN count(b)", 24),
    ("MATCH (a)-[r*1..2]->(c) {w} OPTIONAL MATCH (b) WHERE size(r) = 2 AND b.i < 4 "
     "RETURN count(*)", 33),
    ("MATCH (a:N {i: 10}) OPTIONAL MATCH p = (a)-[*1..2]->(c) {w} OPTIONAL MATCH (b) "
     "WHERE p IS NULL RETURN count(b)", 10),
    ("MATCH (a:N {i: 8}) OPTIONAL MATCH (a)-[r*1..3]->(c) {w} OPTIONAL MATCH (b) "
     "WHERE b.i = size(r) RETURN count(b)", 2),
]


@pytest.mark.parametrize("query, count", PATHS_READ_BY_OPTIONAL_MATCH,
                         ids=[c[0] for c in PATHS_READ_BY_OPTIONAL_MATCH])
def test_an_optional_match_reads_an_earlier_path_as_after_with(line, query, count):
    for between in ("", "WITH *"):
        table = line.execute(query.replace("{w}", between))
        assert table.column(0).to_pylist() == [count], between


def test_a_stored_list_of_mixed_kinds_joined_to_maps_keeps_every_item():
    kw = native.KnotWright()
    kw.execute("CREATE (:A {l: [1, 2]}), (:A {l: ['x']})")
    maps = [{"a": 1, "nodes": 2}, {"labels": "x"}]
    rows = kw.execute("MATCH (a:A) RETURN a.l + [{a: 1, nodes: 2}, {labels: 'x'}] AS v, "
                      "a.l + [[3]] AS w").to_pylist()
    assert sorted(without_null_keys(rows), key=repr) == sorted([{"v": [1, 2] + maps, "w": [1, 2, [3]]},
                                             {"v": ["x"] + maps, "w": ["x", [3]]}], key=repr)


# A CASE whose results are all nodes, or all relationships, gives the entity as the bare
# variable gives it. (query with columns k and n, [(k, what n is: a label, a type or None)])
ENTITY_CASES = [
    ("MATCH (a:A), (b:B {i: 5}) RETURN a.x AS k, CASE WHEN a.x > 0 THEN a ELSE b END AS n",
     [(-1, "B"), (1, "A")]),
    ("MATCH (a:A), (b:B {i: 5}) RETURN a.x AS k, CASE WHEN a.x > 0 THEN a END AS n",
     [(-1, None), (1, "A")]),
    ("MATCH (a:A), (b:B {i: 5}) RETURN a.x AS k, "
     "CASE a.x WHEN 1 THEN null WHEN -1 THEN (b) ELSE a END AS n", [(-1, "B"), (1, None)]),
    ("MATCH (a)-[r]->(c) RETURN c.i AS k, CASE WHEN c.i > 0 THEN r END AS n", [(7, "Y")]),
    ("MATCH (a)-[r]->(c) RETURN c.i AS k, CASE WHEN c.i < 0 THEN c ELSE startNode(r) END AS n",
     [(7, "A")]),
    ("MATCH (a:A), (b:B {i: 5}) RETURN a.x AS k, count(*) AS c, "
     "CASE WHEN a.x > 0 THEN a ELSE b END AS n", [(-1, "B"), (1, "A")]),
    # Passed on by WITH, it is still that entity.
    ("MATCH (a:A), (b:B {i: 5}) WITH a.x AS k, CASE WHEN a.x > 0 THEN a ELSE b END AS n "
     "RETURN k, n", [(-1, "B"), (1, "A")]),
    ("MATCH (a)-[r]->(c) WITH c.i AS k, CASE WHEN c.i > 0 THEN r END AS n RETURN k, n",
     [(7, "Y")]),
]


@pytest.mark.parametrize("query, expected", ENTITY_CASES, ids=[c[0] for c in ENTITY_CASES])
def test_a_case_of_entities_gives_the_entity(mixed, query, expected):
    nodes = mixed.execute("MATCH (m) RETURN m").column("m").to_pylist()
    plain = {m["node_uuid"]: m for m in nodes}
    for r in mixed.execute("MATCH ()-[r]->() RETURN r").column("r").to_pylist():
        plain[r["edge_uuid"]] = r

    def what(value):
        if value is None:
            return None
        assert isinstance(value, dict), value
        assert value == plain[value.get("node_uuid") or value.get("edge_uuid")]
        return value["labels"][0] if "labels" in value else value["rel_type"]

    rows = mixed.execute(query).to_pylist()
    assert sorted((row["k"], what(row["n"])) for row in rows) == expected


# What a node or relationship variable allows, a CASE of them passed on by WITH allows too.
# (query, rows as tuples in column order, in any order)
CASE_AFTER_WITH = [
    ("MATCH (a:A), (b:B {i: 5}) WITH a.x AS k, CASE WHEN a.x > 0 THEN a ELSE b END AS n "
     "RETURN k, n.x, n.i, labels(n), n.node_uuid IS NOT NULL",
     [(-1, None, 5, ["B"], True), (1, 1, None, ["A"], True)]),
    ("MATCH (a:A) WITH a.x AS k, CASE WHEN a.x > 0 THEN a END AS n RETURN k, n.x, labels(n)",
     [(-1, None, None), (1, 1, ["A"])]),
    ("MATCH (a:A), (b:B) WITH CASE WHEN a.x > 0 THEN a ELSE b END AS n WHERE n.i > 5 RETURN n.i",
     [(6,)]),
    ("MATCH (a:A), (c:C) WITH CASE WHEN a.x > 0 THEN a ELSE c END AS n "
     "MATCH (n)-[:Y]->(m) RETURN m.i", [(7,)]),
    ("MATCH (a)-[r]->(c) WITH c.i AS k, CASE WHEN c.i > 0 THEN r END AS n "
     "RETURN k, type(n), n.edge_uuid IS NOT NULL", [(7, "Y", True)]),
    ("MATCH (a)-[r]->(c) WITH CASE WHEN c.i < 0 THEN r END AS n RETURN type(n), n IS NULL",
     [(None, True)]),
]


@pytest.mark.parametrize("query, rows", CASE_AFTER_WITH, ids=[c[0] for c in CASE_AFTER_WITH])
def test_a_case_of_entities_after_with_reads_as_the_entity(mixed, query, rows):
    table = mixed.execute(query)
    names = table.schema.names
    got = [tuple(row[n] for n in names) for row in table.to_pylist()]
    assert sorted(got, key=repr) == sorted(rows, key=repr)


# (write, a read of what it left, its rows in any order)
CASE_WRITES_AFTER_WITH = [
    ("MATCH (a:A), (b:B {i: 5}) WITH CASE WHEN a.x > 0 THEN a ELSE b END AS n DETACH DELETE n",
     "MATCH (m) RETURN labels(m)[0], coalesce(m.x, m.i)", [("A", -1), ("B", 6), ("C", 7)]),
    ("MATCH (a:A) WITH CASE WHEN a.x > 0 THEN a END AS n SET n.z = 9",
     "MATCH (m:A) RETURN m.x, m.z", [(-1, None), (1, 9)]),
    ("MATCH (a)-[r]->(c) WITH CASE WHEN c.i > 0 THEN r END AS n DELETE n",
     "MATCH ()-[r]->() RETURN count(r)", [(0,)]),
    ("MATCH (a)-[r]->(c) WITH CASE WHEN c.i > 0 THEN r END AS n SET n.w = 3",
     "MATCH ()-[r]->() RETURN type(r), r.w", [("Y", 3)]),
]


@pytest.mark.parametrize("write, read, rows", CASE_WRITES_AFTER_WITH,
                         ids=[c[0] for c in CASE_WRITES_AFTER_WITH])
def test_a_case_of_entities_after_with_is_written_as_the_entity(mixed, write, read, rows):
    mixed.execute(write)
    table = mixed.execute(read)
    names = table.schema.names
    got = [tuple(row[n] for n in names) for row in table.to_pylist()]
    assert sorted(got, key=repr) == sorted(rows, key=repr)


PATH_PROPERTY = "property access is not valid on a path value"

# A coalesce or CASE gives what it chose among: of nodes (null arguments aside) a node, whose
# properties are read, also beside one an OPTIONAL MATCH may leave null; of paths a path, which
# has none, however it reaches the property access.
# (query run with $m null, the column's values in any order or the message of its PlanError)
COALESCE_CHOICES = [
    ("MATCH (b:B) WITH coalesce($m, b) AS w RETURN w.i AS v", [5, 6]),
    ("MATCH (b:B) WITH b AS w RETURN w.i AS v", [5, 6]),
    ("MATCH (b:B) RETURN coalesce($m, b).i AS v", [5, 6]),
    ("MATCH (b:B) WITH coalesce(b, $m) AS w WHERE w.i > 5 RETURN labels(w)[0] + w.i AS v",
     ["B6"]),
    ("MATCH (a)-[r]->(c) WITH coalesce($m, r) AS w RETURN type(w) AS v", ["Y"]),
    ("MATCH (b:B) OPTIONAL MATCH (a:A {x: 9}) WITH coalesce(a, b) AS w "
     "RETURN labels(w)[0] + w.i AS v", ["B5", "B6"]),
    ("MATCH (b:B {i: 5}) OPTIONAL MATCH (a:A {x: 1}) "
     "RETURN (CASE WHEN b.i > 5 THEN b ELSE a END).x AS v", [1]),
    ("MATCH p=(a)-[*1..2]->(b) WITH p, coalesce($m, p) AS w RETURN w.w AS v", PATH_PROPERTY),
    ("MATCH p=(a)-[*1..2]->(b) RETURN coalesce($m, p).w AS v", PATH_PROPERTY),
    ("MATCH p=(a)-[*1..2]->(b) RETURN p.w AS v", PATH_PROPERTY),
    # A map that only holds a path's keys is still a map.
    ("WITH {nodes: 1, relationships: 2} AS m RETURN m.nodes AS v", [1]),
    # Of values of several kinds, the one chosen, as CASE gives it; a node is no such value.
    ("RETURN coalesce($m, 1, 'a') AS v", [1]),
    ("UNWIND [null, 2, 'x'] AS y RETURN coalesce(y, [1]) AS v", [[1], 2, "x"]),
    ("MATCH (b:B) RETURN coalesce('x', b) AS v",
     "unsupported expression: coalesce arguments have incompatible types String and Node"),
    ("MATCH (b:B) RETURN CASE b.i WHEN 5 THEN 1 ELSE {k: b} END AS v",
     "unsupported expression: CASE branches have incompatible types Integer and Map"),
]


@pytest.mark.parametrize("query, expected", COALESCE_CHOICES,
                         ids=[c[0] for c in COALESCE_CHOICES])
def test_a_coalesce_or_case_reads_as_what_it_chose(mixed, query, expected):
    import knotwright

    if isinstance(expected, str):
        with pytest.raises(knotwright.PlanError) as raised:
            mixed.execute(query, {"m": None})
        assert raised.value.code == "KW_PLAN"
        assert str(raised.value) == expected
    else:
        got = mixed.execute(query, {"m": None}).column("v").to_pylist()
        assert sorted(got, key=repr) == sorted(expected, key=repr)


# A node tested for membership in the nodes of a path answers as comparing it with each of them,
# nulls included: a path an OPTIONAL MATCH did not find, a node it did not find.
PATH_HEADS = [
    "MATCH p = (a)-[*1..2]->(c)",
    "MATCH p = (a)-->(x)-->(c)",
    "MATCH p = (a)-[:LIKES]->(c)",
    "MATCH p = (a {i: 1})-[*0..1]->(c)",
    "OPTIONAL MATCH p = (a:Z)-->(c)",
]


@pytest.mark.parametrize("head", PATH_HEADS)
def test_membership_in_the_nodes_of_a_path_compares_identities(chain, head):
    def rows(query):
        return chain.execute(query).to_pylist()

    order = "ORDER BY a, c, b, m"
    tail = f"RETURN a.i AS a, c.i AS c, b.i AS b, true AS m {order}"
    assert rows(f"{head} OPTIONAL MATCH (b) WHERE b IN nodes(p) {tail}") == \
        rows(f"{head} OPTIONAL MATCH (b) WHERE any(x IN nodes(p) WHERE x = b) {tail}")
    for match in ("MATCH (b)", "OPTIONAL MATCH (b:Z)"):
        flags = f"{head} {match} RETURN a.i AS a, c.i AS c, b.i AS b, b IN nodes(p) AS m {order}"
        assert rows(flags) == rows(flags.replace("b IN nodes(p)", "any(x IN nodes(p) WHERE x = b)"))
