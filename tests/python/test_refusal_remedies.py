"""Statements the engine refuses say what to write instead, and one fault reads one way
wherever the engine meets it."""

import pytest

import knotwright

SHORTEST = ("; shortestPath and allShortestPaths are not supported: find shortest paths with "
            "the paths verb, e.g. paths(source, target, by=\"bfs\", directed=False) for "
            "(a)-[*]-(b), or by=\"bfs\" alone for (a)-[*]->(b)")
CLAUSE = "expected a Cypher clause (MATCH, RETURN, WITH, \u2026)"
CARRY = ("variable `p` used before it was introduced; `p` is not carried past the WITH or RETURN "
         "before this point: list it there (WITH p, \u2026) or project the value needed under an "
         "alias (p.x AS x) and use the alias")

# (statement, class, message)
REFUSED_FORMS = [
    ("MATCH p = shortestPath((a)-[*]-(b)) RETURN p", knotwright.ParseError,
     "expected LParen, found ShortestPath" + SHORTEST),
    ("MATCH (a), (b) RETURN allShortestPaths((a)-[*]-(b))", knotwright.PlanError,
     "pattern predicates are invalid outside WHERE" + SHORTEST),
    ("MATCH (m) RETURN id(m)", knotwright.PlanError,
     "unknown built-in function: id; a node's identity is its node_uuid (n.node_uuid), a "
     "relationship's its edge_uuid (r.edge_uuid)"),
    ("MATCH (m) RETURN elementId(m)", knotwright.PlanError,
     "unknown built-in function: elementId; a node's identity is its node_uuid (n.node_uuid), a "
     "relationship's its edge_uuid (r.edge_uuid)"),
    ("FOREACH (x IN [1] | CREATE (:F))", knotwright.ParseError,
     CLAUSE + "; FOREACH is not supported: UNWIND the list and write once a row, e.g. "
              "UNWIND $names AS name CREATE (:Person {name: name})"),
    ("MATCH (n) WHERE exists(n.name) RETURN n", knotwright.PlanError,
     "unknown built-in function: exists; a property's presence is tested with IS NOT NULL "
     "(n.name IS NOT NULL), a pattern's with EXISTS { (n)-->() }"),
    ("EXPLAIN MATCH (n) RETURN n", knotwright.ParseError,
     CLAUSE + "; EXPLAIN and PROFILE are not clauses: call explain(query) for the plan of a "
              "statement"),
    ("MATCH (p:A) RETURN p.i, count(*) ORDER BY p.j", knotwright.PlanError, CARRY),
    ("MATCH (p:A) WITH p.i AS n RETURN p.j", knotwright.PlanError, CARRY),
    ("CREATE (n:P $props)", knotwright.ParseError,
     "expected RParen, found Param(\"props\"); a pattern takes its properties as a map literal, "
     "not a parameter: write CREATE (n:P) SET n = $props"),
    ("LOAD CSV FROM 'file:///x.csv' AS row CREATE (:P {name: row[0]})", knotwright.ParseError,
     CLAUSE + "; LOAD CSV is not supported: read the file with pyarrow (pyarrow.csv.read_csv) "
              "and load the table with add_nodes, or pass its rows as a parameter to "
              "UNWIND $rows AS row \u2026"),
    ("CREATE INDEX FOR (n:P) ON (n.name)", knotwright.ParseError,
     "expected LParen, found Ident(\"INDEX\"); CREATE INDEX is not supported: a look-up by a "
     "property's value uses the property table's own index, with nothing to create, and the "
     "full-text index find() reads is built with index(label, rebuild=False)"),
    ("CALL db.labels()", knotwright.PlanError,
     "ProcedureNotFound: `db.labels` is not registered; read labels with labels(n): "
     "MATCH (n) UNWIND labels(n) AS label RETURN DISTINCT label"),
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
    if cls is knotwright.PlanError:
        # A PlanError points at what was refused, in its span (start, length) and in a note
        # under the query.
        start, length = info.value.span
        assert length > 0 and start + length <= len(query), info.value.span
        assert any(note.startswith("line 1, column ") for note in info.value.__notes__)


ONE_STATEMENT = "One statement per call: run each statement with its own execute()"
EXPLAIN_READ = "EXPLAIN shows the plan of a read"
MAP_PROJECTION = "Map projections (n {.name, .age}) are not supported"
LATE_WHERE = "WHERE stands after MATCH, OPTIONAL MATCH or WITH"

# (method, statement, a note the refusal carries, or None for none beyond its position)
NOTED_REFUSALS = [
    ("execute", "MATCH (n:A) RETURN n {.i}", MAP_PROJECTION),
    ("execute", "MATCH (n:A) WITH n {.*} AS m RETURN m", MAP_PROJECTION),
    ("execute", "MATCH (n:A) RETURN `n` {.i, .j}", MAP_PROJECTION),
    # A brace after an alias is no projection of a variable.
    ("execute", "MATCH (n:A) RETURN n.i AS i {", None),
    ("execute", "MATCH (n:A) RETURN n.i AS i WHERE i > 1", LATE_WHERE),
    ("execute", "UNWIND [1, 2] AS x where x > 1 RETURN x", LATE_WHERE),
    ("execute", "MATCH (n:A) CREATE (:A {i: n.i})\nWHERE n.i > 1", LATE_WHERE),
    ("execute", "RETURN 1; RETURN 2", ONE_STATEMENT),
    ("execute", "CREATE (:A {i: 3});\nCREATE (:A {i: 4})", ONE_STATEMENT),
    ("explain", "CREATE (n:A)", EXPLAIN_READ),
    ("explain", "MATCH (n:A) SET n.i = 1", EXPLAIN_READ),
    ("explain", "MATCH (n:A) DETACH DELETE n", EXPLAIN_READ),
    ("explain", "MATCH (n:A) REMOVE n.i", EXPLAIN_READ),
    ("explain", "MERGE (n:A {i: 1})", EXPLAIN_READ),
]


@pytest.mark.parametrize("method,query,note", NOTED_REFUSALS, ids=[f[1] for f in NOTED_REFUSALS])
def test_a_refused_statement_notes_the_way_that_works(kw, method, query, note):
    with pytest.raises(knotwright.KnotWrightError) as info:
        getattr(kw, method)(query)
    notes = getattr(info.value, "__notes__", [])
    if note is None:
        assert [n for n in notes if not n.startswith("line ")] == [], notes
    else:
        assert any(n.startswith(note) for n in notes), info.value
    assert kw.execute("MATCH (n:A) RETURN count(n) AS c").column("c")[0].as_py() == 2


# (statement, parameters given, the text `$x` spans, a note naming the mistyped key or None)
MISPLACED_PARAMETERS = [
    ("MATCH (n:A) WHERE n.i >= $min RETURN n.i", {"mni": 1}, "$min", "mni", "min"),
    ("RETURN $limit + 1", {"limt": 1}, "$limit", "limt", "limit"),
    ("RETURN 'costs $x', $x", {"y": 1}, "$x", None, "x"),
    ("RETURN $x", {"completely_other": 1}, "$x", None, "x"),
    ("RETURN $x", {"$x": 1}, "$x", "$x", "x"),
    ("MATCH (n:A) WHERE n.i >= $min RETURN n.i", {"$min": 1}, "$min", "$min", "min"),
]


@pytest.mark.parametrize("query,params,spanned,typo,name", MISPLACED_PARAMETERS,
                         ids=[m[0] for m in MISPLACED_PARAMETERS])
def test_a_missing_parameter_points_at_its_name_and_a_near_key(kw, query, params, spanned, typo,
                                                                name):
    with pytest.raises(knotwright.PlanError) as info:
        kw.execute(query, params)
    start, length = info.value.span
    assert query[start:start + length] == spanned
    assert query.find(spanned, query.rfind("'") + 1 if "'" in query else 0) == start
    notes = info.value.__notes__
    named = [n for n in notes if "was given" in n]
    if typo is None:
        assert named == []
    elif typo == "$" + name:
        assert named == [f"a parameter named `{typo}` was given: a parameter's key is its name "
                         f"without the `$` ({{\"{name}\": ...}})"]
    else:
        assert named == [f"a parameter named `{typo}` was given: did you mean `{name}`?"]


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


def test_a_spent_algorithm_budget_names_the_algorithm_the_graph_and_the_limits():
    kw = knotwright.KnotWright()
    kw.execute("UNWIND range(1, 10001) AS i CREATE (:N {i: i})")
    with pytest.raises(knotwright.ExecutionError) as info:
        kw.rank("N", by="triangles")
    assert info.value.code == "KW_EXECUTION"
    assert str(info.value) == (
        "triangles spent its whole budget of 10000 iteration units on a graph of 10001 nodes and "
        "0 adjacency entries (the README's Limits give the graph sizes each algorithm reaches): "
        "algorithm iteration limit exceeded: observed 10001, limit 10000")
