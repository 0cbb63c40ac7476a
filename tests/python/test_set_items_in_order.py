"""The items of one SET clause, or of one MERGE action, go one after the other: an item reads what
the items before it wrote, under whichever variable or value holds the entity or through a
pattern comprehension, and the clause counts what the same items written as clauses of their own
count. In memory and on a project."""

import pytest

from knotwright import _knotwright_rs as native

SETUP = "CREATE (:C {v: 1})-[:R {w: 1}]->(:D), (:N {k: 1})"
STATE = ("MATCH (n) RETURN labels(n)[0] AS l, properties(n) AS p ORDER BY l UNION ALL "
         "MATCH ()-[e]->() RETURN type(e) AS l, properties(e) AS p")
C = {"l": "C", "p": {"v": 1}}
D = {"l": "D", "p": {}}
N = {"l": "N", "p": {"k": 1}}
R = {"l": "R", "p": {"w": 1}}


def c(**p):
    return {"l": "C", "p": p}


def d(**p):
    return {"l": "D", "p": p}


def n(**p):
    return {"l": "N", "p": p}


# (statement, (properties_set, properties_removed), state after)
CASES = [
    pytest.param("MATCH (n:C) SET n.v = 5, n.y = n.v", (2, 0), [c(v=5, y=5), D, N, R],
                 id="item-reads-an-earlier-item"),
    pytest.param("MATCH (n:C) SET n.v = 2, n.v = n.v + 1", (1, 0), [c(v=3), D, N, R],
                 id="item-reads-its-own-property"),
    pytest.param("MATCH (n:C) WITH n, n AS m SET n.v = 5, m.y = m.v", (2, 0),
                 [c(v=5, y=5), D, N, R], id="another-variable-reads-it"),
    pytest.param("MATCH (n:C) WITH n, [n] AS l SET n.v = 5, n.y = l[0].v", (2, 0),
                 [c(v=5, y=5), D, N, R], id="a-list-holding-it-reads-it"),
    pytest.param("MATCH (n:C) WITH n, n AS m SET n += {v: 5}, m.y = m.v", (2, 0),
                 [c(v=5, y=5), D, N, R], id="item-after-a-map"),
    pytest.param("MATCH (n:C) WITH n, n AS m SET n.v = 5, m += {y: m.v}", (2, 0),
                 [c(v=5, y=5), D, N, R], id="map-after-an-item"),
    pytest.param("MATCH (n:C), (m:C) SET n.v = n.v + 1, m.v = m.v + 1", (1, 0),
                 [c(v=3), D, N, R], id="two-variables-one-value"),
    pytest.param("MATCH (n:C) SET n.z = 1, n.z = null", (1, 1), [C, D, N, R],
                 id="set-then-null"),
    pytest.param("MATCH ()-[e:R]->() SET e.w = 3, e.x = e.w", (2, 0),
                 [C, D, N, {"l": "R", "p": {"w": 3, "x": 3}}], id="relationship"),
    pytest.param("CREATE (n:N {k: 2}) SET n.a = 2, n.b = n.a", (3, 0),
                 [C, D, N, n(k=2, a=2, b=2), R], id="created-node"),
    pytest.param("MERGE (n:N {k: 2}) ON CREATE SET n.a = 1, n.b = n.a", (3, 0),
                 [C, D, N, n(k=2, a=1, b=1), R], id="on-create"),
    pytest.param("UNWIND [1, 1] AS i MERGE (n:N {k: i}) ON MATCH SET n.a = coalesce(n.a, 0) + 1, "
                 "n.b = n.a", (2, 0), [C, D, n(k=1, a=2, b=2), R], id="on-match-over-rows"),
    # A pattern comprehension reads the graph as the items before it left it.
    pytest.param("MATCH (a:C)-->(b:D) SET b.x = 1, a.y = [(a)-->(e) | e.x]", (2, 0),
                 [c(v=1, y=[1]), d(x=1), N, R], id="comprehension-after-an-item"),
    pytest.param("MATCH (a:C)-->(b:D) SET b += {x: 1}, a.y = [(a)-->(e) | e.x]", (2, 0),
                 [c(v=1, y=[1]), d(x=1), N, R], id="comprehension-after-a-map"),
    pytest.param("MATCH (a:C)-->(b:D) SET b.x = 1, a += {y: [(a)-->(e) | e.x]}", (2, 0),
                 [c(v=1, y=[1]), d(x=1), N, R], id="map-reads-a-comprehension"),
    pytest.param("MATCH (a:C)-->(b:D) SET b.x = 1, a.y = [x IN [a] | size([(x)-->(e) "
                 "WHERE e.x = 1 | e])]", (2, 0), [c(v=1, y=[1]), d(x=1), N, R],
                 id="comprehension-inside-a-list-comprehension"),
    pytest.param("MATCH (a:C)-->(b:D) SET b.x = 1, a.y = [(a)-->(e) | e.x], b.x = 2, "
                 "a.z = [(a)-->(e) | e.x]", (3, 0), [c(v=1, y=[1], z=[2]), d(x=2), N, R],
                 id="each-comprehension-after-its-items"),
    pytest.param("MATCH (a:C)-->(b:D) SET a.y = [(a)-->(e) | e.x], b.x = 1", (2, 0),
                 [c(v=1, y=[None]), d(x=1), N, R], id="comprehension-before-the-write"),
    pytest.param("MATCH (a:C)-->(b:D) MERGE (m:D) ON MATCH SET m.x = 1, a.y = [(a)-->(e) | e.x]",
                 (2, 0), [c(v=1, y=[1]), d(x=1), N, R], id="on-match-comprehension"),
    pytest.param("MATCH (a:C)-->(b:D) MERGE (m:E {k: 9}) ON CREATE SET b.x = 1, "
                 "a.y = [(a)-->(e) | e.x]", (3, 0),
                 [c(v=1, y=[1]), d(x=1), {"l": "E", "p": {"k": 9}}, N, R],
                 id="on-create-comprehension"),
    pytest.param("MATCH (a:C) MERGE (m:D) ON MATCH SET a.y = [(a)-->(e) | e.y]", (1, 0),
                 [c(v=1, y=[None]), D, N, R], id="comprehension-of-nulls-only"),
    # A comprehension is made again for an item only when an item before it wrote a property it
    # sees: through a relationship, a filter, a whole entity, a name told at run time or a
    # comprehension inside it; and one left stale by an earlier pass stays stale across passes
    # that make only other reads again.
    pytest.param("MATCH (a:C)-[r]->(b:D) SET r.x = 1, a.y = [(a)-[e]->() | e.x]", (2, 0),
                 [c(v=1, y=[1]), D, N, {"l": "R", "p": {"w": 1, "x": 1}}],
                 id="comprehension-of-a-relationship"),
    pytest.param("MATCH (a:C)-->(b:D) SET b.x = 1, a.y = [(a)-->(e) WHERE e.x = 1 | 0]", (2, 0),
                 [c(v=1, y=[0]), d(x=1), N, R], id="comprehension-filter-reads-it"),
    pytest.param("MATCH (a:C)-->(b:D) SET b.x = 1, a.y = [(a)-->(e) | size(keys(e))]", (2, 0),
                 [c(v=1, y=[1]), d(x=1), N, R], id="comprehension-takes-the-entity"),
    pytest.param("MATCH (a:C)-->(b:D) SET b.x = 1, a.y = [(a)-->(e) | e['x']]", (2, 0),
                 [c(v=1, y=[1]), d(x=1), N, R], id="comprehension-names-it-at-run-time"),
    pytest.param("MATCH (a:C)-->(b:D) SET a.y = [(a)-->(e) | [(e)<--(f) | f.q]], b.q = 3, "
                 "a.q = 4, a.z = [(a)-->(e) | [(e)<--(f) | f.q]]", (4, 0),
                 [c(v=1, q=4, y=[[None]], z=[[4]]), d(q=3), N, R],
                 id="comprehension-inside-a-comprehension"),
    pytest.param("MATCH (a:C)-->(b:D) SET b.x = 1, a.y = [(a)-->(e) | e.x], b.w = 2, "
                 "a.u = [(a)-->(e) | e.w], a.z = [(a)-->(e) | e.x]", (5, 0),
                 [c(v=1, y=[1], u=[2], z=[1]), d(x=1, w=2), N, R],
                 id="stale-across-a-pass-that-reads-another"),
    pytest.param("MATCH (a:C)-->(b:D) SET b.w = 1, a.y = [(a)-->(e) | e.x], b.x = 2, "
                 "a.z = [(a)-->(e) | e.w]", (4, 0), [c(v=1, y=[None], z=[1]), d(w=1, x=2), N, R],
                 id="unseen-write-then-seen-write-in-one-pass"),
    pytest.param("MATCH (a:C)-->(b:D) SET b.w = 1, a.y = [(a)-->(e) | e.x], b += {x: 2}, "
                 "a.z = [(a)-->(e) | e.x]", (4, 0), [c(v=1, y=[None], z=[2]), d(w=1, x=2), N, R],
                 id="map-after-an-unseen-write"),
    pytest.param("MATCH (a:C)-->(b:D) MERGE (m:D) ON MATCH SET m.w = 1, a.y = [(a)-->(e) | e.x], "
                 "m.x = 2, a.z = [(a)-->(e) | e.w]", (4, 0),
                 [c(v=1, y=[None], z=[1]), d(w=1, x=2), N, R], id="on-match-unseen-then-seen"),
]


@pytest.mark.parametrize("statement, counts, state", CASES)
def test_set_items_read_the_items_before_them(tmp_path, statement, counts, state):
    for kw in (native.KnotWright(), native.KnotWright(str(tmp_path))):
        kw.execute(SETUP)
        row = kw.execute(statement).to_pylist()[0]
        assert (row["properties_set"], row["properties_removed"]) == counts
        assert kw.execute(STATE).to_pylist() == state
    assert native.KnotWright(str(tmp_path)).execute(STATE).to_pylist() == state


# The actions of a MERGE read the graph with what its pattern found or created in it, as a SET
# after the MERGE would.
@pytest.mark.parametrize("statement, y", [
    ("MATCH (a:C) MERGE (a)-[:S]->(:E {k: 9}) ON CREATE SET a.y = size([(a)-->(e:E) | e])", 1),
    ("MATCH (a:C) MERGE (a)-[:S]->(m:E {k: 9}) ON CREATE SET m.k = 8, "
     "a.y = size([(a)-->(e) WHERE e.k = 8 | e])", 1),
    ("UNWIND [1, 2] AS i MATCH (a:C) MERGE (a)-[:S]->(:E {k: i}) "
     "ON CREATE SET a.y = size([(a)-->(e:E) | e])", 2),
    # The comprehension reads from a node the pattern itself binds.
    ("MATCH (a:C) MERGE (a)-[:S]->(m:E {k: 9}) ON CREATE SET a.y = size([(m)<--(e) | e])", 1),
    ("MATCH (a:C) MERGE (a)-[:R]->(m:D) ON MATCH SET m.x = 2, "
     "a.y = [(m)<--(e) | e.v][0] + m.x", 3),
    ("MATCH (a:C) MERGE (a)-[:S]->(m:E {k: size([(a)-->(e) | e])}) "
     "ON CREATE SET a.y = m.k * 10 + size([(m)<--(e) | e])", 11),
])
def test_merge_actions_read_what_the_pattern_created(tmp_path, statement, y):
    for kw in (native.KnotWright(), native.KnotWright(str(tmp_path))):
        kw.execute(SETUP)
        kw.execute(statement)
        assert kw.execute("MATCH (a:C) RETURN a.y AS y").to_pylist() == [{"y": y}]
    assert native.KnotWright(str(tmp_path)).execute("MATCH (a:C) RETURN a.y AS y").to_pylist() \
        == [{"y": y}]


# A MERGE action list adds its labels before its property items read the graph, wherever it
# names them; a SET clause sets its properties before its labels.
@pytest.mark.parametrize("statement, y", [
    ("MATCH (a:C) MERGE (m:D) ON MATCH SET m:X, a.y = size([(a)-->(c:X) | c])", 1),
    ("MATCH (a:C) MERGE (m:D) ON MATCH SET a.y = size([(a)-->(c:X) | c]), m:X", 1),
    ("MATCH (a:C) MERGE (a)-[:S]->(m:E {k: 9}) "
     "ON CREATE SET a.y = size([(a)-->(c:X) | c]), m:X", 1),
    ("UNWIND [1, 2] AS i MATCH (a:C) MERGE (a)-[:S]->(m:E {k: i}) "
     "ON CREATE SET m:X, a.y = size([(a)-->(c:X) | c])", 2),
    ("MATCH (a:C)-->(b:D) SET b:X, a.y = size([(a)-->(c:X) | c])", 0),
], ids=["on-match", "on-match-labels-named-last", "on-create", "on-create-over-rows",
        "set-clause"])
def test_labels_of_merge_actions_come_before_their_properties(tmp_path, statement, y):
    for kw in (native.KnotWright(), native.KnotWright(str(tmp_path))):
        kw.execute(SETUP)
        kw.execute(statement)
        assert kw.execute("MATCH (a:C) RETURN a.y AS y").to_pylist() == [{"y": y}]
        kw.close()


# Many rows whose MERGE actions read the graph by comprehension: the rows of one node read the
# relationships its earlier rows made, and the answer stays whole when the rows meet distinct
# nodes (where every row once went alone, in time growing with the rows).
@pytest.mark.parametrize("nodes, rows", [(400, 400), (50, 400)], ids=["distinct", "repeated"])
def test_merge_actions_over_many_rows_read_what_earlier_rows_made(nodes, rows):
    kw = native.KnotWright()
    kw.execute("UNWIND range(0, $n - 1) AS i CREATE (:N {id: i})", {"n": nodes})
    kw.execute("UNWIND $rows AS r MATCH (n:N {id: r.id}) MERGE (n)-[:H]->(:U {k: r.k}) "
               "ON CREATE SET n.s = coalesce(n.s, []) + size([(n)-->(x) | x])",
               {"rows": [{"id": i % nodes, "k": i} for i in range(rows)]})
    per_node = rows // nodes
    got = kw.execute("MATCH (n:N) RETURN n.s AS s, count(*) AS c").to_pylist()
    assert got == [{"s": list(range(1, per_node + 1)), "c": nodes}]


# A comprehension with another inside meets entities through both: made again between passes, it
# answers as the items written as clauses of their own, and leaves the clause's other
# comprehensions no staler. Over a chain, where an early row reads what later rows write.
CHAIN = "CREATE (:N {k: 1, a: 0})-[:R {w: 1}]->(:N {k: 2, a: 0})-[:R {w: 2}]->(:N {k: 3, a: 0})"
CHAIN_STATE = "MATCH (n:N) RETURN n.k AS k, properties(n) AS p ORDER BY k"


@pytest.mark.parametrize("items", [
    "n.a = n.k, n.t = [(n)-->(m) | [(m)-->(x) | x.a]]",
    "n.a = n.k, n.s = [(n)-->(m) | m.a], n.t = [(n)-->(m) | [(m)-->(x) | x.a]]",
    "n.a = n.k, n.s = [(n)-->(m) | m.a], n.t = [(n)-->(m) WHERE m.a IN [(m)-->(x) | x.k] | m.k]",
    "n.a = n.k, n.s = [(n)-->(m) | m.a], "
    "n.t = [(n)-->(m) WHERE size([(m)-->(x) WHERE x.a = 3 | 1]) > 0 | m.k]",
    "n.a = n.k, n.s = [(n)-->(m) | m.a], n.t = [(n)-->(m) | head([(m)-->(z) | z]).a]",
    "n.a = n.k, n.s = [(n)-->(m) | m.a], n.t = [(n)-->(m) | [x IN [(m)-->(z) | z] | x.a]]",
    "n.a = n.k, n.s = [(n)-->(m) | m.a], n.t = [(n)-->(m) | [(m)-[r]->(z) | endNode(r).a]]",
    "n.a = n.k, n.t = [(n)-->(m) | m.a + size([(m)-->(z) | z.b])], n.b = 5, "
    "n.u = [(n)-->(m) | size([(m)-->(z) | z.b])]",
    "n.b = 5, n.u = [(n)-->(m) | [(m)-->(z) WHERE z.b = 5 | z.k]]",
], ids=["nested", "nested-beside-another", "nested-in-filter", "nested-in-filter-size",
        "nested-head", "nested-in-list-comprehension", "nested-end-node", "nested-in-sums",
        "nested-filter-reads-a-later-write"])
def test_nested_comprehensions_answer_as_separate_clauses(tmp_path, items):
    combined = "MATCH (n:N) SET " + items
    separate = "MATCH (n:N) SET " + items.replace(", n.", " SET n.")
    states = []
    for statement, place in ((combined, tmp_path / "combined"), (separate, tmp_path / "separate"),
                             (combined, None), (separate, None)):
        if place:
            place.mkdir()
        kw = native.KnotWright(str(place)) if place else native.KnotWright()
        kw.execute(CHAIN)
        kw.execute(statement)
        states.append(kw.execute(CHAIN_STATE).to_pylist())
    assert states[0] == states[1]
    assert states[2] == states[3]


# Items of one clause answer as the same items written as clauses of their own, over a small graph
# whose rows meet each other's nodes every way: an earlier row's write that a later row's read
# needs, a later row's write an earlier row's read needs (through an existential subquery, a
# pattern predicate or a comprehension inside), and writes after the read that no row's read
# may meet.
MESH = ("CREATE (a:N {k: 1}), (b:N {k: 2}), (c:N {k: 3}), (d:N {k: 4}), (e:N {k: 5}), "
        "(a)-[:R]->(b), (c)-[:S]->(b), (b)-[:R]->(d), (e)-[:S]->(a), (d)-[:R]->(a), (c)-[:R]->(e)")


@pytest.mark.parametrize("items", [
    "n.a = 1, n.t = [(n)-->(m) WHERE exists { (m)<-[:S]-(o) WHERE o.a = 1 } | m.k]",
    "n.a = n.k, n.t = [(n)--(m) WHERE exists { (m)--(o) WHERE o.a > 2 } | m.k]",
    "n.t = [(n)-->(m) WHERE exists { (m)<--(o) WHERE o.a = 1 } | m.k], n.a = 1",
    "n.a = n.k, n.t = [(n)--(m) WHERE (m)--(:N {a: 3}) | m.k]",
    "n.t = [(n)--(m) WHERE (m)--(:N {a: 3}) | m.k], n.a = n.k",
    "n.a = n.k, n.t = [(n)--(m) | [(m)--(x) WHERE exists { (x)--(y) WHERE y.a = 1 } | x.k]]",
    "n.a = n.k, n.t = [(n)-->(m) | [(m)-->(x) | x.a]]",
    "n.a = n.k, n.t = [(n)<--(m) | m.a]",
    "n.a = n.k, n.t = [(n)--(m) | m.a]",
    "n.t = [(n)<--(m) | m.a], n.a = n.k",
    "n.a = n.k, n.t = [(n)<--(m) | m.b], n.b = 1",
    "n.a = n.k, n.t = [(n)<--(m) | m.a], n.a = 0, n.u = [(n)--(m) | m.a]",
    "n.a = n.k, n.t = [(n)<--(m) | size(keys(m))]",
    "n += {a: n.k}, n.t = [(n)<--(m) | m.a]",
    "n.a = n.k, n += {t: [(n)<--(m) | m.a]}",
], ids=["exists-over-a-later-row", "exists-undirected", "exists-before-the-write",
        "pattern-predicate", "pattern-predicate-before-the-write", "exists-in-a-nested-one",
        "nested-over-a-later-row", "earlier-row", "both-ways", "read-before-the-write",
        "write-after-the-read-in-its-pass", "written-again-after-the-read", "whole-entity",
        "map-then-read", "read-inside-a-map"])
def test_items_over_rows_answer_as_separate_clauses(tmp_path, items):
    answer_as_separate_clauses(tmp_path, "MATCH (n:N)", items)


def answer_as_separate_clauses(tmp_path, rows, items):
    combined = rows + " SET " + items
    separate = rows + " SET " + items.replace(", n.", " SET n.").replace(", n +=", " SET n +=")
    states, counts = [], []
    for statement, place in ((combined, tmp_path / "combined"), (separate, tmp_path / "separate"),
                             (combined, None), (separate, None)):
        if place:
            place.mkdir()
        kw = native.KnotWright(str(place)) if place else native.KnotWright()
        kw.execute(MESH)
        counts.append(kw.execute(statement).to_pylist()[0]["properties_set"])
        states.append(kw.execute(CHAIN_STATE).to_pylist())
    assert states[0] == states[1]
    assert states[2] == states[3]
    assert (counts[0], states[0]) == (counts[2], states[2])


# Rows holding one entity twice (an UNWIND, a node met through each of its relationships) go
# row by row: a later row's write of an earlier item must not reach an earlier row's later read.
@pytest.mark.parametrize("rows, items", [
    ("MATCH (n:N) UNWIND [1, 2] AS u", "n.a = u, n.t = [(n)--(m) WHERE m.a = 1 | m.k]"),
    ("MATCH (n:N) UNWIND [1, 2] AS u",
     "n.a = coalesce(n.a, 0) + 1, n.t = [(n)--(m) WHERE (m)--(:N {a: 1}) | m.k]"),
    ("MATCH (n:N) UNWIND [1, 2] AS u",
     "n.a = u, n.t = [(n)--(m) WHERE exists { (m)--(o:N) WHERE o.a = 1 } | m.k]"),
    ("MATCH (n:N)-[r]->(o)", "n.a = o.k, n.t = [(n)--(m) WHERE m.a = 2 | m.k]"),
], ids=["unwind-repeat", "unwind-pattern-predicate", "unwind-exists", "through-each-relationship"])
def test_items_over_repeated_rows_answer_as_separate_clauses(tmp_path, rows, items):
    answer_as_separate_clauses(tmp_path, rows, items)


# A label the clause sets is there for the later items of the rows after it, as the rows go one
# by one: no row's read may miss every row's label.
LABELLED = ("MATCH (n:N) RETURN n.k AS k, labels(n) AS l, n.t AS t ORDER BY k")


@pytest.mark.parametrize("statement, t", [
    ("MATCH (n:N) SET n:L, n.t = [(n)-->(m) WHERE m:L | m.k]", [[], [], [2], [1], [1]]),
    ("MATCH (n:N) SET n.a = 1, n:L, n.t = [(n)-->(m) WHERE m:L | m.k]", [[], [], [2], [1], [1]]),
    ("MATCH (n:N) WITH n ORDER BY n.k DESC SET n:L, n.t = [(n)<--(m) | labels(m)]",
     [[["N", "L"], ["N", "L"]], [["N"], ["N", "L"]], [], [["N"]], [["N"]]]),
], ids=["label-then-read", "property-label-then-read", "whole-labels-descending"])
def test_labels_reach_the_reads_of_later_rows(tmp_path, statement, t):
    for place in (tmp_path, None):
        kw = native.KnotWright(str(place)) if place else native.KnotWright()
        kw.execute(MESH)
        kw.execute(statement)
        rows = kw.execute(LABELLED).to_pylist()
        assert [r["l"] for r in rows] == [["N", "L"]] * 5
        assert [sorted(r["t"]) for r in rows] == [sorted(x) for x in t]


# MERGE actions go row by row over the rows it creates: an earlier row's write is there for a
# later row's read, not the other way round; with each node held twice (an UNWIND) they answer as
# a SET after the MERGE.
MERGE_ROWS = "MATCH (n:N) MERGE (n)-[:H]->(:U {k: n.k}) ON CREATE SET "
T_STATE = "MATCH (n:N) RETURN n.k AS k, n.t AS t ORDER BY k"


@pytest.mark.parametrize("statement, t", [
    (MERGE_ROWS + "n.a = n.k, n.t = [(n)<--(m) | m.a]",
     [[None, None], [1, None], [], [2], [3]]),
    (MERGE_ROWS + "n.a = n.k, n.t = [(n)--(m) | m.a]",
     [[None] * 4, [1, None, None, None], [2, None, None], [2, 1, None], [1, 3, None]]),
    (MERGE_ROWS + "n.a = n.k, n.t = [(n)--(m) WHERE (m)--(:N {a: 3}) | m.k]",
     [[], [], [2, 5, 3], [2], []]),
    (MERGE_ROWS + "n.t = [(n)<--(m) | m.a], n.a = n.k",
     [[None, None], [1, None], [], [2], [3]]),
    (MERGE_ROWS + "n.a = n.k, n.t = [(n)<--(m) | m.b], n.b = 1",
     [[None, None], [1, None], [], [1], [1]]),
], ids=["earlier-row", "both-ways", "pattern-predicate", "read-before-the-write",
        "write-after-the-read-in-its-pass"])
def test_merge_actions_read_the_writes_of_earlier_rows(tmp_path, statement, t):
    for place in (tmp_path, None):
        kw = native.KnotWright(str(place)) if place else native.KnotWright()
        kw.execute(MESH)
        kw.execute(statement)
        rows = kw.execute(T_STATE).to_pylist()
        assert [sorted(r["t"], key=repr) for r in rows] == [sorted(x, key=repr) for x in t]


# Over two nodes each held by two rows, the second row's write of the first item lands after the
# first row's read of the other node: that read misses it, as it does with the items as clauses.
PAIR = "CREATE (a:N {k: 1})-[:R]->(b:N {k: 2})"
REPEATED = "MATCH (n:N) UNWIND [1, 2] AS u "
REPEATED_MERGE = REPEATED + "MERGE (n)-[:H]->(:U {k: n.k, u: u}) "


@pytest.mark.parametrize("combined, separate", [
    (REPEATED + "SET n.a = u, n.t = [(n)--(m) WHERE m.a = 1 | m.k]",
     REPEATED + "SET n.a = u SET n.t = [(n)--(m) WHERE m.a = 1 | m.k]"),
    (REPEATED_MERGE + "ON CREATE SET n.a = u, n.t = [(n)--(m:N) WHERE m.a = 1 | m.k]",
     REPEATED_MERGE + "SET n.a = u SET n.t = [(n)--(m:N) WHERE m.a = 1 | m.k]"),
], ids=["set", "merge-actions"])
def test_repeated_rows_miss_what_later_rows_write(tmp_path, combined, separate):
    for place in (tmp_path, None):
        states = []
        for statement in (combined, separate):
            where = place / str(len(states)) if place else None
            if where:
                where.mkdir()
            kw = native.KnotWright(str(where)) if where else native.KnotWright()
            kw.execute(PAIR)
            kw.execute(statement)
            states.append(kw.execute(T_STATE).to_pylist())
        assert states[0] == states[1] == [{"k": 1, "t": []}, {"k": 2, "t": []}]


# MERGE actions over many rows answer as the rows written as statements of their own, one after
# the other: answers and stored graph. The rows create some nodes, match others once or again,
# and meet what earlier rows wrote through the comprehensions, and what later rows write in an
# earlier item (which they must miss).
MERGE_IDS = [1, 2, 3, 6, 4, 5, 2, 6, 1, 7]
MERGE_STATE = ("MATCH (n) RETURN labels(n) AS l, properties(n) AS p ORDER BY p.k, p.u UNION ALL "
               "MATCH (a)-[e]->(b) RETURN [a.k, type(e), b.k] AS l, properties(e) AS p ORDER BY l")


@pytest.mark.parametrize("rows, each, actions", [
    *[("UNWIND $ids AS i MERGE (n:N {k: i}) ", "MERGE (n:N {k: $i}) ", actions)
      for actions in [
          "ON MATCH SET n.a = n.k, n.t = [(n)<--(m) | m.a]",
          "ON MATCH SET n.t = [(n)<--(m) | m.a], n.a = n.k",
          "ON MATCH SET n.a = coalesce(n.a, 0) + 1, n.t = [(n)--(m) | m.a]",
          "ON MATCH SET n.t = coalesce(head([(n)<--(m) | m.t]), 0) + 1",
          "ON CREATE SET n.a = 9, n.t = [(n)--(m) | m.a] "
          "ON MATCH SET n.a = n.k, n.t = [(n)<--(m) | m.a]",
          "ON MATCH SET n.a = n.k, n.t = [(n)<--(m) WHERE m.a > 1 | m.k], "
          "n.b = size([(n)-->(m) | m.a])",
          "ON MATCH SET n.a = n.k, n += {t: [(n)<--(m) | m.a]}",
          "ON MATCH SET n.a = n.k, n.t = [(n)<--(m) | m.a], n.a = 0, n.u = [(n)--(m) | m.a]",
          "ON MATCH SET n.a = n.k, n.t = [(n)-->(m) WHERE exists { (m)<--(o) WHERE o.a = 2 } "
          "| m.k]",
          "ON CREATE SET n.t = size([(n)--(m) | m])",
          "ON CREATE SET n.a = size([(n)--(m) | m]) ON MATCH SET n.c = n.a, n.t = n.a",
      ]],
    *[("MATCH (n:N) WITH n ORDER BY n.k ", "MATCH (n:N {k: $i}) ", actions) for actions in [
        "MERGE (n)-[:H]->(x:U {u: n.k}) ON CREATE SET n.a = n.k, x.t = [(n)<--(m) | m.a]",
        "MERGE (n)-[:H]->(x:U {u: 1}) ON CREATE SET n.a = n.k, n.t = [(n)-->(m) | m.a]",
        "MERGE (n)-[:H]->(x:U {u: n.k % 2}) ON CREATE SET n.a = n.k, n.t = [(n)--(m) | m.a] "
        "ON MATCH SET n.a = 0, n.t = [(n)<--(m) | m.a]",
    ]],
], ids=["earlier-row", "read-before-the-write", "counter", "each-reads-the-one-before",
        "create-and-match", "two-reads", "map", "written-again", "exists",
        "matched-after-created", "matched-reads-created", "path-other-target",
        "path-later-row-writes-first", "path-create-and-match"])
def test_merge_actions_over_rows_answer_as_statements_of_their_own(tmp_path, rows, each, actions):
    ids = MERGE_IDS if "$ids" in rows else [1, 2, 3, 4, 5]
    answers = []
    for place in (tmp_path / "combined", tmp_path / "separate", None, None):
        if place:
            place.mkdir()
        kw = native.KnotWright(str(place)) if place else native.KnotWright()
        kw.execute(MESH)
        ret = " RETURN n.k AS k, n.t AS t"
        if len(answers) % 2 == 0:
            got = kw.execute(rows + actions + ret, {"ids": ids}).to_pylist()
        else:
            got = [row for i in ids
                   for row in kw.execute(each + actions + ret, {"i": i}).to_pylist()]
        if place:
            # Read again after reopening: what the project stored.
            kw.close()
            kw = native.KnotWright(str(place))
        answers.append((got, kw.execute(MERGE_STATE).to_pylist()))
    assert answers[0] == answers[1]
    assert answers[2] == answers[3] == answers[0]


# A row matching what an earlier row created meets what that row's ON CREATE wrote.
@pytest.mark.parametrize("actions, answer, stored", [
    ("ON CREATE SET n.a = size([(n)--(m) | m])", [{"a": 0}, {"a": 0}], {"a": 0, "k": 1}),
    ("ON CREATE SET n.a = size([(n)--(m) | m]) ON MATCH SET n.c = n.a",
     [{"a": 0}, {"a": 0}], {"a": 0, "c": 0, "k": 1}),
], ids=["read", "written-from"])
def test_merge_row_matching_an_earlier_created_row_reads_its_writes(actions, answer, stored):
    kw = native.KnotWright()
    got = kw.execute("UNWIND [1, 1] AS i MERGE (n:X {k: i}) " + actions + " RETURN n.a AS a")
    assert got.to_pylist() == answer
    assert kw.execute("MATCH (n:X) RETURN properties(n) AS p").to_pylist() == [{"p": stored}]
