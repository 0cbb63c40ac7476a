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
