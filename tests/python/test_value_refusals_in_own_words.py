"""A value of the wrong kind given to a graph function, a property access or range() is refused in
the query's own words: the function as the query names it and the kind it was given, at planning
where the kind is known then, else as the row is read; never an internal function name or a
status word of the layers below."""

import pytest

import knotwright as kw

GRAPH = "CREATE (:A {k: 1})-[:R {w: 1}]->(:B {k: 2})"

CASES = [
    # (statement, the refusal's class, its message)
    ("RETURN labels(1) AS v", kw.PlanError,
     "invalid argument type: labels() cannot be called with (Integer)"),
    ("RETURN type('R') AS v", kw.PlanError,
     "invalid argument type: type() cannot be called with (String)"),
    ("RETURN type([1]) AS v", kw.PlanError,
     "invalid argument type: type() cannot be called with (List<Integer>)"),
    ("MATCH p=()-[:R]->() UNWIND nodes(p) AS n RETURN type(n) AS v", kw.PlanError,
     "invalid argument type: type() cannot be called with (Node)"),
    ("MATCH p=()-[:R]->() RETURN [r IN relationships(p) | labels(r)] AS v", kw.PlanError,
     "invalid argument type: labels() cannot be called with (Relationship)"),
    ("MATCH (a)-[r:R]->() UNWIND [a, r] AS x RETURN labels(x) AS v", kw.ExecutionError,
     "invalid argument type: labels() cannot be called with (Relationship)"),
    ("MATCH (a)-[r:R]->() UNWIND [r, a] AS x RETURN type(x) AS v", kw.ExecutionError,
     "invalid argument type: type() cannot be called with (Node)"),
    ("UNWIND [{a: 1}, 1] AS m RETURN m.a AS v", kw.ExecutionError,
     "invalid argument type: property access `a` requires a map or graph element"),
    ("UNWIND [1, 'x'] AS m RETURN m['a'] AS v", kw.ExecutionError,
     "invalid argument type: subscript requires a list, map, node, relationship, or null"),
    ("RETURN size(range(1, 9000000000000)) AS v", kw.ExecutionError,
     "range() gives more values than one list can hold"),
]


@pytest.mark.parametrize("statement, refusal, message", CASES)
def test_a_value_of_the_wrong_kind_is_refused_in_own_words(statement, refusal, message):
    db = kw.KnotWright()
    db.execute(GRAPH)
    with pytest.raises(refusal) as refused:
        db.execute(statement)
    assert str(refused.value) == message


TEMPORAL_KINDS = [
    # (a value written out, the kind a refusal names it by): each temporal kind by its own name,
    # never by the column that carries it
    ("date('2020-01-01')", "Date"),
    ("time('10:00')", "Time"),
    ("localtime('10:00')", "LocalTime"),
    ("datetime('2020-01-01T10:00Z')", "DateTime"),
    ("localdatetime('2020-01-01T10:00')", "LocalDateTime"),
    ("duration('P1D')", "Duration"),
]


@pytest.mark.parametrize("value, kind", TEMPORAL_KINDS, ids=[c[1] for c in TEMPORAL_KINDS])
def test_a_temporal_value_refused_by_a_conversion_is_named_by_its_kind(value, kind):
    db = kw.KnotWright()
    cases = [
        (f"RETURN toInteger({value}) AS v", f"toInteger() cannot convert value of type {kind}"),
        (f"RETURN toString([{value}]) AS v",
         f"toString() cannot convert value of type List({kind})"),
        # The same value read from a column of several kinds.
        (f"UNWIND ['a', {value}] AS x WITH x SKIP 1 RETURN toInteger(x) AS v",
         f"toInteger() cannot convert value of type {kind}"),
    ]
    for statement, message in cases:
        with pytest.raises(kw.ExecutionError) as refused:
            db.execute(statement)
        assert str(refused.value) == message
