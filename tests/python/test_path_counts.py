"""Path counts answered from the adjacency against an enumeration of the same trails."""

import pytest

import knotwright

# Node ids 1..4: 1-3 are N, 4 is M. Parallel relationships, self-loops and a second type.
NODES = {1: "N", 2: "N", 3: "N", 4: "M"}
EDGES = [("E", 1, 2), ("E", 1, 2), ("E", 2, 2), ("E", 2, 3), ("E", 3, 1), ("E", 3, 4),
         ("E", 4, 4), ("F", 1, 3), ("F", 2, 1)]


def trails(types, direction, lo, hi, sources, dst_label=None, labels=None, clauses=None):
    """Paths of lo..hi relationships of `types` from each source in turn, none twice within one
    MATCH clause. `clauses`: the hops of each clause in turn (default: one clause). `labels`:
    the label of the node after a given number of hops."""
    steps = {}
    for k, (t, s, d) in enumerate(EDGES):
        if t not in types:
            continue
        if direction in ("out", "both"):
            steps.setdefault(s, []).append((k, d))
        if direction == "in" or (direction == "both" and s != d):
            steps.setdefault(d, []).append((k, s))
    labels = labels or {}
    # The hop counts at which a new clause starts, forgetting the relationships before it.
    starts, at = set(), 0
    for n in clauses or ():
        starts.add(at)
        at += n
    found = 0

    def walk(node, used, hops):
        nonlocal found
        if hops in labels and NODES[node] != labels[hops]:
            return
        if hops >= lo and (dst_label is None or NODES[node] == dst_label):
            found += 1
        if hi is not None and hops == hi:
            return
        if hops in starts:
            used = frozenset()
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
    ("(a)-[:E*1..3]-(b)", trails({"E"}, "both", 1, 3, [1, 2, 3, 4])),
    ("(a)<-[:E*2..3]-(b:N)", trails({"E"}, "in", 2, 3, [1, 2, 3, 4], "N")),
    ("(a:M)-[:E*0..3]-(b:M)", trails({"E"}, "both", 0, 3, [4], "M")),
    ("(a)-[:E*3..3]->(b)", trails({"E"}, "out", 3, 3, [1, 2, 3, 4])),
    # Three fixed hops: trails in one pattern, walks across clauses, labels on the way.
    ("(a)-[:E]-()-[:E]-()-[:E]-(b)", trails({"E"}, "both", 3, 3, [1, 2, 3, 4])),
    ("(a)<-[:E]-()<-[:E]-()<-[:E]-(b)", trails({"E"}, "in", 3, 3, [1, 2, 3, 4])),
    ("(a:N)-[:E]->(:N)-[:E]->()-[:E]->(b:M)",
     trails({"E"}, "out", 3, 3, N, "M", labels={1: "N"})),
    ("(a)-[:E]-()-[:E]-(:M)-[:E]-(b)",
     trails({"E"}, "both", 3, 3, [1, 2, 3, 4], labels={2: "M"})),
    ("(a)-[:E]-(c) MATCH (c)-[:E]-(d) MATCH (d)-[:E]-(b)",
     trails({"E"}, "both", 3, 3, [1, 2, 3, 4], clauses=(1, 1, 1))),
    ("(a)-[:E]->(c) MATCH (c)-[:E]->(d) MATCH (d)-[:E]->(b)",
     trails({"E"}, "out", 3, 3, [1, 2, 3, 4], clauses=(1, 1, 1))),
    ("(a)-[:E]-(c)-[:E]-(d) MATCH (d)-[:E]-(b)",
     trails({"E"}, "both", 3, 3, [1, 2, 3, 4], clauses=(2, 1))),
    ("(a)-[:F]-()-[:F]-()-[:F]-(b)", trails({"F"}, "both", 3, 3, [1, 2, 3, 4])),
    # Steps over different relationship tables: one relationship is never two steps of a trail.
    ("(a)-[:E|F]-()-[]-()-[:F|E]-(b)", trails({"E", "F"}, "both", 3, 3, [1, 2, 3, 4])),
    ("(a)-[]->()-[:E|F]->(b)", trails({"E", "F"}, "out", 2, 2, [1, 2, 3, 4])),
    ("(a)<-[]-()<-[]-()<-[]-(b)", trails({"E", "F"}, "in", 3, 3, [1, 2, 3, 4])),
]


@pytest.mark.parametrize("pattern,want", CASES, ids=[c[0] for c in CASES])
def test_counts_equal_the_enumerated_trails(kw, pattern, want):
    counted = kw.execute(f"MATCH {pattern} RETURN count(*) AS n").to_pylist()
    listed = kw.execute(f"MATCH {pattern} RETURN a, b").num_rows
    assert counted == [{"n": want}]
    assert listed == want


@pytest.mark.parametrize("pattern,lo,hi", [
    ("-[:E*1..2]->(b)", 1, 2),
    ("-[:E*1..5]->(b)", 1, 5),
    ("-[:E]->()-[:E]->()-[:E]->(b)", 3, 3),
])
def test_a_repeated_start_counts_each_time(kw, pattern, lo, hi):
    query = f"UNWIND [1, 1, 3] AS i MATCH (a:N {{id: i}}){pattern} RETURN count(*) AS n"
    assert kw.execute(query).to_pylist() == [{"n": trails({"E"}, "out", lo, hi, [1, 1, 3])}]


def test_explain_shows_the_count_over_the_adjacency(kw):
    plan = kw.explain("MATCH (a:N)-[:E*1..3]->(b:M) RETURN count(*) AS n")
    plan = plan[plan.index("PhysicalPlan"):]
    assert "VarLenCountExec: rel=E, dir=->, hops=1..3, by=path counts" in plan
    assert "VarLenExpandExec" not in plan
    # Longer bounds walk the trails, still without rows.
    plan = kw.explain("MATCH (a:N)-[:E*1..4]->(b) RETURN count(*) AS n")
    assert "VarLenCountExec: rel=E, dir=->, hops=1..4, by=trail walk" in plan
    # Three fixed hops are counted as one chain, within a pattern or across clauses.
    for query in ("MATCH (a:N)-[:E]->(:N)-[:E]->()-[:E]->(b) RETURN count(*) AS n",
                  "MATCH (a)-[:E]-(c) MATCH (c)-[:E]-(d) MATCH (d)-[:E]-(b) RETURN count(*)"):
        plan = kw.explain(query)
        plan = plan[plan.index("PhysicalPlan"):]
        assert "ExpandCountExec: rel=E, dir=" in plan and plan.count(", then rel=E") == 2
        assert "ExpandExec" not in plan.replace("ExpandCountExec", "")
    # A count that reads a path's relationships or a filter on them enumerates the paths.
    plan = kw.explain("MATCH (a:N)-[r:E*1..3]->(b) WHERE size(r) > 1 RETURN count(*) AS n")
    assert "VarLenCountExec" not in plan[plan.index("PhysicalPlan"):]


def test_listed_steps_differ_from_earlier_relationships_by_their_dense_ids(kw):
    # Rows of three hops carry each earlier relationship's dense id to the later steps, not its
    # 16-byte identity.
    plan = kw.explain("MATCH (a)-[:E]->()-[:E]->()-[:E]->(b) RETURN a.id, b.id")
    plan = plan[plan.index("PhysicalPlan"):]
    assert plan.count("ExpandExec: rel=E") == 3
    assert "edge_id as edge_id" in plan
    assert "edge_uuid" not in plan
