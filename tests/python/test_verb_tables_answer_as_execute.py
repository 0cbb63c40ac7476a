"""The tables the analyst verbs answer carry the label's properties; a property of mixed kinds
reads there as the same values a query reads, never as the engine's stored layout of such
values."""

import pytest

import knotwright

VERBS = [
    ("rank", lambda kw: kw.rank("P", by="pagerank")),
    ("cluster", lambda kw: kw.cluster("P", by="louvain")),
    ("cluster components", lambda kw: kw.cluster("P", by="components")),
]


@pytest.fixture(scope="module")
def kw():
    engine = knotwright.KnotWright()
    engine.execute("CREATE (a:P {k: 1, v: 1})-[:R]->(b:P {k: 2, v: 'x'}), "
                   "(b)-[:R]->(:P {k: 3, v: [1, 'a']}), (:P {k: 4, v: 2.5})")
    return engine


@pytest.mark.parametrize("verb", [v[1] for v in VERBS], ids=[v[0] for v in VERBS])
def test_a_verb_table_reads_a_property_of_mixed_kinds_as_a_query_does(kw, verb):
    table = verb(kw)
    assert all("__het" not in str(field.type) for field in table.schema)
    got = sorted((row["k"], row["v"]) for row in table.to_pylist())
    expected = [(r["k"], r["v"]) for r in
                kw.execute("MATCH (n:P) RETURN n.k AS k, n.v AS v ORDER BY k").to_pylist()]
    assert got == expected


@pytest.mark.parametrize("verb", [v[1] for v in VERBS], ids=[v[0] for v in VERBS])
def test_a_verb_table_names_the_kinds_of_a_mixed_property_as_a_query_does(kw, verb):
    # Named by kind, as the members of any value of mixed kinds are, never by their place.
    column = verb(kw).schema.field("v").type
    assert column == kw.execute("MATCH (n:P) RETURN n.v AS v").schema.field("v").type
    assert [column.field(i).name for i in range(column.num_fields)] == [
        "int", "float", "string", "bool", "list"]
