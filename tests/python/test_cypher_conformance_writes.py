"""Cypher statements a user writes every day, in memory and over a project directory: DELETE of
expressions, SET from an entity or a map value, min and max over lists and maps, a
variable-length pattern over a bound relationship list, CREATE endpoints taken from a list, text
of a date held in a mixed-type property, and the error texts a user reads."""

import random

import pytest

import knotwright

AB = "CREATE (:A {n: 1, s: 'a'})-[:R {w: 5}]->(:B {n: 2})"
CHAIN = "CREATE (:N {n: 1})-[:T]->(:N {n: 2})-[:T]->(:N {n: 3})"
MIXED = "CREATE (:M {v: 42}), (:M {v: date('2020-01-02')}), (:M {v: true})"
ROUTE = (
    "CREATE (a {p: 1}), (b), (n) WITH a, b, [a] + collect(n) + [b] AS l "
    "UNWIND [0, 1] AS i WITH l[i] AS n1, l[i+1] AS n2 CREATE (n1)-[:T]->(n2)"
)


@pytest.fixture(params=["memory", "project"])
def engine(request, tmp_path):
    if request.param == "memory":
        return knotwright.KnotWright()
    return knotwright.KnotWright(str(tmp_path))


def rows_of(table):
    """The rows as tuples in column order, with the column names."""
    names = table.schema.names
    return names, [tuple(row[name] for name in names) for row in table.to_pylist()]


# (setup statements, query, column names, rows)
ROWS = [
    # SET from an entity: the entity stands for its properties.
    ([AB], "MATCH (a:A), (b:B) SET b = a RETURN b.n AS n, b.s AS s", ["n", "s"], [(1, "a")]),
    ([AB], "MATCH (a:A), (b:B) SET b += a RETURN b.n AS n, b.s AS s", ["n", "s"], [(1, "a")]),
    ([AB, "CREATE (:C {k: 9})"], "MATCH (a:A), (c:C) SET c += a RETURN c.k AS k, c.s AS s",
     ["k", "s"], [(9, "a")]),
    ([AB, "CREATE (:C {k: 9})"], "MATCH (a:A), (c:C) SET c = a RETURN c.k AS k, c.s AS s",
     ["k", "s"], [(None, "a")]),
    ([AB, "CREATE (:C {k: 9})"],
     "MATCH (a:A), (c:C) SET c = properties(a) RETURN c.k AS k, c.n AS n, c.s AS s",
     ["k", "n", "s"], [(None, 1, "a")]),
    ([AB], "MATCH ()-[r:R]->(b:B) SET b += r RETURN b.n AS n, b.w AS w", ["n", "w"], [(2, 5)]),
    ([AB], "MATCH (a:A)-[r:R]->() SET r += a RETURN r.w AS w, r.s AS s", ["w", "s"],
     [(5, "a")]),
    ([AB], "MATCH (a:A)-[r:R]->() SET r = a RETURN r.w AS w, r.n AS n", ["w", "n"], [(None, 1)]),
    ([AB], "MATCH (b:B) WITH b, {n: 7, t: true} AS m SET b += m RETURN b.n AS n, b.t AS t",
     ["n", "t"], [(7, True)]),
    ([AB], "MATCH (a:A) WITH a, {s: null} AS m SET a += m RETURN a.n AS n, a.s AS s",
     ["n", "s"], [(1, None)]),
    ([AB], "MATCH (a:A), (b:B) SET b = a WITH b MATCH (x {s: 'a'}) RETURN x.n AS n ORDER BY n",
     ["n"], [(1,), (1,)]),
    ([AB, "CREATE (:C {k: 9})"],
     "UNWIND [{k: 1}, {s: 'x'}] AS m MATCH (c:C) SET c += m RETURN c.k AS k, c.s AS s",
     ["k", "s"], [(1, None), (1, "x")]),
    # min and max take Cypher's order of lists and maps.
    ([], "UNWIND [[1], [2], [2, 1]] AS x RETURN max(x) AS m", ["m"], [([2, 1],)]),
    ([], "UNWIND [[1], [2], [2, 1]] AS x RETURN min(x) AS m", ["m"], [([1],)]),
    ([], "UNWIND [[1, 2], [1], []] AS x RETURN min(x) AS lo, max(x) AS hi", ["lo", "hi"],
     [([], [1, 2])]),
    ([], "UNWIND [{a: 1}, {a: 3}, {a: 2}] AS x RETURN max(x) AS hi, min(x) AS lo", ["hi", "lo"],
     [({"a": 3}, {"a": 1})]),
    ([], "UNWIND [{k: 1, v: [3]}, {k: 1, v: [2, 5]}, {k: 2, v: [0]}] AS p "
         "RETURN p.k AS k, max(p.v) AS m ORDER BY k", ["k", "m"], [(1, [3]), (2, [0])]),
    ([], "UNWIND [] AS x RETURN max([x]) AS m", ["m"], [(None,)]),
    # A variable-length pattern over a bound relationship list follows exactly that list.
    ([CHAIN], "MATCH ()-[r1]->()-[r2]->() WITH [r1, r2] AS rs LIMIT 1 "
              "MATCH (f)-[rs*]->(s) RETURN count(*) AS c", ["c"], [(1,)]),
    ([CHAIN], "MATCH ({n: 1})-[r1]->()-[r2]->() WITH [r1, r2] AS rs "
              "MATCH (f)-[rs*]->(s) RETURN f.n AS f, s.n AS s", ["f", "s"], [(1, 3)]),
    ([CHAIN], "MATCH ({n: 1})-[r1]->()-[r2]->() WITH [r2, r1] AS rs "
              "MATCH (f)-[rs*]->(s) RETURN count(*) AS c", ["c"], [(0,)]),
    ([CHAIN], "MATCH ()-[r]->() WITH collect(r) AS rs MATCH ()-[q]->() "
              "RETURN count(*) AS c, sum(CASE WHEN q = rs[0] THEN 1 ELSE 0 END) AS same",
     ["c", "same"], [(2, 1)]),
    # CREATE endpoints from a list of nodes of different property shapes.
    ([], "CREATE (a {p: 1}), (b), (n) WITH a, b, [a] + collect(n) + [b] AS l "
         "RETURN size(l) AS size, l[0].p AS first, l[2].p AS last", ["size", "first", "last"],
     [(3, 1, None)]),
    ([ROUTE], "MATCH (x {p: 1})-[:T]->()-[:T]->(z) RETURN count(z) AS c", ["c"], [(1,)]),
    ([ROUTE], "MATCH ()-[t:T]->() RETURN count(t) AS c", ["c"], [(2,)]),
    # A date in a mixed-type property prints as a date does.
    ([MIXED], "MATCH (n:M) RETURN toString(n.v) AS s ORDER BY s", ["s"],
     [("2020-01-02",), ("42",), ("true",)]),
    (["CREATE (:M {v: 'x'}), (:M {v: localtime('09:05')}), (:M {v: duration('P1D')})"],
     "MATCH (n:M) RETURN toString(n.v) AS s ORDER BY s", ["s"], [("09:05",), ("P1D",), ("x",)]),
]


@pytest.mark.parametrize("setup, query, names, rows", ROWS)
def test_rows(engine, setup, query, names, rows):
    for statement in setup:
        engine.execute(statement)
    assert rows_of(engine.execute(query)) == (names, rows)


# (setup statements, query, exception, exact message)
ERRORS = [
    ([AB], "MATCH (b:B) WITH b, 1 AS m SET b = m", knotwright.ExecutionError,
     "SET map expression must evaluate to a map"),
    ([AB], "UNWIND [{n: 1}, 2] AS m MATCH (b:B) SET b += m", knotwright.ExecutionError,
     "SET source is not a map"),
    ([AB], "MATCH (a:A) DETACH DELETE a SET a.n = 3", knotwright.ExecutionError,
     "cannot SET a property on an entity deleted in this statement"),
    ([AB], "MATCH (a:A), (b:B) DETACH DELETE b SET b = a", knotwright.ExecutionError,
     "cannot SET properties on an entity deleted in this statement"),
    ([AB], "MATCH (a:A) DETACH DELETE a SET a += {n: 3}", knotwright.ExecutionError,
     "cannot SET properties on an entity deleted in this statement"),
    ([AB], "MATCH (a:A) DETACH DELETE a REMOVE a.n", knotwright.ExecutionError,
     "cannot REMOVE a property from an entity deleted in this statement"),
    ([AB], "MATCH (a:A) DETACH DELETE a SET a:C", knotwright.ExecutionError,
     "cannot mutate labels on an entity deleted in this statement"),
    ([AB], "MATCH ()-[r:R]->() SET r:C", knotwright.PlanError,
     "label mutation target is not a bound node"),
    ([AB], "UNWIND [1] AS x REMOVE x:C", knotwright.PlanError,
     "label mutation target is not a bound node"),
    ([], "MERGE (n:P {k: null})", knotwright.ExecutionError, "MERGE property `k` cannot be null"),
    ([AB], "MATCH (a:A), (b:B) MERGE (a)-[:K {w: null}]->(b)", knotwright.ExecutionError,
     "MERGE property `w` cannot be null"),
    ([AB], "MATCH (n:A) WITH {k: n.n} AS m DELETE m.k", knotwright.ExecutionError,
     "DELETE target must evaluate to a node, relationship, or path"),
    ([AB], "MATCH (n:A) WITH {k: n} AS m DELETE m", knotwright.ExecutionError,
     "DELETE target must evaluate to a node, relationship, or path"),
    ([AB], "MATCH (n:A) WITH [n, 1] AS l DETACH DELETE l", knotwright.ExecutionError,
     "DELETE target must evaluate to a node, relationship, or path"),
    ([], "RETURN 9223372036854775807 + 1 AS v", knotwright.ExecutionError,
     "integer overflow in +"),
    ([], "RETURN -9223372036854775807 - 2 AS v", knotwright.ExecutionError,
     "integer overflow in -"),
    ([], "RETURN 4611686018427387904 * 2 AS v", knotwright.ExecutionError,
     "integer overflow in *"),
    ([], "WITH -9223372036854775807 - 1 AS m RETURN -m AS v", knotwright.ExecutionError,
     "integer overflow in -"),
    ([], "UNWIND [9223372036854775807] AS x RETURN x + 1 AS v", knotwright.ExecutionError,
     "integer overflow in +"),
    ([], "UNWIND [9223372036854775807, 'a'] AS x WITH x LIMIT 1 RETURN x + 1 AS v",
     knotwright.ExecutionError, "integer overflow in +"),
    ([], "UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS v", knotwright.ExecutionError,
     "integer overflow in sum"),
    ([], "RETURN 1 / 0 AS v", knotwright.ExecutionError, "division by zero"),
    ([], "RETURN 1 % 0 AS v", knotwright.ExecutionError, "division by zero"),
    ([], "UNWIND [0] AS x RETURN 7 % x AS v", knotwright.ExecutionError, "division by zero"),
    (["CREATE (:A {n: 9223372036854775807})"], "MATCH (a:A) SET a.n = a.n + 1",
     knotwright.ExecutionError, "integer overflow in +"),
    ([], "CREATE (n {v: 9223372036854775807 + 1})", knotwright.ExecutionError,
     "integer overflow in +"),
]


@pytest.mark.parametrize("setup, query, error, message", ERRORS)
def test_errors(engine, setup, query, error, message):
    for statement in setup:
        engine.execute(statement)
    with pytest.raises(error) as raised:
        engine.execute(query)
    assert str(raised.value) == message


NODES = "MATCH (n) RETURN n.n AS n ORDER BY n"
EDGES = "MATCH ()-[r]->() RETURN count(r) AS c"
DELETE_COUNTERS = ["nodes_deleted", "edges_deleted", "properties_removed"]

# (setup, statement, (nodes deleted, relationships deleted, properties removed), nodes left,
#  relationships left)
DELETES = [
    ("CREATE (:U {n: 1})-[:F]->(:V {n: 2})",
     "MATCH (:U)-[:F]->(n) WITH collect(n) AS ns DETACH DELETE ns[0]", (1, 1, 1), [1], 0),
    ("CREATE (:A {n: 1}), (:A {n: 2})", "MATCH (n) WITH {k: n} AS m DELETE m.k", (2, 0, 2), [],
     0),
    (AB, "MATCH p=()-->() DETACH DELETE nodes(p)[0]", (1, 1, 3), [2], 0),
    (AB, "MATCH p=()-->() DETACH DELETE nodes(p)", (2, 1, 4), [], 0),
    (AB, "MATCH p=()-[r]->() DELETE r, nodes(p)", (2, 1, 4), [], 0),
    ("CREATE (:U {n: 1}), (:V {n: 2})", "MATCH p=(:U) DELETE nodes(p)", (1, 0, 1), [2], 0),
    (AB, "MATCH p=()-[r]->() DELETE relationships(p)", (0, 1, 1), [1, 2], 0),
    (AB, "MATCH p=()-->() WITH p DELETE p", (2, 1, 4), [], 0),
    (AB, "MATCH (n) WITH collect(n) AS ns DETACH DELETE ns", (2, 1, 4), [], 0),
    (AB, "MATCH (a:A)-[r]->(b) DELETE [a, r, b]", (2, 1, 4), [], 0),
    (AB, "MATCH (a:A)-[r]->() DETACH DELETE startNode(r)", (1, 1, 3), [2], 0),
    (AB, "MATCH (a:A), (b:B) DETACH DELETE CASE WHEN a.n > b.n THEN a ELSE b END", (1, 1, 2),
     [1], 0),
    (AB, "OPTIONAL MATCH (x:Nope) WITH {k: x} AS m DELETE m.k", (0, 0, 0), [1, 2], 1),
    (AB, "MATCH (a:A) DETACH DELETE a WITH a MATCH (b:B) DELETE [a, b]", (2, 1, 4), [], 0),
    # A node created by the statement held no stored value, so deleting it removes none.
    (AB, "CREATE (c {n: 3}) WITH c MATCH (b:B) DELETE [c, b][0]", (1, 0, 0), [1, 2], 1),
    (AB, "CREATE (x:C {k: 9, j: 2}) DELETE x", (1, 0, 0), [1, 2], 1),
    (AB, "CREATE (x {n: 5})-[:T {w: 1}]->({n: 6}) DETACH DELETE x", (1, 1, 0), [1, 2, 6], 1),
    (AB, "MERGE (m:M {k: 1}) DELETE m", (1, 0, 0), [1, 2], 1),
    (AB, "MATCH (a:A) CREATE (c {n: 3}) DETACH DELETE a, c", (2, 1, 3), [2], 0),
    # An entity chosen by CASE among entities of either kind.
    (AB, "MATCH (a:A)-[r]->(b) DETACH DELETE CASE WHEN a.n < b.n THEN r ELSE a END", (0, 1, 1),
     [1, 2], 0),
]


@pytest.mark.parametrize("setup, statement, counters, nodes, edges", DELETES)
def test_delete_of_expressions(tmp_path, setup, statement, counters, nodes, edges):
    for kw in (knotwright.KnotWright(), knotwright.KnotWright(str(tmp_path))):
        kw.execute(setup)
        summary = kw.execute(statement).to_pylist()[0]
        assert tuple(summary[name] for name in DELETE_COUNTERS) == counters
        assert [row["n"] for row in kw.execute(NODES).to_pylist()] == nodes
        assert kw.execute(EDGES).to_pylist() == [{"c": edges}]
    reopened = knotwright.KnotWright(str(tmp_path))
    assert [row["n"] for row in reopened.execute(NODES).to_pylist()] == nodes
    assert reopened.execute(EDGES).to_pylist() == [{"c": edges}]


# (statement, properties removed, what the nodes hold afterwards): a REMOVE counts the values it
# took away, never the names it was given.
X3 = "CREATE (:X {n: 1, a: 1}), (:X {n: 2}), (:X {n: 3, a: 3})-[:R {w: 1}]->(:Y {n: 4})"
REMOVES = [
    ("MATCH (n:X) REMOVE n.never_set", 0, [["a"], [], ["a"]]),
    ("MATCH (n:X) REMOVE n.a", 2, [[], [], []]),
    ("MATCH (n:X) REMOVE n.a, n.a", 2, [[], [], []]),
    ("MATCH (n:X) REMOVE n.a, n.never_set", 2, [[], [], []]),
    ("MATCH (n:X {n: 2}) REMOVE n.a", 0, [["a"], [], ["a"]]),
    ("MATCH (n:X), (m:X) REMOVE n.a", 2, [[], [], []]),
    ("MATCH (n:X) SET n.b = 1 REMOVE n.b", 3, [["a"], [], ["a"]]),
    ("MATCH ()-[r:R]->() REMOVE r.w, r.never_set", 1, [["a"], [], ["a"]]),
    ("CREATE (n:Z {c: 1}) REMOVE n.c, n.d", 1, [["a"], [], ["a"]]),
]


@pytest.mark.parametrize("statement, removed, keys", REMOVES)
def test_remove_counts_the_values_it_took_away(tmp_path, statement, removed, keys):
    shown = "MATCH (n:X) RETURN [k IN keys(n) WHERE k <> 'n'] AS k ORDER BY n.n"
    for kw in (knotwright.KnotWright(), knotwright.KnotWright(str(tmp_path))):
        kw.execute(X3)
        assert kw.execute(statement).to_pylist()[0]["properties_removed"] == removed
        assert [row["k"] for row in kw.execute(shown).to_pylist()] == keys


# (statement, exact message): refused whole, in memory and over a project.
REFUSED_DELETES = [
    ("MATCH (n) WITH collect(n) AS ns DELETE ns",
     "Cannot delete node, because it still has relationships. To delete this node, you must "
     "first delete its relationships, or use DETACH DELETE."),
    # A UUID is a plain value, even the one that names an entity.
    ("MATCH (a:A) WITH a.node_uuid AS u MATCH (x:A) DETACH DELETE u",
     "DELETE target must evaluate to a node, relationship, or path"),
    ("MATCH (a:A) DETACH DELETE a.node_uuid",
     "DELETE target must evaluate to a node, relationship, or path"),
    ("MATCH ()-[r:R]->() DELETE r.edge_uuid",
     "DELETE target must evaluate to a node, relationship, or path"),
    ("MATCH (a:A) DETACH DELETE [a.node_uuid]",
     "DELETE target must evaluate to a node, relationship, or path"),
]


@pytest.mark.parametrize("statement, message", REFUSED_DELETES)
def test_a_refused_delete_changes_nothing(tmp_path, statement, message):
    for kw in (knotwright.KnotWright(), knotwright.KnotWright(str(tmp_path))):
        kw.execute(AB)
        with pytest.raises(knotwright.ExecutionError) as raised:
            kw.execute(statement)
        assert str(raised.value) == message
        assert [row["n"] for row in kw.execute(NODES).to_pylist()] == [1, 2]
        assert kw.execute(EDGES).to_pylist() == [{"c": 1}]
    reopened = knotwright.KnotWright(str(tmp_path))
    assert [row["n"] for row in reopened.execute(NODES).to_pylist()] == [1, 2]
    assert reopened.execute(EDGES).to_pylist() == [{"c": 1}]


def test_set_from_an_entity_is_stored(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))
    kw.execute(AB)
    kw.execute("CREATE (:C {k: 9})")
    summary = kw.execute("MATCH (a:A), (c:C) SET c = a").to_pylist()[0]
    assert (summary["properties_set"], summary["properties_removed"]) == (2, 1)
    summary = kw.execute("MATCH ()-[r:R]->(b:B) SET b += r").to_pylist()[0]
    assert (summary["properties_set"], summary["properties_removed"]) == (1, 0)
    summary = kw.execute("MATCH (a:A)-[r:R]->() SET r = a").to_pylist()[0]
    assert (summary["properties_set"], summary["properties_removed"]) == (2, 1)
    reopened = knotwright.KnotWright(str(tmp_path))
    table = reopened.execute("MATCH (c:C) RETURN c.k AS k, c.n AS n, c.s AS s")
    assert table.to_pylist() == [{"k": None, "n": 1, "s": "a"}]
    table = reopened.execute("MATCH (b:B) RETURN b.n AS n, b.w AS w")
    assert table.to_pylist() == [{"n": 2, "w": 5}]
    table = reopened.execute("MATCH ()-[r:R]->() RETURN r.n AS n, r.s AS s, r.w AS w")
    assert table.to_pylist() == [{"n": 1, "s": "a", "w": None}]


def test_min_and_max_of_lists_follow_python_order():
    # Lists of integers compare element by element, a prefix first, as Python's lists do.
    rng = random.Random(7)
    lists = [[rng.randrange(4) for _ in range(rng.randrange(1, 4))] for _ in range(60)]
    lists.append([])
    kw = knotwright.KnotWright()
    table = kw.execute(f"UNWIND {lists} AS x RETURN min(x) AS lo, max(x) AS hi")
    assert table.to_pylist() == [{"lo": min(lists), "hi": max(lists)}]
    groups = {}
    for i, value in enumerate(lists):
        groups.setdefault(i % 3, []).append(value)
    rows = ", ".join(f"{{g: {i % 3}, x: {value}}}" for i, value in enumerate(lists))
    table = kw.execute(f"UNWIND [{rows}] AS row RETURN row.g AS g, max(row.x) AS hi ORDER BY g")
    assert table.to_pylist() == [{"g": g, "hi": max(groups[g])} for g in sorted(groups)]


# A batch of new nodes large enough to be made as whole columns, then one made node by node
# over it: both read back whole, under the counters they reported.
BATCHES = [
    ("UNWIND range(1, 5000) AS x CREATE (:U {x: x, s: 'u' + toString(x), f: x * 0.5, b: x > 2})",
     5000, 20000),
    ("UNWIND range(5001, 5003) AS x CREATE (:U {x: x})", 3, 3),
    ("UNWIND range(1, 6000) AS x CREATE (n:V {y: x, k: 'v'}) RETURN count(n.y) AS c", None, None),
]


def test_a_batch_of_new_nodes_reads_back_with_its_counters(engine):
    for statement, nodes, properties in BATCHES:
        summary = engine.execute(statement).to_pylist()[0]
        if nodes is None:
            assert summary == {"c": 6000}
            continue
        assert (summary["nodes_created"], summary["properties_set"]) == (nodes, properties)
    names, rows = rows_of(engine.execute(
        "MATCH (n:U) RETURN count(*) AS c, sum(n.x) AS x, count(n.s) AS s, sum(n.f) AS f, "
        "count(n.b) AS b, min(n.x) AS lo, max(n.x) AS hi"))
    assert rows == [(5003, sum(range(1, 5004)), 5000, sum(range(1, 5001)) * 0.5, 5000, 1, 5003)]
    assert engine.execute("MATCH (n:U {x: 4321}) RETURN n.s AS s, n.b AS b").to_pylist() == [
        {"s": "u4321", "b": True}]
    assert engine.execute(
        "MATCH (n:V) WHERE n.k = 'v' RETURN count(*) AS c, sum(n.y) AS y, labels(n)[0] AS l"
    ).to_pylist() == [{"c": 6000, "y": sum(range(1, 6001)), "l": "V"}]


# Batches large enough to be made as whole columns, over a graph that holds nodes already:
# (stored nodes, the batch, a query, its rows). Each reads back as the nodes made one by one
# would, whatever the stored properties hold.
STORED_THEN_BATCH = [
    # The same label: the batch joins the stored rows.
    ("UNWIND range(1, 10) AS x CREATE (:U {x: x, s: 'a'})",
     "UNWIND range(11, 5010) AS x CREATE (:U {x: x})",
     "MATCH (n:U) RETURN count(*) AS c, sum(n.x) AS x, count(n.s) AS s",
     [(5010, sum(range(1, 5011)), 10)]),
    # Another label beside stored nodes, and a property name they hold as text.
    ("CREATE (:V {x: 'text'})",
     "UNWIND range(1, 5000) AS x CREATE (:U {x: x})",
     "MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c, min(n.x) AS lo ORDER BY l",
     [("U", 5000, 1), ("V", 1, "text")]),
    # Stored values of another kind under the same name keep their kind; so do the new ones.
    ("UNWIND range(1, 4) AS x CREATE (:U {x: x * 0.5})",
     "UNWIND range(1, 5000) AS x CREATE (:U {x: x})",
     "MATCH (n:U) WHERE n.x < 2 RETURN n.x AS x ORDER BY x",
     [(0.5,), (1,), (1.0,), (1.5,)]),
    # Stored lists, dates and nodes without properties stay as they were.
    ("CREATE (:U {l: [1, 2], d: date('2020-01-02')}), (:U)",
     "UNWIND range(1, 5000) AS x CREATE (:U {x: x, s: toString(x)})",
     "MATCH (n:U) WHERE n.x IS NULL RETURN n.l AS l, toString(n.d) AS d ORDER BY d",
     [([1, 2], "2020-01-02"), (None, None)]),
    # Earlier clauses of the statement delete or set what is stored.
    ("UNWIND range(1, 10) AS x CREATE (:U {x: x, s: 'a'})",
     "MATCH (n:U) WHERE n.x < 5 DELETE n WITH count(*) AS c "
     "UNWIND range(11, 5010) AS x CREATE (:U {x: x})",
     "MATCH (n:U) RETURN count(*) AS c, sum(n.x) AS x, count(n.s) AS s",
     [(5006, sum(range(5, 5011)), 6)]),
    ("UNWIND range(1, 5000) AS x CREATE (:U {x: x})",
     "MATCH (n:U) SET n.y = 1 WITH count(*) AS c "
     "UNWIND range(6001, 11000) AS x CREATE (:V {x: x})",
     "MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c, count(n.y) AS y, sum(n.x) AS x "
     "ORDER BY l",
     [("U", 5000, 5000, sum(range(1, 5001))), ("V", 5000, 0, sum(range(6001, 11001)))]),
    # A batch after a batch, then one of another label.
    ("UNWIND range(1, 5000) AS x CREATE (:U {x: x})",
     ("UNWIND range(5001, 10000) AS x CREATE (:U {x: x, w: x * 1.5})",
      "UNWIND range(1, 5000) AS y CREATE (:W {y: y})"),
     "MATCH (n) RETURN labels(n)[0] AS l, count(*) AS c, count(n.x) AS x, max(n.x) AS hi, "
     "count(n.w) AS w, count(n.y) AS y, max(n.y) AS top ORDER BY l",
     [("U", 10000, 10000, 10000, 5000, 0, None), ("W", 5000, 0, None, 0, 5000, 5000)]),
]


@pytest.mark.parametrize("stored, batch, query, rows", STORED_THEN_BATCH)
def test_a_batch_over_stored_nodes_reads_back(engine, stored, batch, query, rows):
    engine.execute(stored)
    for statement in [batch] if isinstance(batch, str) else batch:
        engine.execute(statement)
    assert rows_of(engine.execute(query))[1] == rows
    # A later write finds the batch's nodes where the reads find them.
    engine.execute("MATCH (n) WHERE n.x = 4321 SET n.seen = true")
    engine.execute("UNWIND range(1, 3) AS x CREATE (:U {x: -x})")
    assert engine.execute("MATCH (n {seen: true}) RETURN n.x AS x").to_pylist() == [{"x": 4321}]
    assert engine.execute("MATCH (n:U) WHERE n.x < 0 RETURN count(*) AS c").to_pylist() == [
        {"c": 3}]


# Records with optional fields, nulls, lists, dates and values of mixed kinds, in one batch large
# enough to be made as whole columns: (name, the i-th record, the value CREATE stores for `s`).
RECORD_BATCHES = [
    ("missing keys",
     lambda i: {"id": i, "x": i * 0.5, "s": f"s{i}"} if i % 10 else {"id": i, "x": i * 0.5},
     "r.s"),
    ("null values", lambda i: {"id": i, "x": i * 0.5, "s": None if i % 7 == 0 else f"s{i}"}, "r.s"),
    ("lists", lambda i: {"id": i, "x": i * 0.5, "s": [i, i + 1] if i % 3 else []}, "r.s"),
    ("dates", lambda i: {"id": i, "x": i * 0.5, "s": f"2020-01-{1 + i % 28:02d}"},
     "CASE WHEN r.id % 5 = 0 THEN null ELSE date(r.s) END"),
    ("mixed kinds", lambda i: {"id": i, "x": i if i % 2 else i * 0.5, "s": i if i % 3 else str(i)},
     "r.s"),
]


# Statements this small make their nodes one by one: a CREATE takes whole columns from 64 rows.
NODE_BY_NODE_ROWS = 50


@pytest.mark.parametrize("name, record, value", RECORD_BATCHES, ids=[r[0] for r in RECORD_BATCHES])
def test_a_batch_of_records_reads_back_as_written_node_by_node(engine, name, record, value):
    statement = f"UNWIND $rows AS r CREATE (:L {{id: r.id, x: r.x, s: {value}}})"
    rows = [record(i) for i in range(6000)]
    summary = engine.execute(statement, params={"rows": rows}).to_pylist()[0]
    # The same records a few at a time, which makes their nodes one by one.
    by_rows = knotwright.KnotWright()
    properties = 0
    for first in range(0, len(rows), NODE_BY_NODE_ROWS):
        part = {"rows": rows[first:first + NODE_BY_NODE_ROWS]}
        properties += by_rows.execute(statement, params=part).to_pylist()[0]["properties_set"]
    assert (summary["nodes_created"], summary["properties_set"]) == (len(rows), properties)
    query = "MATCH (n:L) RETURN n.id AS id, n.x AS x, n.s AS s, keys(n) AS k ORDER BY id"
    assert rows_of(engine.execute(query)) == rows_of(by_rows.execute(query))


# Statements of a few hundred rows each, made as whole columns, grow one label's tables past the
# row-group bound, where a statement merges the small row groups earlier ones left: every row
# reads back, and a later write finds each node, as when the same rows are made node by node.
def test_small_batches_past_the_row_group_bound_read_back_as_made_node_by_node(engine):
    statement = "UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})"
    batches = [[{"id": i, "name": f"p{i}"} for i in range(k * 100, (k + 1) * 100)]
               for k in range(40)]
    by_rows = knotwright.KnotWright()
    for batch in batches:
        summary = engine.execute(statement, params={"rows": batch}).to_pylist()[0]
        assert (summary["nodes_created"], summary["properties_set"]) == (100, 200)
        for first in range(0, len(batch), NODE_BY_NODE_ROWS):
            by_rows.execute(statement, params={"rows": batch[first:first + NODE_BY_NODE_ROWS]})
    query = "MATCH (n:P) RETURN n.id AS id, n.name AS name ORDER BY id"
    assert rows_of(engine.execute(query)) == rows_of(by_rows.execute(query))
    for kw in (engine, by_rows):
        kw.execute("MATCH (n:P) WHERE n.id % 97 = 0 SET n.seen = true")
    query = "MATCH (n:P {seen: true}) RETURN n.id AS id, n.name AS name ORDER BY id"
    assert rows_of(engine.execute(query)) == rows_of(by_rows.execute(query))
    assert len(engine.execute(query)) == len(range(0, 4000, 97))
