"""Counts over graphs where every node carries the label asked for: the count may take each
list's length instead of testing every destination, so it must still match the rows read with
self-loops, parallel relationships, both directions, a node deleted from the middle of the ids,
and before and after the adjacency index exists."""

import pytest

from knotwright import _knotwright_rs as native

NODES = ["a", "b", "c", "d", "e"]
# Parallel a->b, self-loops on b and e, a cycle a->b->c->a, an S relationship beside R.
EDGES = [
    ("a", "R", "b"), ("a", "R", "b"), ("b", "R", "b"), ("b", "R", "c"), ("c", "R", "a"),
    ("c", "R", "d"), ("d", "S", "e"), ("e", "S", "e"), ("e", "R", "a"),
]

PATTERNS = [
    "(x:P)-[:R]->(y:P)",
    "(x:P)<-[:R]-(y:P)",
    "(x:P)-[:R]-(y:P)",
    "(x)-[]-(y:P)",
    "(x:P)-[]->(y:P)",
    "(x:P)-[:S]-(y:P)",
    "(x:P)-[:R]->(y:Q)",
    "(x:P)-[:R]->(y:Nope)",
    "(x:P)-[:R]->(y:P)-[:R]->(z:P)",
    "(x:P)-[:R]-(y:P)-[:R]-(z:P)",
    "(x:P)<-[:R]-(y:P)-[:R]->(z:P)",
    "(x)-[]->(y:P)-[]->(z:P)",
    "(x:P)-[:R]->(y:P)-[:S]->(z:P)",
]


def build(delete_middle: bool):
    kw = native.KnotWright()
    nodes = ", ".join(f"({n}:P {{name: '{n}'}})" for n in NODES)
    edges = ", ".join(f"({s})-[:{t}]->({d})" for s, t, d in EDGES)
    kw.execute(f"CREATE {nodes}, {edges}, (q:P:Q {{name: 'q'}}), (c)-[:R]->(q)")
    if delete_middle:
        kw.execute("MATCH (n {name: 'd'}) DETACH DELETE n")
    return kw


@pytest.mark.parametrize("delete_middle", [False, True])
def test_counts_equal_the_rows_read(delete_middle):
    kw = build(delete_middle)
    for pattern in PATTERNS:
        query = f"MATCH {pattern} RETURN count(*) AS c"
        # The first count runs before anything else has read the graph.
        first = kw.execute(query).to_pylist()
        rows = kw.execute(f"MATCH {pattern} RETURN x.name AS x").num_rows
        assert first == [{"c": rows}], pattern
        assert kw.execute(query).to_pylist() == [{"c": rows}], pattern


def test_counts_follow_a_new_label_and_a_new_node():
    kw = build(False)
    query = "MATCH (x:P)-[:R]->(y:P) RETURN count(*) AS c"
    before = kw.execute(query).to_pylist()[0]["c"]
    # A destination without the label: the count stops taking whole lists.
    kw.execute("MATCH (a {name: 'a'}) CREATE (a)-[:R]->(:Other {name: 'o'})")
    assert kw.execute(query).to_pylist() == [{"c": before}]
    kw.execute("MATCH (a {name: 'a'}), (b {name: 'b'}) CREATE (a)-[:R]->(b)")
    assert kw.execute(query).to_pylist() == [{"c": before + 1}]


def test_counts_follow_labels_set_and_removed():
    kw = build(False)
    changes = [
        "MATCH (n {name: 'b'}) SET n:Q",
        "MATCH (n {name: 'q'}) REMOVE n:Q",
        "MATCH (n) SET n:Q",
        "MATCH (n {name: 'a'}) REMOVE n:P",
    ]
    for change in changes:
        # Each count runs before the change as well, so what it kept for the old labels is there.
        for pattern in ("(x:Q)-[:R]->(y)", "(x:P)-[:R]-(y:Q)", "(x:P:Q)-[]->(y)"):
            kw.execute(f"MATCH {pattern} RETURN count(*) AS c")
        kw.execute(change)
        for pattern in ("(x:Q)-[:R]->(y)", "(x:P)-[:R]-(y:Q)", "(x:P:Q)-[]->(y)"):
            rows = kw.execute(f"MATCH {pattern} RETURN x.name AS x").num_rows
            counted = kw.execute(f"MATCH {pattern} RETURN count(*) AS c").to_pylist()
            assert counted == [{"c": rows}], (change, pattern)


# Start filters whose answer is null for some or all rows, or the same for every row: the count
# keeps exactly the rows whose filter is true, as reading the rows does.
WHERES = [
    "WHERE x.missing = 1",
    "WHERE x.name IN ['a', null]",
    "WHERE true",
    "WHERE false",
    "WHERE null",
    "WHERE x.name <> 'b'",
    "WHERE NOT x:Q",
]


@pytest.mark.parametrize("where", WHERES)
def test_filtered_starts_count_the_rows_kept(where):
    kw = build(False)
    for pattern in ("(x:P)-[:R]->(y:P)", "(x)-[:R]-(y)", "(x:P)-[:R]->(y:P)-[:R]->(z:P)"):
        rows = kw.execute(f"MATCH {pattern} {where} RETURN x.name AS x").num_rows
        counted = kw.execute(f"MATCH {pattern} {where} RETURN count(*) AS c").to_pylist()
        assert counted == [{"c": rows}], (pattern, where)
