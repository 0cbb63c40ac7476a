"""Counts grouped by properties of the destination of one expansion are answered from the
adjacency; each must equal the grouping of the rows the same pattern produces, groups in the
order of the first row reaching them."""

from collections import Counter

import pytest

from expansion_patterns import ONE_HOP_PATTERNS
from knotwright import _knotwright_rs as native
from test_bulk import uuid7

# Group keys with a null (no `g` on f), two nodes sharing a key, nodes with one, two and no
# listed labels, parallel relationships, self-loops, a cycle, a second relationship type and a
# node nothing reaches (e).
NODES = {
    "a": (["P"], 1, "x"), "b": (["P"], 2, "y"), "c": (["Q"], 1, "y"), "d": (["P", "Q"], 3, "x"),
    "e": (["P"], 2, "x"), "f": (["P"], None, "y"), "h": ([], 4, None),
}
EDGES = [
    ("a", "R", "b"), ("a", "R", "b"), ("b", "R", "b"), ("b", "R", "c"), ("c", "R", "a"),
    ("a", "R", "d"), ("d", "R", "f"), ("f", "R", "h"), ("h", "R", "a"), ("b", "S", "a"),
    ("f", "S", "f"), ("d", "S", "d"), ("a", "R", "f"),
]


def node_text(name, labels, g, k):
    props = [f"name: '{name}'"]
    if g is not None:
        props.append(f"g: {g}")
    if k is not None:
        props.append(f"k: '{k}'")
    return f"({name}{''.join(':' + label for label in labels)} {{{', '.join(props)}}})"


@pytest.fixture(scope="module")
def graph():
    kw = native.KnotWright()
    nodes = ", ".join(node_text(n, *v) for n, v in NODES.items())
    edges = ", ".join(f"({s})-[:{t}]->({d})" for s, t, d in EDGES)
    kw.execute(f"CREATE {nodes}, {edges}")
    return kw


KEYS = [
    ("y.g AS g", ["g"]),
    ("y.k AS k", ["k"]),
    ("y.k AS k, y.g AS g", ["k", "g"]),
]


def grouped_rows(kw, pattern, keys, names, where=""):
    """The grouping of the rows themselves, groups in the order of their first row."""
    rows = kw.execute(f"MATCH {pattern} {where} RETURN {keys}").to_pylist()
    counts = Counter(tuple(r[n] for n in names) for r in rows)
    out, met = [], set()
    for r in rows:
        key = tuple(r[n] for n in names)
        if key not in met:
            met.add(key)
            out.append({**dict(zip(names, key)), "c": counts[key]})
    return out


@pytest.mark.parametrize("pattern", ONE_HOP_PATTERNS)
@pytest.mark.parametrize("keys,names", KEYS)
def test_grouped_counts_equal_the_rows_grouped(graph, pattern, keys, names):
    query = f"MATCH {pattern} RETURN {keys}, count(*) AS c"
    result = graph.execute(query)
    assert result.to_pylist() == grouped_rows(graph, pattern, keys, names)
    assert result.schema.field("c").type == "int64"
    assert "ExpandGroupCountExec" in str(graph.explain(query))


@pytest.mark.parametrize("pattern", ONE_HOP_PATTERNS)
def test_grouped_counts_with_a_start_filter(graph, pattern):
    where = "WHERE x.name IN ['a', 'b', 'd', 'h']"
    query = f"MATCH {pattern} {where} RETURN y.g AS g, count(*) AS c"
    assert graph.execute(query).to_pylist() == grouped_rows(graph, pattern, "y.g AS g", ["g"],
                                                            where)


def test_grouped_counts_sorted(graph):
    query = "MATCH (x)-[:R]->(y) RETURN y.g AS g, count(*) AS c ORDER BY g"
    assert graph.execute(query).to_pylist() == [
        {"g": 1, "c": 3}, {"g": 2, "c": 3}, {"g": 3, "c": 1}, {"g": 4, "c": 1},
        {"g": None, "c": 2},
    ]


# Shapes the grouped count does not take keep aggregating rows, with the same answers.
OTHER = [
    ("MATCH (x)-[:R]->(y) RETURN x.g AS g, count(*) AS c ORDER BY g",
     [{"g": 1, "c": 5}, {"g": 2, "c": 2}, {"g": 3, "c": 1}, {"g": 4, "c": 1},
      {"g": None, "c": 1}]),
    ("MATCH (x)-[:R]->(y) WHERE y.g > 1 RETURN y.g AS g, count(*) AS c ORDER BY g",
     [{"g": 2, "c": 3}, {"g": 3, "c": 1}, {"g": 4, "c": 1}]),
    ("MATCH (x)-[:R]->(y) RETURN y.g AS g, count(DISTINCT x) AS c ORDER BY g",
     [{"g": 1, "c": 3}, {"g": 2, "c": 2}, {"g": 3, "c": 1}, {"g": 4, "c": 1},
      {"g": None, "c": 2}]),
    ("MATCH (x)-[:R]->(y) RETURN y.g + 1 AS g, count(*) AS c ORDER BY g",
     [{"g": 2, "c": 3}, {"g": 3, "c": 3}, {"g": 4, "c": 1}, {"g": 5, "c": 1},
      {"g": None, "c": 2}]),
]


@pytest.mark.parametrize("query,expected", OTHER)
def test_other_grouped_counts_read_rows(graph, query, expected):
    assert graph.execute(query).to_pylist() == expected
    assert "ExpandGroupCountExec" not in str(graph.explain(query))


def test_grouped_counts_follow_writes():
    kw = native.KnotWright()
    kw.execute("CREATE (a:P {g: 1}), (b:P {g: 2}), (a)-[:R]->(b), (b)-[:R]->(a)")
    query = "MATCH (x:P)-[:R]->(y:P) RETURN y.g AS g, count(*) AS c ORDER BY g"
    assert kw.execute(query).to_pylist() == [{"g": 1, "c": 1}, {"g": 2, "c": 1}]
    kw.execute("MATCH (a:P {g: 1}), (b:P {g: 2}) CREATE (a)-[:R]->(b), (b)-[:R]->(b)")
    kw.execute("MATCH (b:P {g: 2}) SET b.g = 5")
    kw.execute("CREATE (:P {g: 9})")
    assert kw.execute(query).to_pylist() == [{"g": 1, "c": 1}, {"g": 5, "c": 3}]


def test_grouped_counts_on_a_larger_graph():
    """Skewed degrees over many sources, so the count is split over tasks; keys with nulls, and
    keys of more groups than a walk in order meets early."""
    import random

    import pyarrow as pa

    rng = random.Random(7)
    kw = native.KnotWright()
    n = 6000
    grp = [None if i % 11 == 0 else (i * 7) % 23 for i in range(n)]
    receipt = kw.add_nodes("Person", pa.table({"id": list(range(n)), "grp": grp}),
                           operation_uuid=uuid7())
    uuids = receipt.column("entity_uuid")
    src = [min(int(rng.paretovariate(1.2)) - 1, n - 1) for _ in range(60000)]
    dst = [rng.randrange(n) for _ in range(60000)]
    kw.add_edges("KNOWS", pa.table({"src_id": uuids.take(pa.array(src)),
                                    "dst_id": uuids.take(pa.array(dst))}),
                 operation_uuid=uuid7())
    for pattern in ("(a:Person)-[:KNOWS]->(b:Person)", "(a)<-[:KNOWS]-(b)", "(a)-[]-(b)"):
        for key in ("b.grp AS g", "b.id AS g"):
            query = f"MATCH {pattern} RETURN {key}, count(*) AS c"
            assert "ExpandGroupCountExec" in str(kw.explain(query))
            assert kw.execute(query).to_pylist() == grouped_rows(kw, pattern, key, ["g"])

