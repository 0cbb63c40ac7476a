"""What a user reads from a result and from an error: plain values for properties of mixed kinds,
and errors in the system's own words."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import knotwright

HERE = os.path.dirname(os.path.abspath(__file__))

# One property `v` that holds a different kind on each node; `k` orders them.
MIXED = [(1, 7), (2, "seven"), (3, 7.5), (4, True), (5, None)]


def mixed_graph(kw):
    for k, v in MIXED:
        kw.execute("CREATE (:M {k: $k, v: $v})", {"k": k, "v": v})


# (label, query, the rows expected)
MIXED_CASES = [
    ("bare property", "MATCH (a:M) RETURN a.v AS v ORDER BY a.k",
     [{"v": v} for _, v in MIXED]),
    ("in a collected list", "MATCH (a:M) WITH a ORDER BY a.k RETURN collect(a.v) AS v",
     [{"v": [v for _, v in MIXED if v is not None]}]),
    ("in a map", "MATCH (a:M) RETURN {v: a.v} AS m ORDER BY a.k",
     [{"m": {"v": v}} for _, v in MIXED]),
    ("in a list literal", "MATCH (a:M) RETURN [a.v, 1] AS l ORDER BY a.k",
     [{"l": [v, 1]} for _, v in MIXED]),
    ("on the node value", "MATCH (a:M) RETURN a ORDER BY a.k",
     [{"v": v} for _, v in MIXED]),
]


def node_values(rows):
    return [{"v": r["a"]["v"]} for r in rows] if rows and "a" in rows[0] else rows


@pytest.mark.parametrize("label,query,want", MIXED_CASES, ids=[c[0] for c in MIXED_CASES])
def test_mixed_property_values_read_as_plain_values(tmp_path, label, query, want):
    kw = knotwright.KnotWright(str(tmp_path))
    mixed_graph(kw)
    for engine in (kw, knotwright.KnotWright(str(tmp_path))):  # and after a reopen
        rows = engine.execute(query).to_pylist()
        assert node_values(rows) == want, label
        streamed = engine.execute_stream(query).read_all().to_pylist()
        assert node_values(streamed) == want, label
        assert "__het_" not in str(engine.execute(query).schema), label


# (label, query, parameters, the rows expected; maps inside mixed values read as key/value pairs)
VALUE_CASES = [
    ("mixed list literal", "RETURN [1, 'a', 2.5, true, null] AS l", None,
     [{"l": [1, "a", 2.5, True, None]}]),
    ("nested mixed list", "RETURN [1, [2, 'b'], []] AS l", None, [{"l": [1, [2, "b"], []]}]),
    ("mixed list parameter", "RETURN $p AS p", {"p": [1, [2], "x", {"a": 1}]},
     [{"p": [1, [2], "x", {"a": 1}]}]),
    ("unwound mixed parameter", "UNWIND $p AS x RETURN x", {"p": [1, "x", None, [3]]},
     [{"x": 1}, {"x": "x"}, {"x": None}, {"x": [3]}]),
    ("element of a mixed parameter", "RETURN head($p) AS h, last($p) AS t", {"p": [1, "x"]},
     [{"h": 1, "t": "x"}]),
    ("map holding a mixed list", "RETURN {a: [1, 'x']} AS m", None, [{"m": {"a": [1, "x"]}}]),
]


@pytest.mark.parametrize("label,query,params,want", VALUE_CASES, ids=[c[0] for c in VALUE_CASES])
def test_mixed_values_read_as_plain_values(label, query, params, want):
    kw = knotwright.KnotWright()
    assert kw.execute(query, params).to_pylist() == want, label


# (label, query, parameters, exception class, the whole message)
ERROR_CASES = [
    ("text of a mixed list", "RETURN toString([1, 'a']) AS s", None, knotwright.ExecutionError,
     "toString() cannot convert value of type List(Any)"),
    ("text of a plain list", "RETURN toString([1, 2]) AS s", None, knotwright.ExecutionError,
     "toString() cannot convert value of type List(Int64)"),
    # A user's map keyed as the engine lays out a value of mixed kinds is a map all the same.
    ("text of a map keyed like a mixed value",
     "RETURN toString({__het_tag: 1, __het_int: 2}) AS s", None, knotwright.ExecutionError,
     "toString() cannot convert value of type Struct(__het_int: Int64, __het_tag: Int64)"),
    ("integer of such a map passed", "RETURN toInteger($m) AS s",
     {"m": {"__het_tag": 1, "__het_int": 2}}, knotwright.ExecutionError,
     "toInteger() cannot convert value of type Struct(__het_int: Int64, __het_tag: Int64)"),
    ("text of a list of such maps", "RETURN toString([{__het_tag: 1, __het_str: 'x'}]) AS s", None,
     knotwright.ExecutionError,
     "toString() cannot convert value of type List(Struct(__het_str: Utf8, __het_tag: Int64))"),
    ("UNWIND of such a map", "UNWIND {__het_tag: 1, __het_int: 2} AS x RETURN x", None,
     knotwright.ExecutionError,
     'UNWIND expression must evaluate to a list, got Struct("__het_int": Int64, "__het_tag": Int64)'),
    ("number function given text", "RETURN abs('x') AS a", None, knotwright.PlanError,
     "unsupported expression: abs() requires a number, got String"),
    ("text function given a number", "RETURN upper(1) AS a", None, knotwright.PlanError,
     "unsupported expression: upper() requires a string, got Integer"),
    ("keys of a mixed value that is no map", "RETURN keys(last([1, 'x'])) AS k", None,
     knotwright.ExecutionError, "keys() requires a map, node, relationship, or null"),
    ("predicate that is a map", "UNWIND [1] AS x WITH x WHERE {k: x} RETURN x", None,
     knotwright.PlanError, "unsupported expression: a predicate must be a boolean, got Map"),
    ("index into a number", "RETURN last(coalesce([1][0], null)) AS x", None, knotwright.PlanError,
     "unsupported expression: a list index requires a list, got Integer"),
    ("division by zero", "RETURN 1 / 0 AS x", None, knotwright.ExecutionError, "division by zero"),
    # Kinds are named as a query names them, whatever columns hold the values.
    ("CASE of a node and a number",
     "CREATE (n:P {x: 1}) RETURN CASE WHEN n.x = 1 THEN n ELSE 1 END AS v", None,
     knotwright.PlanError,
     "unsupported expression: CASE branches have incompatible types Node and Integer"),
    ("CASE of a number and a relationship",
     "CREATE ()-[r:R]->() RETURN CASE WHEN true THEN 1.5 ELSE r END AS v", None,
     knotwright.PlanError,
     "unsupported expression: CASE branches have incompatible types Float and Relationship"),
    ("CASE of a path and a text", "MATCH p = (n) RETURN CASE WHEN true THEN p ELSE 'x' END AS v",
     None, knotwright.PlanError,
     "unsupported expression: CASE branches have incompatible types Path and String"),
    ("map as a property value", "CREATE (n) SET n.y = {a: 1}", None, knotwright.ExecutionError,
     "invalid argument type: invalid property type for SET value: Map"),
    ("nodes as a property value", "CREATE (n) SET n.y = [n]", None, knotwright.ExecutionError,
     "invalid argument type: invalid property type for SET value: Node"),
    # A write or a pattern that cannot use a variable names it as the statement does.
    ("SET on an unwound number", "UNWIND [1] AS x SET x.a = 1", None, knotwright.PlanError,
     "unsupported expression: SET target `x` has no node_uuid/edge_uuid column in the input — "
     "it must be bound by a preceding MATCH"),
    ("SET of a map on a projected value", "CREATE (a) WITH a.x AS v SET v = {k: 1}", None,
     knotwright.PlanError,
     "unsupported expression: SET target `v` has no node_uuid/edge_uuid column in the input — "
     "it must be bound by a preceding MATCH"),
    ("REMOVE on a projected value", "MATCH (n) WITH n.x AS v REMOVE v.a", None,
     knotwright.PlanError,
     "unsupported expression: REMOVE target `v` has no node_uuid/edge_uuid column in the input "
     "— it must be bound by a preceding MATCH"),
    ("DELETE of a variable-length relationship", "MATCH ()-[r*]->() DELETE r", None,
     knotwright.PlanError,
     "DELETE target `r` has no node_uuid/edge_uuid column in the input — it must be bound by a "
     "preceding MATCH or CREATE"),
    ("CREATE from an unwound number", "UNWIND [1] AS x CREATE (x)-[:R]->(:Q)", None,
     knotwright.ExecutionError, "CREATE references `x`, which is not a node"),
    ("CREATE from a node an OPTIONAL MATCH left null",
     "CREATE (a:A) WITH a OPTIONAL MATCH (a)-[:NOPE]->(z) CREATE (z)-[:S]->(:C)", None,
     knotwright.ExecutionError, "matched node_uuid is null for var `z`"),
    ("CREATE to a node an OPTIONAL MATCH left null",
     "OPTIONAL MATCH (z:NOPE) CREATE (:C)-[:S]->(z)", None,
     knotwright.ExecutionError, "matched node_uuid is null for var `z`"),
    ("pattern node that is a number", "UNWIND [1] AS n MATCH (n)-->(m) RETURN m", None,
     knotwright.PlanError,
     "variable `n` is bound as a value but used here as a node"),
    ("pattern node that is a relationship", "MATCH ()-[r]->() WITH r MATCH (r)-->() RETURN r",
     None, knotwright.PlanError, "variable `r` is bound as a relationship but used here as a node"),
]


@pytest.mark.parametrize("label,query,params,cls,message", ERROR_CASES,
                         ids=[c[0] for c in ERROR_CASES])
def test_errors_read_in_the_systems_words(label, query, params, cls, message):
    kw = knotwright.KnotWright()
    with pytest.raises(cls) as raised:
        kw.execute(query, params)
    assert str(raised.value) == message, label
    assert kw.execute("MATCH (n) RETURN count(*) AS c").to_pylist() == [{"c": 0}], label


# Maps that hold a key named like an entity's own fields are maps; a key they lack is null.
MAP_CASES = [
    ("unwound parameter", "UNWIND $m AS m RETURN m.nodes AS n, m.a AS a, m.zz AS z",
     {"m": [{"a": 1, "nodes": 2}]}, [{"n": 2, "a": 1, "z": None}]),
    ("map literal", "WITH {nodes: 1, labels: 'x'} AS m RETURN m.nodes AS n, m.labels AS l, m.zz AS z",
     None, [{"n": 1, "l": "x", "z": None}]),
    ("optimizer keeps a nested null", "WITH CASE WHEN $n IS NULL THEN 0 ELSE $n END AS w "
     "RETURN {k: w} AS m, w", {"n": None}, [{"m": {"k": 0}, "w": 0}]),
]


@pytest.mark.parametrize("label,query,params,want", MAP_CASES, ids=[c[0] for c in MAP_CASES])
def test_maps_with_entity_keys_read_as_maps(label, query, params, want):
    assert knotwright.KnotWright().execute(query, params).to_pylist() == want, label


OOM_CHILD = textwrap.dedent("""
    import json, os, resource, sys
    import knotwright
    kw = knotwright.KnotWright()
    kw.execute("RETURN 1")
    pages = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (pages + 200 * 2**20, resource.RLIM_INFINITY))
    out = []
    for q in sys.argv[1:]:
        try:
            kw.execute(q)
            out.append(["answered", None])
        except BaseException as e:
            out.append([type(e).__name__, getattr(e, "code", None)])
    out.append(kw.execute("RETURN 1 AS x").to_pylist())
    print(json.dumps(out))
""")


def test_a_statement_out_of_memory_is_a_resource_error():
    queries = ["UNWIND range(1, 100000000) AS x RETURN collect(x) AS c",  # our own allocations
               "RETURN size(range(1, 200000000)) AS s"]  # an Arrow buffer
    done = subprocess.run([sys.executable, "-c", OOM_CHILD, *queries], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    for (cls, code), query in zip(out[:-1], queries):
        assert code == "KW_RESOURCE_LIMIT", (query, cls)
    assert out[-1] == [{"x": 1}]  # the engine goes on


FUZZ_CHILD = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import knotwright, query_grammar as g
    kw = knotwright.KnotWright()
    for statement in g.GRAPH:
        kw.execute(statement)
    grammar = g.Grammar(int(sys.argv[2]))
    print(json.dumps(g.findings(kw, [grammar.query() for _ in range(int(sys.argv[3]))])))
""")


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_generated_queries_never_show_engine_words(seed):
    done = subprocess.run([sys.executable, "-c", FUZZ_CHILD, HERE, str(seed), "700"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    found = json.loads(done.stdout.strip().splitlines()[-1])
    assert found == [], "\n".join(f"{q}\n  -> {m}" for q, m in found[:10])


def test_mixed_values_reach_polars_as_plain_values():
    pl = pytest.importorskip("polars")
    kw = knotwright.KnotWright()
    mixed_graph(kw)
    frame = kw.execute_polars("MATCH (a:M) RETURN a.k AS k, a.v AS v ORDER BY a.k")
    assert frame["k"].dtype == pl.Int64
    assert frame["v"].to_list() == [v for _, v in MIXED]
