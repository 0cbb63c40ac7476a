"""Counts grouped by start-node columns over chains of expansions, answered from the adjacency,
against the same counts over the expanded rows (a count of a property every node holds is
counted over the rows), in the same group order."""

import random

import pytest

import knotwright


@pytest.fixture(scope="module")
def kw():
    rng = random.Random(58)
    engine = knotwright.KnotWright()
    for i in range(24):
        label = "P" if i % 3 else "Q"
        k = "null" if i % 7 == 0 else str(rng.randrange(3))
        engine.execute(f"CREATE (:{label} {{id: {i}, k: {k}, g: {i % 2}}})")
    edges = [(rng.randrange(24), rng.randrange(24), rng.choice("EEEF")) for _ in range(60)]
    # Self-loops, parallel relationships and a two-cycle, where trails and walks part.
    edges += [(2, 2, "E"), (5, 5, "E"), (3, 4, "E"), (3, 4, "E"), (4, 3, "E")]
    for s, d, t in edges:
        engine.execute(f"MATCH (a {{id: {s}}}), (b {{id: {d}}}) CREATE (a)-[:{t}]->(b)")
    yield engine
    engine.close()


# (MATCH part, the variable at its far end, the group columns)
CASES = [
    ("MATCH (a)-[:E]->(z)", "a.k"),
    ("MATCH (a:P)-[:E]-(z:Q)", "a.k, a.g"),
    ("MATCH (a)-[:E]->()-[:E]->(z)", "a.k"),
    ("MATCH (a)-[:E]-()-[:E]-(z)", "a.k"),
    ("MATCH (a)<-[:E]-()<-[:E]-(z)", "a.id"),
    ("MATCH (a)-[:E]->()<-[:E]-(z)", "a.k"),
    ("MATCH (a:P)-[:E]->(:Q)-[:E]->(z:P)", "a.g"),
    ("MATCH (a)-[]->()-[]->(z)", "a.k"),
    ("MATCH (a)-[:E]->()-[:E]->()-[:E]->(z)", "a.k"),
    ("MATCH (a)-[:E]-()-[:E]-()-[:E]-(z)", "a.k, a.g"),
    ("MATCH (a)-[:E]-(:Q)-[:E]-()-[:E]-(z:P)", "a.id"),
    ("MATCH (a)-[:E]->(c) MATCH (c)-[:E]->(d) MATCH (d)-[:E]->(z)", "a.k"),
    ("MATCH (a)-[:E]->()-[:E]->(z) WHERE a.id IN [1, 3, 4, 9, 22]", "a.k"),
    ("UNWIND [3, 3, 4, 0] AS i MATCH (a {id: i})-[:E]->()-[:E]->(z)", "a.k"),
    ("UNWIND [3, 3, 4, 0] AS i MATCH (a {id: i})-[:E]-()-[:E]-()-[:E]-(z)", "i"),
]


@pytest.mark.parametrize("match,groups", CASES, ids=[c[0] for c in CASES])
def test_grouped_counts_equal_the_rows_grouped(kw, match, groups):
    names = ", ".join(f"{g} AS c{i}" for i, g in enumerate(groups.split(", ")))
    counted = f"{match} RETURN {names}, count(*) AS n"
    over_rows = f"{match} RETURN {names}, count(z.id) AS n"
    want = kw.execute(over_rows).to_pylist()
    assert want, over_rows
    assert kw.execute(counted).to_pylist() == want
    assert kw.execute(f"{match} RETURN {names}, count(z) AS n").to_pylist() == want
    assert "PathGroupCountExec" not in str(kw.explain(over_rows))
    assert "PathGroupCountExec" in str(kw.explain(counted))


def test_groups_by_other_columns_stay_over_the_rows(kw):
    # A key of the far end, or one computed from the start, is not a column the starts carry.
    for query in ("MATCH (a)-[:E]->()-[:E]->(z) RETURN z.k AS k, count(*) AS n",
                  "MATCH (a)-[:E]->()-[:E]->(z) RETURN a.k + 1 AS k, count(*) AS n"):
        assert "PathGroupCountExec" not in str(kw.explain(query)), query
