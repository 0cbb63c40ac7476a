"""A null operand of an arithmetic operator makes the answer null whatever kind stands on the
other side (a temporal value, a duration, a text, a list, a map, a node, a relationship, a
path): written out, carried by a column of nulls, read as a missing property, or given as a
parameter."""

import re

import pytest

import knotwright as kw

GRAPH = "CREATE (:Q {k: 1})-[:R {w: 2}]->(:Q {k: 2})"

KINDS = {
    "date": "date('2020-01-01')",
    "datetime": "datetime('2020-01-01T10:00Z')",
    "localdatetime": "localdatetime('2020-01-01T10:00')",
    "time": "time('10:00Z')",
    "localtime": "localtime('10:00')",
    "duration": "duration('P1D')",
    "text": "'s'",
    "boolean": "true",
    "integers": "[1, 2]",
    "texts": "['a']",
    "empty list": "[]",
    "map": "{a: 1}",
    "node": "n",
    "relationship": "r",
    "path": "p",
    "nodes": "[n]",
}

NULLS = {
    "literal": "null",
    "column": "x",
    "missing property": "n.nope",
    "parameter": "$none",
    "list element": "[null][0]",
}

OPERATORS = ["+", "-", "*", "/"]


@pytest.fixture(scope="module")
def db():
    engine = kw.KnotWright()
    engine.execute(GRAPH)
    return engine


@pytest.mark.parametrize("null", NULLS.values(), ids=NULLS.keys())
@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
def test_a_null_operand_answers_null(db, kind, null):
    items = [f"{a} {op} {b} AS v{i}"
             for i, (op, (a, b)) in enumerate((op, pair) for op in OPERATORS
                                               for pair in ((null, kind), (kind, null)))]
    statement = ("MATCH p = (n:Q {k: 1})-[r:R]->() WITH n, r, p, null AS x RETURN "
                 + ", ".join(items))
    row = db.execute(statement, {"none": None}).to_pylist()
    assert row == [{f"v{i}": None for i in range(len(items))}]


# Beside a null the other operators keep their own answers, and their refusals of a kind they
# never take.
OTHERS = [
    ("RETURN null IN [] AS v", False),
    ("RETURN null IN [date('2020-01-01')] AS v", None),
    ("RETURN null < date('2020-01-01') AS v", None),
    ("RETURN duration('P1D') = null AS v", None),
    ("MATCH (n:Q {k: 1}) RETURN n.nope <> n AS v", None),
    ("RETURN 1 + null AS v", None),
]


@pytest.mark.parametrize("statement, expected", OTHERS)
def test_other_operators_beside_a_null(db, statement, expected):
    assert db.execute(statement).to_pylist() == [{"v": expected}]


@pytest.mark.parametrize("statement, message", [
    ("RETURN null % date('2020-01-01') AS v", "% requires numeric operands"),
    ("RETURN 's' ^ null AS v", "^ requires numeric operands"),
    ("RETURN null IN duration('P1D') AS v", "IN requires a list or null right-hand operand"),
])
def test_a_kind_the_operator_never_takes_is_refused_beside_a_null(db, statement, message):
    with pytest.raises(kw.PlanError, match=re.escape(message)):
        db.execute(statement)
