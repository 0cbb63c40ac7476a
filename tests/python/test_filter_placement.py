"""WHERE over patterns: filters moved below expansions and joins, and pattern predicates written
as exists(...), keep Cypher's answers."""

import pytest

import knotwright


@pytest.fixture(scope="module")
def kw():
    kw = knotwright.KnotWright()
    kw.execute(
        "CREATE (a:P {name: 'a', age: 30}), (b:P {name: 'b', age: 20}), (c:P {name: 'c'}), "
        "(d:P {name: 'd', age: 40}), "
        "(a)-[:K {w: 1}]->(b), (a)-[:K {w: 2}]->(c), (b)-[:K {w: 3}]->(c), (d)-[:K {w: 4}]->(a)")
    return kw


CASES = [
    ("source property across one hop",
     "MATCH (x:P)-[:K]->(y:P) WHERE x.age > 25 RETURN x.name AS x, y.name AS y",
     [("a", "b"), ("a", "c"), ("d", "a")]),
    ("a null property never passes",
     "MATCH (x:P)-[:K]->(y:P) WHERE y.age < 35 RETURN x.name AS x, y.name AS y",
     [("a", "b"), ("d", "a")]),
    ("conditions on both ends and the relationship",
     "MATCH (x:P)-[r:K]->(y:P) WHERE x.age >= 20 AND y.name <> 'c' AND r.w < 4 "
     "RETURN x.name AS x, y.name AS y",
     [("a", "b")]),
    ("two hops, condition on the first node",
     "MATCH (x:P)-[:K]->(y:P)-[:K]->(z:P) WHERE x.name = 'd' RETURN x.name AS x, z.name AS y",
     [("d", "b"), ("d", "c")]),
    ("variable length, condition on the source",
     "MATCH (x:P)-[:K*1..2]->(y:P) WHERE x.name = 'd' RETURN x.name AS x, y.name AS y",
     [("d", "a"), ("d", "b"), ("d", "c")]),
    ("variable length from zero hops, condition on the end",
     "MATCH (x:P)-[:K*0..1]->(y:P) WHERE x.age > 35 AND y.age > 25 "
     "RETURN x.name AS x, y.name AS y",
     [("d", "a"), ("d", "d")]),
    ("stacked WITH filters",
     "MATCH (x:P) WHERE x.age IS NOT NULL WITH x WHERE x.age > 25 "
     "MATCH (x)-[:K]->(y) RETURN x.name AS x, y.name AS y",
     [("a", "b"), ("a", "c"), ("d", "a")]),
    ("an OR across both ends stays whole",
     "MATCH (x:P)-[:K]->(y:P) WHERE x.name = 'b' OR y.name = 'b' RETURN x.name AS x, y.name AS y",
     [("a", "b"), ("b", "c")]),
    ("OPTIONAL MATCH keeps its own condition",
     "MATCH (x:P) OPTIONAL MATCH (x)-[:K]->(y:P) WHERE y.age > 25 "
     "RETURN x.name AS x, y.name AS y",
     [("a", None), ("b", None), ("c", None), ("d", "a")]),
    ("a condition on the source after OPTIONAL MATCH filters rows",
     "MATCH (x:P) OPTIONAL MATCH (x)-[:K]->(y:P) WITH x, y WHERE x.age > 25 "
     "RETURN x.name AS x, y.name AS y",
     [("a", "b"), ("a", "c"), ("d", "a")]),
]


@pytest.mark.parametrize("label,query,want", CASES, ids=[c[0] for c in CASES])
def test_filtered_patterns(kw, label, query, want):
    rows = kw.execute(query).to_pylist()
    assert sorted((r["x"], r["y"]) for r in rows) == sorted(want, key=lambda t: (t[0], t[1] or ""))


EXISTS_CASES = [
    ("MATCH (x:P) WHERE exists((x)-->()) RETURN x.name AS x", ["a", "b", "d"]),
    ("MATCH (x:P) WHERE NOT exists((x)-[:K]->()) RETURN x.name AS x", ["c"]),
    ("MATCH (x:P) WHERE x.age > 25 AND EXISTS((x)<-[:K]-()) RETURN x.name AS x", ["a"]),
]


@pytest.mark.parametrize("query,want", EXISTS_CASES)
def test_exists_of_a_pattern_is_the_pattern_predicate(kw, query, want):
    assert sorted(r["x"] for r in kw.execute(query).to_pylist()) == want


# An EXISTS in the WHERE of a plain WITH is a WHERE predicate there too: it answers as the same
# EXISTS does in the WHERE of the MATCH before it, whatever the WITH projects or keeps.
WITH_EXISTS = [
    ("MATCH (x:P) WHERE EXISTS { (x)-[:K]->(:P {name: 'c'}) } RETURN x.name AS x",
     "MATCH (x:P) WITH x WHERE EXISTS { (x)-[:K]->(:P {name: 'c'}) } RETURN x.name AS x",
     ["a", "b"]),
    ("MATCH (x:P) WHERE x.age > 25 AND EXISTS { (x)-->() } RETURN x.name AS x",
     "MATCH (x:P) WITH x WHERE x.age > 25 AND EXISTS { (x)-->() } RETURN x.name AS x",
     ["a", "d"]),
    ("MATCH (x:P) WHERE EXISTS { (x)<-[k:K]-() WHERE k.w > 1 } RETURN x.name AS x",
     "MATCH (x:P) WITH x AS z WHERE EXISTS { (z)<-[k:K]-() WHERE k.w > 1 } RETURN z.name AS x",
     ["a", "c"]),
    ("MATCH (x:P) WHERE EXISTS { MATCH (x)-->(y) WHERE y.age > 25 RETURN y } RETURN x.name AS x",
     "MATCH (x:P) WITH x, x.name AS n WHERE EXISTS { MATCH (x)-->(y) WHERE y.age > 25 RETURN y } "
     "RETURN n AS x",
     ["d"]),
    ("MATCH (x:P)-->() WHERE EXISTS { (x)-->(:P {name: 'b'}) } RETURN DISTINCT x.name AS x",
     "MATCH (x:P)-->() WITH DISTINCT x WHERE EXISTS { (x)-->(:P {name: 'b'}) } "
     "RETURN x.name AS x",
     ["a"]),
]


@pytest.mark.parametrize("in_match,in_with,want", WITH_EXISTS)
def test_exists_after_with_answers_as_in_match(kw, in_match, in_with, want):
    for query in (in_match, in_with):
        assert sorted(r["x"] for r in kw.execute(query).to_pylist()) == want, query
