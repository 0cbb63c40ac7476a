"""labels(), properties(), keys() and type() of a CASE or coalesce whose results are nodes (or
relationships) answer as for the entity it gives, null where it gives none."""

import pytest

import knotwright as kw

GRAPH = "CREATE (:A {k: 1, name: 'a'})-[:R {w: 1}]->(:B:C {k: 2})-[:S {w: 2, q: 'x'}]->(:D)"

MATCHED = "MATCH (a:A)-[r:R]->(b:B)-[s:S]->(d:D) "

CASES = [
    # (what is returned, the answer)
    ("labels(CASE WHEN a.k = 1 THEN a ELSE b END) AS x, "
     "labels(CASE WHEN a.k = 2 THEN a ELSE b END) AS y", {"x": ["A"], "y": ["B", "C"]}),
    ("properties(CASE a.k WHEN 2 THEN a ELSE b END) AS x, keys(CASE WHEN true THEN a END) AS y",
     {"x": {"k": 2}, "y": ["k", "name"]}),
    ("labels(CASE WHEN false THEN a END) AS x, properties(CASE WHEN false THEN a END) AS y, "
     "keys(CASE WHEN false THEN a END) AS z", {"x": None, "y": None, "z": None}),
    ("labels(coalesce(a, b)) AS x, properties(coalesce(null, d, a)) AS y, keys(coalesce(b)) AS z",
     {"x": ["A"], "y": {}, "z": ["k"]}),
    ("type(CASE WHEN a.k = 2 THEN r ELSE s END) AS x, properties(coalesce(r, s)) AS y, "
     "keys(CASE WHEN a.k = 2 THEN r ELSE s END) AS z", {"x": "S", "y": {"w": 1}, "z": ["w", "q"]}),
    # Inside a predicate and a comprehension too
    ("[n IN [1, 2] WHERE 'C' IN labels(CASE WHEN n = 1 THEN a ELSE b END) | n] AS x",
     {"x": [2]}),
]


@pytest.mark.parametrize("on_disk", [False, True], ids=["memory", "project"])
@pytest.mark.parametrize("returned, expected", CASES)
def test_functions_of_a_chosen_entity(tmp_path, on_disk, returned, expected):
    db = kw.KnotWright(str(tmp_path)) if on_disk else kw.KnotWright()
    db.execute(GRAPH)
    assert db.execute(MATCHED + "RETURN " + returned).to_pylist() == [expected]


def test_a_chosen_optional_node_that_is_missing():
    db = kw.KnotWright()
    db.execute(GRAPH)
    rows = db.execute("MATCH (a:A) OPTIONAL MATCH (z:Z) RETURN labels(coalesce(z, a)) AS x, "
                      "properties(coalesce(z, a)) AS y").to_pylist()
    assert rows == [{"x": ["A"], "y": {"k": 1, "name": "a"}}]


@pytest.mark.parametrize("returned, message", [
    ("labels(CASE WHEN a.k = 1 THEN r ELSE s END)",
     "labels() cannot be called with (Relationship)"),
    ("type(coalesce(a, b))", "type() cannot be called with (Node)"),
])
def test_the_wrong_kind_of_chosen_entity_is_refused(returned, message):
    db = kw.KnotWright()
    db.execute(GRAPH)
    with pytest.raises(kw.PlanError) as refused:
        db.execute(MATCHED + "RETURN " + returned + " AS v")
    assert str(refused.value) == "invalid argument type: " + message
