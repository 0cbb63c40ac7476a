"""Statements the engine refuses say what to write instead, and one fault reads one way
wherever the engine meets it."""

import pytest

import knotwright

SHORTEST = ("; shortestPath and allShortestPaths are not supported: find shortest paths with "
            "the paths verb, e.g. paths(source, target, by=\"bfs\")")
CLAUSE = "expected a Cypher clause (MATCH, RETURN, WITH, \u2026)"

# (statement, class, message)
REFUSED_FORMS = [
    ("MATCH p = shortestPath((a)-[*]-(b)) RETURN p", knotwright.ParseError,
     "expected LParen, found ShortestPath" + SHORTEST),
    ("MATCH (a), (b) RETURN allShortestPaths((a)-[*]-(b))", knotwright.PlanError,
     "pattern predicates are invalid outside WHERE" + SHORTEST),
    ("MATCH (m) RETURN id(m)", knotwright.PlanError,
     "unknown built-in function: id; a node's identity is its node_uuid (n.node_uuid), a "
     "relationship's its edge_uuid (r.edge_uuid)"),
    ("EXPLAIN MATCH (n) RETURN n", knotwright.ParseError,
     CLAUSE + "; EXPLAIN and PROFILE are not clauses: call explain(query) for the plan of a "
              "statement"),
]


@pytest.fixture(scope="module")
def kw():
    engine = knotwright.KnotWright()
    engine.execute("CREATE (:A {i: 1})-[:R]->(:A {i: 2})")
    return engine


@pytest.mark.parametrize("query,cls,message", REFUSED_FORMS, ids=[f[0] for f in REFUSED_FORMS])
def test_a_refused_form_names_what_to_use_instead(kw, query, cls, message):
    with pytest.raises(cls) as info:
        kw.execute(query)
    assert str(info.value) == message


MISSING = "MissingParameter: no value supplied for `$x`"

# (statement, the parameters given): $x is missing in each, alone or beside others.
MISSING_PARAMETERS = [
    ("RETURN $x", {}),
    ("RETURN $x, $y", {"y": 1}),
    ("MATCH (n:A) WHERE n.i = $x RETURN n.i", {}),
    ("MATCH (n:A) WHERE n.i = $y OR n.i = $x RETURN n.i", {"y": 1}),
    ("UNWIND $x AS v RETURN v", {}),
    ("CREATE (:B {v: $x})", {}),
    ("MATCH (n:A) SET n.v = $x", {"y": 2}),
]


@pytest.mark.parametrize("query,params", MISSING_PARAMETERS, ids=[m[0] for m in MISSING_PARAMETERS])
def test_a_missing_parameter_reads_one_way(kw, query, params):
    before = kw.execute("MATCH (n) RETURN count(n) AS n, collect(n.v) AS v").to_pylist()
    with pytest.raises(knotwright.PlanError) as info:
        kw.execute(query, params)
    assert str(info.value) == MISSING
    assert info.value.code == "KW_PLAN"
    assert kw.execute("MATCH (n) RETURN count(n) AS n, collect(n.v) AS v").to_pylist() == before
