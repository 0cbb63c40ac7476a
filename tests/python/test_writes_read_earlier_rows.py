"""A write clause over rows that meet one entity more than once: each row reads what the rows
before it wrote, as a row-at-a-time reading of the statement gives, in memory and on a project;
and the write counters of SET count removed values, not overwritten ones."""

import pytest

from knotwright import _knotwright_rs as native


def engine(kind, tmp_path):
    return native.KnotWright(str(tmp_path)) if kind == "project" else native.KnotWright()


# (setup, statement, rows answered or None, check query, rows it reads)
CASES = [
    pytest.param(
        None,
        "UNWIND ['x', 'x', 'y'] AS w MERGE (n:Word {w: w}) "
        "ON CREATE SET n.c = 1 ON MATCH SET n.c = n.c + 1",
        None, "MATCH (n:Word) RETURN n.w AS w, n.c AS c ORDER BY w",
        [{"w": "x", "c": 2}, {"w": "y", "c": 1}], id="merge-node-counter"),
    pytest.param(
        None,
        "UNWIND [1, 2, 3] AS i MERGE (n:C {k: 'k'}) "
        "ON CREATE SET n.v = i ON MATCH SET n.v = n.v + i RETURN n.v AS v",
        [{"v": 1}, {"v": 3}, {"v": 6}], "MATCH (n:C) RETURN n.v AS v", [{"v": 6}],
        id="merge-node-returns-each-row"),
    pytest.param(
        None,
        "UNWIND ['b', 'a', 'b', 'c', 'a', 'b'] AS w MERGE (n:Word {w: w}) "
        "ON CREATE SET n.c = 1 ON MATCH SET n.c = n.c + 1 RETURN n.w AS w, n.c AS c",
        [{"w": "b", "c": 1}, {"w": "a", "c": 1}, {"w": "b", "c": 2}, {"w": "c", "c": 1},
         {"w": "a", "c": 2}, {"w": "b", "c": 3}],
        "MATCH (n:Word) RETURN n.w AS w, n.c AS c ORDER BY w",
        [{"w": "a", "c": 2}, {"w": "b", "c": 3}, {"w": "c", "c": 1}], id="merge-keeps-row-order"),
    pytest.param(
        "CREATE (:P {id: 1}), (:P {id: 2})",
        "UNWIND [1, 1, 1] AS i MATCH (a:P {id: 1}), (b:P {id: 2}) MERGE (a)-[r:T]->(b) "
        "ON CREATE SET r.n = 1 ON MATCH SET r.n = r.n + 1 RETURN r.n AS n",
        [{"n": 1}, {"n": 2}, {"n": 3}], "MATCH ()-[r:T]->() RETURN r.n AS n", [{"n": 3}],
        id="merge-relationship-counter"),
    pytest.param(
        "CREATE (:I {v: 11})", "UNWIND [1, 2, 3] AS i MATCH (n:I) SET n.v = n.v + i",
        None, "MATCH (n:I) RETURN n.v AS v", [{"v": 17}], id="set-property"),
    pytest.param(
        "CREATE (:I {v: 11})",
        "UNWIND [1, 2, 3] AS i MATCH (n:I) SET n += {v: n.v + i} RETURN n.v AS v",
        [{"v": 12}, {"v": 14}, {"v": 17}], "MATCH (n:I) RETURN n.v AS v", [{"v": 17}],
        id="set-merge-map"),
    pytest.param(
        "CREATE (:I {v: 11, w: 5})",
        "UNWIND [1, 2] AS i MATCH (n:I) SET n = {v: coalesce(n.w, 0) + i}",
        None, "MATCH (n:I) RETURN n.v AS v, n.w AS w", [{"v": 2, "w": None}],
        id="set-replace-map-drops-for-later-rows"),
    pytest.param(
        "CREATE (:I {v: 11, w: 5})",
        "UNWIND [1, 2] AS i MATCH (n:I) SET n.w = null, n.v = coalesce(n.w, 100) + i",
        None, "MATCH (n:I) RETURN n.v AS v, n.w AS w", [{"v": 102, "w": None}],
        id="removal-read-by-later-row"),
    pytest.param(
        "CREATE (:I {v: 11})",
        "UNWIND [1, 2] AS i MATCH (a:I) WITH a, i MATCH (b:I) SET a.v = b.v + i",
        None, "MATCH (n:I) RETURN n.v AS v", [{"v": 14}], id="read-through-another-variable"),
    pytest.param(
        "CREATE (:I {v: 11})",
        "UNWIND [1, null, 3] AS x MATCH (n:I) SET n.v = CASE WHEN n.v IS NULL THEN x END "
        "RETURN n.v AS v",
        [{"v": None}, {"v": None}, {"v": 3}], "MATCH (n:I) RETURN n.v AS v", [{"v": 3}],
        id="null-then-value"),
    pytest.param(
        "CREATE (:I {v: 11})",
        "UNWIND [1, 2] AS x MATCH (n:I) SET n.v = CASE WHEN x = 1 THEN n.v + 1 END",
        None, "MATCH (n:I) RETURN n.v AS v", [{"v": None}], id="value-then-null"),
    pytest.param(
        "CREATE (:I {v: 1}), (:I {v: 2})",
        "UNWIND [10, 20] AS i MATCH (n:I) SET n.v = n.v + i",
        None, "MATCH (n:I) RETURN n.v AS v ORDER BY v", [{"v": 31}, {"v": 32}],
        id="two-entities-each-twice"),
    pytest.param(
        "CREATE (:P {n: 'A'}), (:P {n: 'B'})",
        "MATCH (a:P), (b:P) WHERE a <> b WITH a, b ORDER BY a.n "
        "SET a.x = a.n + '1', b.x = b.n + '2'",
        None, "MATCH (n:P) RETURN n.n AS n, n.x AS x ORDER BY n",
        [{"n": "A", "x": "A2"}, {"n": "B", "x": "B1"}], id="last-row-wins-under-either-variable"),
    # Entities met inside a path, a list or a map, or read again by a pattern comprehension.
    pytest.param(
        "CREATE (:C {v: 1})-[:R]->(:D {v: 2})",
        "MATCH p = (:C)-[:R]->(:D) UNWIND [1, 2, 3] AS i WITH p, i, last(nodes(p)) AS b "
        "SET b.v = b.v + i RETURN [x IN nodes(p) | x.v] AS vs",
        [{"vs": [1, 3]}, {"vs": [1, 5]}, {"vs": [1, 8]}], "MATCH (n:D) RETURN n.v AS v",
        [{"v": 8}], id="node-inside-a-path"),
    pytest.param(
        "CREATE (:C)-[:R {w: 1}]->(:D)",
        "MATCH p = (:C)-[r:R]->(:D) UNWIND [1, 2] AS i WITH p, r, i "
        "SET r.w = relationships(p)[0].w + i RETURN relationships(p)[0].w AS w",
        [{"w": 2}, {"w": 4}], "MATCH ()-[r:R]->() RETURN r.w AS w", [{"w": 4}],
        id="relationship-inside-a-path"),
    pytest.param(
        "CREATE (:I {v: 1}), (:I {v: 5})",
        "MATCH (n:I) WITH n ORDER BY n.v WITH collect(n) AS ns UNWIND ns AS m "
        "SET m.v = ns[0].v + m.v RETURN m.v AS v",
        [{"v": 2}, {"v": 7}], "MATCH (n:I) RETURN n.v AS v ORDER BY v", [{"v": 2}, {"v": 7}],
        id="list-entity-written-by-an-earlier-row"),
    pytest.param(
        "CREATE (:I {v: 11})",
        "MATCH (a:I) UNWIND [1, 2, 3] AS i WITH i, a, [a] AS l SET a.v = l[0].v + i "
        "RETURN l[0].v AS v",
        [{"v": 12}, {"v": 14}, {"v": 17}], "MATCH (n:I) RETURN n.v AS v", [{"v": 17}],
        id="list-entity-read-after-the-write"),
    pytest.param(
        "CREATE (:I {v: 11})",
        "MATCH (a:I) UNWIND [1, 2] AS i WITH i, a, {m: [a]} AS k "
        "SET a.w = coalesce(k.m[0].w, 0) + i RETURN k.m[0].w AS w",
        [{"w": 1}, {"w": 3}], "MATCH (n:I) RETURN n.w AS w", [{"w": 3}],
        id="new-property-of-an-entity-inside-a-map"),
    pytest.param(
        "CREATE (:I {v: 1}), (:I {v: 5})",
        "MATCH (n:I) WITH n ORDER BY n.v WITH collect(n) AS ns UNWIND ns AS m "
        "SET m.v = m.v + 1 RETURN [x IN ns | x.v] AS vs",
        [{"vs": [2, 5]}, {"vs": [2, 6]}], "MATCH (n:I) RETURN n.v AS v ORDER BY v",
        [{"v": 2}, {"v": 6}], id="list-read-only-after-the-clause"),
    pytest.param(
        "CREATE (:I {v: 1}), (:I {v: 5})",
        "MATCH (n:I) WITH n ORDER BY n.v WITH collect(n) AS ns UNWIND ns AS m "
        "SET m.v = m.v + size(ns) RETURN size(ns) AS k, ns[1].v AS last",
        [{"k": 2, "last": 5}, {"k": 2, "last": 7}], "MATCH (n:I) RETURN n.v AS v ORDER BY v",
        [{"v": 3}, {"v": 7}], id="list-counted-and-read-after-the-clause"),
    pytest.param(
        "CREATE (:I {v: 1, w: 2})",
        "MATCH (a:I) WITH a, a AS b, [a] AS l REMOVE a.v RETURN b.v AS v, l[0].v AS inside",
        [{"v": None, "inside": None}], "MATCH (n:I) RETURN n.v AS v, n.w AS w",
        [{"v": None, "w": 2}], id="remove-seen-by-other-holders"),
    pytest.param(
        "CREATE (:I:K {v: 1})",
        "UNWIND [1, 2] AS i MATCH (a:I) WITH a, i, [a] AS l "
        "SET a:L, a.v = size(labels(l[0])) + i RETURN labels(l[0]) AS inside",
        [{"inside": ["I", "K", "L"]}, {"inside": ["I", "K", "L"]}],
        "MATCH (n:L) RETURN n.v AS v", [{"v": 5}], id="labels-of-a-list-entity"),
    pytest.param(
        "CREATE (:I {v: 1})", "MATCH (a:I) WITH a, a AS b SET a.v = 5 RETURN b.v AS v",
        [{"v": 5}], "MATCH (n:I) RETURN n.v AS v", [{"v": 5}], id="other-variable-of-the-row"),
    pytest.param(
        "CREATE (:W {w: 'x', c: 10})",
        "MATCH (a:W) WITH collect(a) AS ws UNWIND [1, 2] AS i MERGE (n:W {w: 'x'}) "
        "ON MATCH SET n.c = ws[0].c + i RETURN n.c AS c, ws[0].c AS seen",
        [{"c": 11, "seen": 11}, {"c": 13, "seen": 13}], "MATCH (n:W) RETURN n.c AS c",
        [{"c": 13}], id="merge-reads-a-list-entity"),
    pytest.param(
        "CREATE (:C)-[:R]->(:D {v: 0})",
        "UNWIND [1, 2, 3] AS i MATCH (c:C)-[:R]->(d:D) "
        "SET d.v = d.v + i, c.s = [(c)-[:R]->(x) | x.v][0] + 100 RETURN c.s AS s",
        [{"s": 101}, {"s": 103}, {"s": 106}], "MATCH (c:C) RETURN c.s AS s", [{"s": 106}],
        id="pattern-comprehension-reads-an-earlier-row"),
    pytest.param(
        "CREATE (:C)-[:R]->(:D)",
        "UNWIND [1, 2, 3] AS i MATCH (c:C) "
        "SET c.n = coalesce(c.n, 0) + size([(c)-[:R]->(x) WHERE c.n IS NULL | x]) "
        "RETURN c.n AS n",
        [{"n": 1}, {"n": 1}, {"n": 1}], "MATCH (c:C) RETURN c.n AS n", [{"n": 1}],
        id="pattern-comprehension-reads-its-own-target"),
    pytest.param(
        "CREATE (:C {k: 1, s: 0})-[:R]->(:C {k: 2, s: 0})-[:R]->(:C {k: 3, s: 0})",
        "MATCH (c:C) WITH c ORDER BY c.k DESC "
        "SET c.s = coalesce([(c)-[:R]->(x) | x.s][0], 10) + 1, c.t = [(c)-[:R]->(x) | x][0].s "
        "RETURN c.k AS k, c.s AS s, c.t AS t",
        [{"k": 3, "s": 11, "t": None}, {"k": 2, "s": 12, "t": 11},
         {"k": 1, "s": 13, "t": 12}],
        "MATCH (c:C) RETURN c.k AS k, c.s AS s ORDER BY k",
        [{"k": 1, "s": 13}, {"k": 2, "s": 12}, {"k": 3, "s": 11}],
        id="pattern-comprehension-reads-a-neighbour-an-earlier-row-wrote"),
    # A user's map keyed like a node is a map: it holds what it was given, not the node's values.
    pytest.param(
        "CREATE (:X {n: 0})",
        "MATCH (a:X) UNWIND [1, 2, 3] AS i WITH a, i, {node_uuid: a.node_uuid, n: 100} AS m "
        "SET a.n = a.n + i RETURN i, m.n AS mn, a.n AS an",
        [{"i": 1, "mn": 100, "an": 1}, {"i": 2, "mn": 100, "an": 3}, {"i": 3, "mn": 100, "an": 6}],
        "MATCH (a:X) RETURN a.n AS n", [{"n": 6}], id="user-map-keyed-like-a-node"),
    pytest.param(
        "CREATE (:X {n: 0})",
        "MATCH (a:X) UNWIND [1, 2, 3] AS i WITH a, i, [{node_uuid: a.node_uuid, n: 100}] AS m "
        "SET a.n = a.n + m[0].n RETURN i, m[0].n AS mn, a.n AS an",
        [{"i": 1, "mn": 100, "an": 100}, {"i": 2, "mn": 100, "an": 200},
         {"i": 3, "mn": 100, "an": 300}],
        "MATCH (a:X) RETURN a.n AS n", [{"n": 300}], id="list-of-user-maps-keyed-like-a-node"),
    pytest.param(
        "CREATE (:X {n: 0})",
        "MATCH (a:X) UNWIND [1, 2] AS i WITH a, i, {node_uuid: a.node_uuid, held: a} AS m "
        "SET a.n = a.n + i RETURN i, m.held.n AS hn",
        [{"i": 1, "hn": 1}, {"i": 2, "hn": 3}],
        "MATCH (a:X) RETURN a.n AS n", [{"n": 3}], id="node-inside-a-user-map-keyed-like-a-node"),
]


@pytest.mark.parametrize("kind", ["memory", "project"])
@pytest.mark.parametrize("setup, statement, answer, check, stored", CASES)
def test_each_row_reads_the_writes_before_it(tmp_path, kind, setup, statement, answer, check,
                                             stored):
    kw = engine(kind, tmp_path)
    if setup:
        kw.execute(setup)
    rows = kw.execute(statement).to_pylist()
    if answer is not None:
        assert rows == answer
    assert kw.execute(check).to_pylist() == stored
    if kind == "project":
        assert native.KnotWright(str(tmp_path)).execute(check).to_pylist() == stored


def test_distinct_entities_each_take_their_own_row(tmp_path):
    kw = engine("project", tmp_path)
    kw.execute("UNWIND range(1, 50) AS i CREATE (:N {k: i, v: 0})")
    kw.execute("UNWIND range(1, 50) AS i MATCH (n:N {k: i}) SET n.v = n.v + i * 2")
    assert kw.execute("MATCH (n:N) RETURN sum(n.v) AS s").to_pylist() == [{"s": 2550}]


COUNTED = ["properties_set", "properties_removed"]


@pytest.mark.parametrize(
    "statement, counts",
    [
        ("MATCH (n:X) SET n.s = 'back'", (3, 0)),
        ("MATCH (n:X) SET n += {s: 'back'}", (3, 0)),
        ("MATCH (n:X) WITH n, {s: 'back'} AS m SET n += m", (3, 0)),
        ("MATCH (n:X) SET n.s = null", (0, 3)),
        ("MATCH (n:X) SET n += {s: null}", (0, 3)),
        ("MATCH (n:X) SET n = {s: 'back'}", (3, 3)),
        ("MATCH (n:X) WITH n, {s: 'back'} AS m SET n = m", (3, 3)),
        ("MATCH (n:X) REMOVE n.s", (0, 3)),
        ("MATCH (n:X) MERGE (m:X {s: n.s}) ON MATCH SET m.s = 'back'", (3, 0)),
    ],
)
def test_set_counts_what_it_removes_not_what_it_overwrites(statement, counts):
    kw = native.KnotWright()
    kw.execute("CREATE (:X {s: 'a', t: 1}), (:X {s: 'b', t: 2}), (:X {s: 'c', t: 3})")
    row = kw.execute(statement).to_pylist()[0]
    assert tuple(row[name] for name in COUNTED) == counts


# A clause whose rows meet one entity more than once goes in runs; its counters are those of the
# same clause over one row an entity: each value written counts once, whatever the runs.
@pytest.mark.parametrize(
    "statement, counts",
    [
        ("MATCH (a:X {t: 1}) SET a.x = 1, a.y = 2", (2, 0)),
        ("UNWIND [1, 2] AS i MATCH (a:X {t: 1}) SET a.x = i, a.y = i", (2, 0)),
        ("UNWIND [1, 2, 3] AS i MATCH (a:X {t: 1}) SET a.x = coalesce(a.x, 0) + i", (1, 0)),
        ("UNWIND [1, 2, 3] AS i MATCH (a:X {t: 1})-[:R]->(b) "
         "SET b.q = [(a)-[:R]->(c) | c.t][0] + i", (1, 0)),
        ("UNWIND [1, 2, 3] AS i MATCH (a:X {t: 1})-[:R]->(b) "
         "SET b.t = [(a)-[:R]->(c) | c.t][0] + i, b.r = i", (2, 0)),
        ("UNWIND [1, 2] AS i MATCH (a:X) SET a.t = a.t + i", (3, 0)),
    ],
)
def test_runs_count_each_value_once(statement, counts):
    kw = native.KnotWright()
    kw.execute("CREATE (:X {s: 'a', t: 1})-[:R]->(:X {s: 'b', t: 2}), (:X {s: 'c', t: 3})")
    row = kw.execute(statement).to_pylist()[0]
    assert tuple(row[name] for name in COUNTED) == counts
