"""coalesce over values that hold nodes, relationships or paths (a list, a map, a collected list,
a list element) answers its first non-null argument as written; a list of relationships a WITH
made stays a list wherever it is read, as it is read bare."""

import pytest

import knotwright as kw

GRAPH = "CREATE (:P {name: 'a'})-[:K {w: 1}]->(:P {name: 'b'})"
MATCHED = "MATCH p = (a:P {name: 'a'})-[r:K]->(b) "

# (the statement with coalesce, its twin that names the first non-null argument itself)
SAME_AS_WRITTEN = [
    ("WITH [r] AS x RETURN coalesce(x, []) AS v", "WITH [r] AS x RETURN x AS v"),
    ("WITH [r] AS x RETURN coalesce(null, x) AS v", "WITH [r] AS x RETURN x AS v"),
    ("WITH [r, r] AS x RETURN coalesce(x, x) AS v", "RETURN [r, r] AS v"),
    ("WITH [r] AS x WITH x RETURN coalesce(x, []) AS v", "RETURN [r] AS v"),
    ("WITH r, [r] AS x RETURN coalesce(x, [r]) AS v", "RETURN [r] AS v"),
    ("WITH [r] AS x RETURN [coalesce(x, [])] AS v", "RETURN [[r]] AS v"),
    ("WITH [[r]] AS x RETURN coalesce(x, []) AS v", "RETURN [[r]] AS v"),
    ("WITH collect(r) AS x RETURN coalesce(x, []) AS v", "RETURN [r] AS v"),
    ("WITH {k: [r]} AS m RETURN coalesce(m.k, []) AS v", "RETURN [r] AS v"),
    ("WITH [a, b] AS x RETURN coalesce(x, []) AS v", "RETURN [a, b] AS v"),
    ("WITH [p] AS x RETURN coalesce(x, []) AS v", "RETURN [p] AS v"),
    ("WITH [r] AS x RETURN CASE WHEN true THEN x ELSE [] END AS v", "RETURN [r] AS v"),
    # An entity read from a list beside a bound one: the first non-null, whole.
    ("WITH r, [r] AS x RETURN coalesce(x[0], r) AS v", "RETURN r AS v"),
    ("WITH r, [r] AS x RETURN coalesce(x[3], r) AS v", "RETURN r AS v"),
    ("WITH a, [b] AS x RETURN coalesce(x[0], a) AS v", "RETURN b AS v"),
    ("WITH a, [b] AS x RETURN coalesce(x[1], a).name AS v", "RETURN a.name AS v"),
    ("WITH r, [r] AS x RETURN CASE WHEN r.w = 1 THEN x[0] ELSE r END AS v", "RETURN r AS v"),
    # The list's own functions over it
    ("WITH r, [r] AS x RETURN head(x) AS h, last(x) AS l, tail(x) AS t, reverse(x) AS rv, "
     "size(x) AS s, x[0..1] AS sl, x + x AS pl, r IN x AS i, [y IN x | y] AS c",
     "RETURN r AS h, r AS l, [] AS t, [r] AS rv, 1 AS s, [r] AS sl, [r, r] AS pl, true AS i, "
     "[r] AS c"),
    ("WITH [r] AS x RETURN length(x) AS v", "WITH collect(r) AS x RETURN length(x) AS v"),
]


@pytest.fixture(scope="module")
def db():
    engine = kw.KnotWright()
    engine.execute(GRAPH)
    return engine


@pytest.mark.parametrize("chosen, written", SAME_AS_WRITTEN)
def test_coalesce_answers_the_first_value_as_written(db, chosen, written):
    answer = db.execute(MATCHED + chosen).to_pylist()
    assert answer == db.execute(MATCHED + written).to_pylist()
    assert answer and all(v is not None for v in answer[0].values())


# A list of relationships stands where one relationship must: the engine's own refusal, never
# one naming the columns a relationship would have.
HELD_LIST_REFUSED = [
    ("WITH [r] AS x RETURN type(x) AS v", r"type\(\) cannot be called with \(List<Relationship>\)"),
    ("WITH [r] AS x RETURN labels(x) AS v",
     r"labels\(\) cannot be called with \(List<Relationship>\)"),
    ("WITH [r, r] AS x WHERE x:K RETURN 1 AS v", r"`x:K` requires a node or relationship variable"),
    ("WITH [r, r] AS x MATCH (s)-[x]->(t) RETURN s",
     r"variable `x` is bound as a list of relationships but used here as a relationship"),
    ("WITH [r, r] AS x MATCH (x)-[q]->(t) RETURN t",
     r"variable `x` is bound as a list of relationships but used here as a node"),
    ("WITH [r, r] AS x WITH x MATCH (s)-[x]->(t) RETURN s",
     r"variable `x` is bound as a list of relationships but used here as a relationship"),
    ("WITH [r, r] AS x UNWIND x AS e MATCH (s)-[e]->(t) RETURN s",
     r"variable `e` is bound as a runtime value but used here as a relationship"),
    ("UNWIND [r] AS e MATCH (s)-[e]->(t) RETURN s",
     r"variable `e` is bound as a runtime value but used here as a relationship"),
    ("WITH [r, r] AS x RETURN x.edge_uuid AS v",
     r"structural identity field `edge_uuid` is valid only on a relationship"),
]


@pytest.mark.parametrize("statement, message", HELD_LIST_REFUSED)
def test_a_held_relationship_list_is_no_relationship(db, statement, message):
    with pytest.raises(kw.PlanError, match=message) as info:
        db.execute(MATCHED + statement)
    assert "Schema error" not in str(info.value)


def test_a_pattern_follows_a_held_list_with_hop_bounds(db):
    statement = "WITH [r] AS x MATCH (s)-[x*]->(t) RETURN s.name AS s, t.name AS t"
    answer = db.execute(MATCHED + statement)
    assert answer.to_pylist() == [{"s": "a", "t": "b"}]
