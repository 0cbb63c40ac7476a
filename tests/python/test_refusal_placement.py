"""A statement refused while planning points at the place it was refused: the PlanError's span
and the caret line under the query, which keeps the line's tabs and gives a wide character two
columns."""

import pytest

import knotwright

# (statement, the text the span covers)
PLACED = [
    ("MATCH (a)-[r*1..2]->(b) RETURN r.since", "r.since"),
    ("MATCH (p:P) RETURN p.name.first", "p.name.first"),
    ("MATCH (p:P) RETURN exists(p.name)", "exists(p.name)"),
    ("UNWIND [1, 2] AS a MATCH (a)-->(b) RETURN b", "(a)"),
    ("RETURN trim(' a ', 'x')", "trim(' a ', 'x')"),
    ("RETURN min(3, 2)", "min(3, 2)"),
    ("RETURN 1, sqrt('4') + 1", "sqrt('4')"),
    ("RETURN toUpper(1) AS m", "toUpper(1)"),
    ("MATCH (p:P) WHERE sqrt(p.name) > 1 RETURN p", "sqrt(p.name)"),
    ("MATCH (p:P) WITH sqrt(p.name) AS s RETURN s", "sqrt(p.name)"),
    ("MATCH (p:P) RETURN p ORDER BY sqrt(p.name)", "sqrt(p.name)"),
    ("MATCH ()-[r]->() WITH r MATCH (r)-->() RETURN r", "(r)"),
    ("RETURN sum('a')", "'a'"),
    ("MATCH (p:P) RETURN count(p), avg(p.name) AS m", "p.name"),
    ("MATCH (p:P) WITH sum(p.name) AS s RETURN s", "p.name"),
    ("CREATE (n:T) SET n.v = sqrt('a')", "sqrt('a')"),
    ("MATCH (p:P) SET p.v = 1 + sqrt(p.name)", "sqrt(p.name)"),
    ("MATCH (p:P) SET p += {v: sqrt('a')}", "sqrt('a')"),
    ("CREATE (n:T {v: sqrt('a')})", "sqrt('a')"),
    ("MERGE (n:T {v: sqrt('a')})", "sqrt('a')"),
    ("MERGE (n:T) ON CREATE SET n.v = sqrt('a')", "sqrt('a')"),
]


@pytest.fixture(scope="module")
def kw():
    engine = knotwright.KnotWright()
    engine.execute("CREATE (:P {name: 'a'})-[:R {since: 1}]->(:P {name: 'b'})")
    return engine


@pytest.mark.parametrize("query,placed", PLACED, ids=[p[0] for p in PLACED])
def test_a_planning_refusal_points_at_its_place(kw, query, placed):
    with pytest.raises(knotwright.PlanError) as info:
        kw.execute(query)
    start, length = info.value.span
    assert query[start:start + length].rstrip() == placed
    column = query.index(placed)
    assert info.value.__notes__[0] == (f"line 1, column {column + 1}:\n{query}\n"
                                       + " " * column + "^" * len(placed))


WRITES = [
    "CREATE (n:T) SET n.v = sqrt('a')",
    "MATCH (p:P) SET p += {v: sqrt('a')}",
    "CREATE (n:T {v: sqrt('a')})",
    "MERGE (n:T {v: sqrt('a')})",
    "MERGE (n:T) ON CREATE SET n.v = sqrt('a')",
]


@pytest.mark.parametrize("query", WRITES)
def test_a_written_value_is_refused_as_the_same_value_returned(kw, query):
    with pytest.raises(knotwright.PlanError) as returned:
        kw.execute("RETURN sqrt('a')")
    with pytest.raises(knotwright.PlanError) as written:
        kw.execute(query)
    assert written.value.args[0] == returned.value.args[0]
    assert kw.execute("MATCH (n) WHERE n.v IS NOT NULL OR n:T RETURN count(n) AS c").to_pylist() \
        == [{"c": 0}]


# (statement, the caret line under it)
CARETS = [
    ("\tRETURN min(1, 2)", "\t       ^^^^^^^^^"),
    ("\t\tRETURN 1 +", "\t\t          ^"),
    ("RETURN '日本', min(1, 2)", " " * 15 + "^" * 9),
    ("RETURN 'ｘ' + min(1, 2)", " " * 14 + "^" * 9),
    ("RETURN '日本' + x", "                ^"),
    ("RETURN min('日本', 2)", " " * 7 + "^" * 14),
    ("\tRETURN 'é', min(1, 2)", "\t            ^^^^^^^^^"),
]


@pytest.mark.parametrize("query,carets", CARETS, ids=[c[0] for c in CARETS])
def test_the_caret_line_stands_under_the_span(kw, query, carets):
    with pytest.raises((knotwright.PlanError, knotwright.ParseError)) as info:
        kw.execute(query)
    note = info.value.__notes__[0]
    assert note.split("\n")[1:] == [query, carets]
