"""Path counts answered from the adjacency against an enumeration of the same trails."""

import pytest

import knotwright

# Node ids 1..4: 1-3 are N, 4 is M. Parallel relationships, self-loops and a second type.
NODES = {1: "N", 2: "N", 3: "N", 4: "M"}
EDGES = [("E", 1, 2), ("E", 1, 2), ("E", 2, 2), ("E", 2, 3), ("E", 3, 1), ("E", 3, 4),
         ("E", 4, 4), ("F", 1, 3), ("F", 2, 1)]


def trails(types, direction, lo, hi, sources, dst_label=None):
    """Paths of lo..hi relationships of `types`, none twice, from each source in turn."""
    steps = {}
    for k, (t, s, d) in enumerate(EDGES):
        if t not in types:
            continue
        if direction in ("out", "both"):
            steps.setdefault(s, []).append((k, d))
        if direction == "in" or (direction == "both" and s != d):
            steps.setdefault(d, []).append((k, s))
    found = 0

    def walk(node, used, hops):
        nonlocal found
        if hops >= lo and (dst_label is None or NODES[node] == dst_label):
            found += 1
        if hi is not None and hops == hi:
            return
        for k, nxt in steps.get(node, []):
            if k not in used:
                walk(nxt, used | {k}, hops + 1)

    for s in sources:
        walk(s, frozenset(), 0)
    return found


@pytest.fixture(scope="module")
def kw():
    engine = knotwright.KnotWright()
    for i, label in NODES.items():
        engine.execute(f"CREATE (:{label} {{id: {i}}})")
    for t, s, d in EDGES:
        engine.execute(f"MATCH (a {{id: {s}}}), (b {{id: {d}}}) CREATE (a)-[:{t}]->(b)")
    yield engine
    engine.close()


N = [1, 2, 3]
# (pattern between RETURN and MATCH, the same trails enumerated)
CASES = [
    ("(a:N)-[:E*1..3]->(b)", trails({"E"}, "out", 1, 3, N)),
    ("(a:N)<-[:E*1..3]-(b)", trails({"E"}, "in", 1, 3, N)),
    ("(a:N)-[:E*1..3]-(b)", trails({"E"}, "both", 1, 3, N)),
    ("(a:N)-[:E*0..2]->(b)", trails({"E"}, "out", 0, 2, N)),
    ("(a:N)-[:E*2..2]-(b)", trails({"E"}, "both", 2, 2, N)),
    ("(a:N)-[:E*]->(b)", trails({"E"}, "out", 1, None, N)),
    ("(a:N)-[:E*]-(b)", trails({"E"}, "both", 1, None, N)),
    ("(a)-[:E*1..4]->(b:M)", trails({"E"}, "out", 1, 4, [1, 2, 3, 4], "M")),
    ("(a:N)-[:E*0..3]-(b:N)", trails({"E"}, "both", 0, 3, N, "N")),
    ("(a:N)-[:E|F*1..3]->(b)", trails({"E", "F"}, "out", 1, 3, N)),
    ("(a:N)-[*1..2]-(b)", trails({"E", "F"}, "both", 1, 2, N)),
    ("(a:N)-[:E]->()-[:E]->()-[:E]->(b)", trails({"E"}, "out", 3, 3, N)),
    ("(a:N)-[:E]-()-[:E]-(b)", trails({"E"}, "both", 2, 2, N)),
]


@pytest.mark.parametrize("pattern,want", CASES, ids=[c[0] for c in CASES])
def test_counts_equal_the_enumerated_trails(kw, pattern, want):
    counted = kw.execute(f"MATCH {pattern} RETURN count(*) AS n").to_pylist()
    listed = kw.execute(f"MATCH {pattern} RETURN a, b").num_rows
    assert counted == [{"n": want}]
    assert listed == want


def test_a_repeated_start_counts_each_time(kw):
    query = "UNWIND [1, 1, 3] AS i MATCH (a:N {id: i})-[:E*1..2]->(b) RETURN count(*) AS n"
    assert kw.execute(query).to_pylist() == [{"n": trails({"E"}, "out", 1, 2, [1, 1, 3])}]


def test_explain_shows_the_count_over_the_adjacency(kw):
    plan = kw.explain("MATCH (a:N)-[:E*1..3]->(b:M) RETURN count(*) AS n")
    plan = plan[plan.index("PhysicalPlan"):]
    assert "VarLenCountExec: rel=E, dir=->, hops=1..3" in plan
    assert "VarLenExpandExec" not in plan
    # A count that reads a path's relationships or a filter on them enumerates the paths.
    plan = kw.explain("MATCH (a:N)-[r:E*1..3]->(b) WHERE size(r) > 1 RETURN count(*) AS n")
    assert "VarLenCountExec" not in plan[plan.index("PhysicalPlan"):]
