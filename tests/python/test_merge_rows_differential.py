"""One UNWIND-driven MERGE answers as its rows run as statements of their own, one after the
other: randomly drawn statements over a tiny graph, whose ON CREATE and ON MATCH actions read
what earlier rows (and earlier items) wrote, through the entity itself, other rows' entities and
pattern comprehensions, leave the same stored graph either way. In memory and on a project."""

import json
import random

import pytest

from knotwright import _knotwright_rs as native

SETUP = ("CREATE (a:N {k: 1, c: 0})-[:R {w: 1}]->(b:N {k: 2}), (b)-[:R]->(:N {k: 3, c: 5}), "
         "(:O {k: 0})-[:S]->(a)")
GRAPH = ("MATCH (n) RETURN labels(n) AS l, properties(n) AS p UNION ALL "
         "MATCH (a)-[e]->(b) RETURN [a.k, b.k] AS l, properties(e) AS p")

# Items an action list of a node MERGE may hold, those that write what other items read and
# those that read it; `n` is the merged node, `o` a node every row shares, `i` the row.
NODE_WRITES = [
    "n.c = coalesce(n.c, 0) + 1",
    "n.c = n.c + 1",
    "n.c = i.v",
    "n.d = i.v",
    "n.d = null",
    "n:L",
    "n:L:M",
    "n += {f: i.v, c: coalesce(n.c, 0) + 10}",
    "n += {d: null}",
    "n = {k: i.k, g: coalesce(n.c, 0)}",
    "o.c = coalesce(o.c, 0) + 1",
    "o:L",
    "n.c = [toString(i.v)]",
]
NODE_READS = [
    "n.e = coalesce(n.d, -1)",
    "n.s = size([(n)--(x) | x.k])",
    "n.t = [(n)-[:R]->(x) | x.c]",
    "n.b = [(n)<-[:R]-(x) | coalesce(x.c, x.d)]",
    "n.a = [(n)--(x:L) | x.k]",
    "n.u = size([(n)-[:R]-(x) WHERE x.c > 0 | x.k])",
    "n.l = size([(n)-->()-->(x:L) | x.k])",
    "n.h = n:L",
    "n.q = [(n)--(x) WHERE x.k < n.k | coalesce(x.d, 0)]",
    "n.o = o.c",
    "n.r = [(o)-[:S]->(x) | x.c]",
    "n.m = size([(n)-[*0..2]-(x) | x.k])",
    "n.w = size([(n)-[:R]-(x) | x])",
]

# Items of a MERGE of a relationship `e` between two matched nodes `a` and `b`; the reads go
# over the relationships of the graph before it.
EDGE_WRITES = [
    "e.w = coalesce(e.w, 0) + 1",
    "e.x = i.v",
    "e.x = null",
    "e = {z: i.v}",
    "a.c = coalesce(a.c, 0) + 1",
    "a:L",
]
EDGE_READS = [
    "e += {y: coalesce(e.w, 0)}",
    "b.d = [(b)<-[r:R]-() | coalesce(r.w, 0)]",
    "b.n = size([(b)--(x:L) | x.k])",
    "e.s = size([(a)-[:R]->(x) | x.k])",
    "a.t = [(a)-[r:R]->() | r.w]",
    "b.y = [(b)-[:R]->(x) | x.c]",
    "e.v = size([(a)-[:T]->(x) | x.k])",
    "b.m = [(b)<-[r:T]-(x) | coalesce(r.x, x.k)]",
]


def action_list(rng, writes, reads, labels, least):
    """Up to two writing and two reading items, mostly the writes first (a later row's write
    meets an earlier row's read only then), and often a label item."""
    items = rng.sample(writes, rng.randint(least, 2)) + rng.sample(reads, rng.randint(least, 2))
    if rng.random() < 0.3:
        rng.shuffle(items)
    if rng.random() < 0.5:
        items.insert(rng.randint(0, len(items)), rng.choice(labels))
    return items


def node_statement(rng):
    head = "MATCH (o:O)" if rng.random() < 0.3 else ""
    def bound(item):
        return head or not any(name in item for name in ("o.", "o:", "(o)"))
    writes = [item for item in NODE_WRITES if bound(item)]
    reads = [item for item in NODE_READS if bound(item)]
    labels = [item for item in writes if ":" in item and "=" not in item]
    on_create = action_list(rng, writes, reads, labels, 0)
    on_match = action_list(rng, writes, reads, labels, 1)
    rows = [{"k": rng.choice([1, 2, 2, 3, 3, 4]), "v": rng.randint(0, 9)}
            for _ in range(rng.randint(2, 6))]
    return head, "MERGE (n:N {k: i.k})", on_create, on_match, rows


def edge_statement(rng):
    on_create = action_list(rng, EDGE_WRITES, EDGE_READS, ["a:L", "b:L"], 0)
    on_match = action_list(rng, EDGE_WRITES, EDGE_READS, ["a:L", "b:L"], 1)
    rows = [{"a": rng.randint(1, 3), "b": rng.randint(1, 3), "v": rng.randint(0, 9)}
            for _ in range(rng.randint(2, 6))]
    return "", "MATCH (a:N {k: i.a}), (b:N {k: i.b}) MERGE (a)-[e:T]->(b)", on_create, on_match, rows


def literal(row):
    return "{" + ", ".join(f"{key}: {value}" for key, value in row.items()) + "}"


def actions(on_create, on_match):
    text = ""
    if on_create:
        text += " ON CREATE SET " + ", ".join(on_create)
    if on_match:
        text += " ON MATCH SET " + ", ".join(on_match)
    return text


def graph_of(kw):
    return sorted(json.dumps(row, sort_keys=True) for row in kw.execute(GRAPH).to_pylist())


def run(kw, statements):
    """The graph after the statements, or the first failure's message."""
    kw.execute(SETUP)
    for statement, params in statements:
        try:
            kw.execute(statement, params)
        except Exception as error:  # noqa: BLE001 - both roads must fail alike
            return ("failed", type(error).__name__)
    return graph_of(kw)


def draw(seed):
    rng = random.Random(seed)
    head, merge, on_create, on_match, rows = (node_statement if seed % 3 else edge_statement)(rng)
    tail = merge + actions(on_create, on_match)
    together = [(f"{head} UNWIND $rows AS i {tail}", {"rows": rows})]
    keep = " o," if head else ""
    apart = [(f"{head} WITH{keep} {literal(row)} AS i {tail}", None) for row in rows]
    return together, apart


# A row whose actions give labels, and an earlier row reading through a comprehension what a later
# row writes (rows k: 1 then 2 along 1 -> 2, or 2 then 1 against it).
LABEL_CASES = [
    pytest.param([], ["n:L", "n.l = [(n)-[:R]->(x:L) | x.k]"], [1, 2], id="label-read-ahead"),
    pytest.param([], ["n:L", "n.l = [(n)<-[:R]-(x:L) | x.k]"], [2, 1], id="label-read-behind"),
    pytest.param([], ["n:L", "n.c = 7", "n.l = [(n)-[:R]->(x) | x.c]"], [1, 2],
                 id="property-beside-a-label"),
    pytest.param([], ["n:L", "n += {c: 7}", "n.l = [(n)-[:R]->(x) | x.c]"], [1, 2],
                 id="map-beside-a-label"),
    pytest.param(["n:L"], ["n.c = i.v", "n.t = [(n)-[:R]->(x) | x.c]"], [1, 2],
                 id="label-in-the-other-list"),
    pytest.param(["n:L"], ["n.h = n:L", "n.t = [(n)-[:R]->(x) | x.c]"], [4, 4, 1, 2],
                 id="label-given-on-create-seen-on-match"),
    pytest.param([], ["n:L", "n.l = [(n)-[:R]->(x) | x:L]"], [1, 2],
                 id="label-tested-ahead"),
    pytest.param([], ["n:L", "n.l = [(n)<-[:R]-(x) | labels(x)]"], [2, 1],
                 id="labels-read-behind"),
]


@pytest.mark.parametrize("on_create, on_match, keys", LABEL_CASES)
def test_merge_labels_answer_as_statements_of_their_own(on_create, on_match, keys):
    rows = [{"k": k, "v": n} for n, k in enumerate(keys)]
    tail = "MERGE (n:N {k: i.k})" + actions(on_create, on_match)
    together = [(f"UNWIND $rows AS i {tail}", {"rows": rows})]
    apart = [(f"WITH {literal(row)} AS i {tail}", None) for row in rows]
    assert run(native.KnotWright(), together) == run(native.KnotWright(), apart)


# An earlier row's action read meeting what a later row creates, and reads whose values differ in
# kind between the rows' runs (a list of texts for one row's neighbour, of integers for another's).
# (setup, rows, statement after the row's binding)
CROSS_ROW_CASES = [
    pytest.param("CREATE (:N {k: 2}), (:N {k: 3})", [{"a": 3, "b": 2}, {"a": 3, "b": 2},
                                                      {"a": 3, "b": 3}],
                 "MATCH (a:N {k: i.a}), (b:N {k: i.b}) MERGE (a)-[e:T]->(b) "
                 "ON MATCH SET e.s = size([(a)-[:T]->(x) | x.k])",
                 id="relationship-read-ahead-of-a-creation"),
    pytest.param("CREATE (:N {k: 2}), (:N {k: 3})", [{"a": 2, "b": 3}, {"a": 2, "b": 3},
                                                      {"a": 3, "b": 2}],
                 "MATCH (a:N {k: i.a}), (b:N {k: i.b}) MERGE (a)-[e:T]->(b) "
                 "ON CREATE SET e.s = size([(b)<-[:T]-(x) | x.k]) "
                 "ON MATCH SET e.t = [(a)<-[:T]-(x) | x.k]",
                 id="relationship-read-from-its-target"),
    pytest.param("CREATE (:N {k: 2})", [{"a": 2, "b": 5}, {"a": 2, "b": 5}, {"a": 2, "b": 6}],
                 "MATCH (a:N {k: i.a}) MERGE (a)-[e:T]->(x:N {k: i.b}) "
                 "ON MATCH SET x.s = size([(a)-[:T]->(y) | y.k])", id="relationship-to-a-new-node"),
    pytest.param("CREATE (:N {k: 1})-[:R]->(:X {c: ['a', 'b']}), (:N {k: 2})-[:R]->(:X {c: [1, 2]})",
                 [{"k": 1}, {"k": 2}, {"k": 1}, {"k": 3}],
                 "MERGE (n:N {k: i.k}) ON MATCH SET n:L, n.t = [(n)-[:R]->(x) | x.c], "
                 "n.u = size([(n)-[:R]-(x) | x])", id="whole-nodes-of-other-kinds"),
]


@pytest.mark.parametrize("setup, rows, tail", CROSS_ROW_CASES)
def test_merge_reads_answer_as_statements_of_their_own(setup, rows, tail):
    def graph(statements):
        kw = native.KnotWright()
        kw.execute(setup)
        for statement, params in statements:
            kw.execute(statement, params)
        return graph_of(kw)

    together = [(f"UNWIND $rows AS i {tail}", {"rows": rows})]
    apart = [(f"WITH {literal(row)} AS i {tail}", None) for row in rows]
    assert graph(together) == graph(apart)


# Seeds in memory and, fewer, on a project: each draws one statement.
@pytest.mark.parametrize("seeds, project", [(range(84, 138), False), (range(112, 120), True)])
def test_merge_rows_answer_as_statements_of_their_own(tmp_path, seeds, project):
    for seed in seeds:
        together, apart = draw(seed)

        def open_graph(name):
            if not project:
                return native.KnotWright()
            place = tmp_path / f"{seed}-{name}"
            place.mkdir()
            return native.KnotWright(str(place))

        assert run(open_graph("one"), together) == run(open_graph("rows"), apart), \
            (seed, together[0])


# One statement counts a property the first time in it that an entity and property pair gets a
# value, and not for an entity it created whose property had one already: not the sum of its
# rows run apart. Labels are not among the counters a caller sees; the label items show that they
# leave the property counts alone.
# (statement, (nodes_created, edges_created, properties_set, properties_removed))
COUNTER_CASES = [
    pytest.param("UNWIND [1, 1] AS i MERGE (n:N {k: 9}) ON CREATE SET n.a = 1 ON MATCH SET n.a = 2",
                 (1, 0, 2, 0), id="created-then-matched-keeps-its-count"),
    pytest.param("UNWIND [9, 9] AS i MERGE (n:N {k: i}) ON CREATE SET n.k = 9, n:L "
                 "ON MATCH SET n:L, n.a = 1", (1, 0, 2, 0), id="created-key-set-again"),
    pytest.param("UNWIND [1, 1] AS i MERGE (n:N {k: 1}) ON MATCH SET n.c = n.c + 1",
                 (0, 0, 1, 0), id="stored-pair-counted-once"),
    pytest.param("UNWIND [1, 2, 1] AS i MERGE (n:N {k: i}) ON MATCH SET n.c = i, n:L:M",
                 (0, 0, 2, 0), id="two-entities-one-again"),
    pytest.param("UNWIND [1, 1] AS i MERGE (n:N {k: 1}) ON MATCH SET n.c = null", (0, 0, 0, 1),
                 id="null-removes-once"),
    pytest.param("UNWIND [1, 1] AS i MERGE (n:N {k: 1}) ON MATCH SET n += {c: 3, z: 1}",
                 (0, 0, 2, 0), id="map-counted-once"),
    pytest.param("UNWIND [1, 1] AS i MATCH (a:N {k: 1}), (b:N {k: 2}) MERGE (a)-[e:T {w: 1}]->(b) "
                 "ON CREATE SET e.x = 1 ON MATCH SET e.x = 2, e.w = 5", (0, 1, 2, 0),
                 id="relationship-created-then-matched"),
]


@pytest.mark.parametrize("statement, counts", COUNTER_CASES)
def test_merge_counts_each_pair_once_a_statement(tmp_path, statement, counts):
    for kw in (native.KnotWright(), native.KnotWright(str(tmp_path))):
        kw.execute(SETUP)
        row = kw.execute(statement).to_pylist()[0]
        assert (row["nodes_created"], row["edges_created"], row["properties_set"],
                row["properties_removed"]) == counts
