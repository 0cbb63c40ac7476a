"""Names and values that travel through projections, from Python: what a WITH ... WHERE sees,
the column order of aggregations, optional paths that find nothing, elements of lists known only
from their nulls, entities unwound from collected lists and the endpoints of a relationship
passed on by WITH. Every query runs in memory and over a project directory."""

import pytest

import knotwright

def carried(name):
    """The way out a refusal gives for a variable a WITH or RETURN left behind."""
    return (f"; `{name}` is not carried past the WITH or RETURN before this point: list it there "
            f"(WITH {name}, \u2026) or project the value needed under an alias ({name}.x AS x) "
            f"and use the alias")


# Stands for a 16-byte identity (node, relationship or endpoint UUID) in expected rows.
UUID = "<uuid>"


def stable(value):
    """The value with every 16-byte identity replaced by UUID, so rows compare by content."""
    if isinstance(value, bytes) and len(value) == 16:
        return UUID
    if isinstance(value, dict):
        return {k: stable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [stable(v) for v in value]
    return value


def node(labels, **props):
    return {"node_uuid": UUID, "labels": labels, **props}


def rel(rel_type, **props):
    return {"edge_uuid": UUID, "src_uuid": UUID, "dst_uuid": UUID, "rel_type": rel_type, **props}


TWO_A = ["CREATE (:A {name: 'B'}), (:A {name: 'C'})"]
A_TO_B = ["CREATE (:A {name: 'a1'})-[:T]->(:B {name: 'b1'}), (:B {name: 'b2'})"]
KNOWS = [
    "CREATE (a:P {name: 'a'}), (b:P {name: 'b'}), (c:P {name: 'c'}), (d:P {name: 'd'}), "
    "(a)-[:KNOWS]->(b), (b)-[:KNOWS]->(c), (b)-[:KNOWS]->(d), (a)-[:KNOWS]->(c)"
]
CHAIN = ["CREATE (:N {name: 'x', v: 1})-[:T]->(:N {name: 'y', v: 2})-[:T]->(:N {name: 'z', v: 3})"]
LONE_A = ["CREATE (:A {name: 'a'})"]
A_X_B = ["CREATE (:A {name: 'a'})-[:X {w: 5}]->(:B {name: 'b'})"]
TWO_R = ["CREATE (:A {name: 'a1'})-[:R {w: 1}]->(:A {name: 'a2'})"]
FAN = [
    "CREATE (a:A {name: 'a'}), (z:A {name: 'z'}), (b1:B {v: 1}), (b2:B {v: 2}), (b3:B {v: 3}), "
    "(c:C), (a)-[:T]->(b1), (a)-[:T]->(b2), (z)-[:T]->(b1), (z)-[:T]->(b3), (b1)-[:T]->(c), "
    "(b2)-[:T]->(c)"
]
ONE_R = ["CREATE (:N {v: 1})-[:R]->(:N {v: 2})"]
THREE_R = [
    "CREATE (:A {x: 2, name: 'bo'})-[:R {w: 1}]->(:B), (:A {x: 1, name: 'al'})-[:R {w: 2}]->(:B), "
    "(:A {x: 2, name: 'cy'})-[:R {w: 1}]->(:B)"
]

# (setup statements, query, expected column names, expected rows as tuples) or, in place of
# the columns, the exact text of the error raised.
CASES = [
    # A WITH ... WHERE sees the variables bound before the WITH.
    (TWO_A, "MATCH (a) WITH a.name AS name WHERE a.name = 'B' RETURN name",
     ["name"], [("B",)]),
    (A_TO_B, "MATCH (a:A), (b:B) OPTIONAL MATCH (a)-[r]->(b) WITH b WHERE r IS NULL RETURN b",
     ["b"], [(node(["B"], name="b2"),)]),
    ([], "UNWIND [1,2] AS i WITH i AS j WHERE i = 1 RETURN j", ["j"], [(1,)]),
    (KNOWS, "MATCH (a)-[:KNOWS]->(b)-->(c) OPTIONAL MATCH (a)-[r:KNOWS]->(c) "
            "WITH c WHERE r IS NULL RETURN c.name", ["c.name"], [("d",)]),
    # The WHERE filters the rows ORDER BY, SKIP and LIMIT kept, and still reads earlier names.
    ([], "UNWIND [3, 1, 2] AS i WITH i * 10 AS j ORDER BY j LIMIT 2 WHERE i > 1 RETURN j",
     ["j"], [(20,)]),
    ([], "UNWIND [3, 1, 2] AS i WITH i * 10 AS j ORDER BY j DESC SKIP 1 WHERE i <> 2 RETURN j",
     ["j"], [(10,)]),
    (CHAIN, "MATCH p = (a)-[:T]->(b) WITH a.name AS n ORDER BY n LIMIT 5 "
            "WHERE length(p) = 1 AND b.v > 2 RETURN n", ["n"], [("y",)]),
    # A projected name hides the earlier one it shadows; an alias means what it names.
    ([], "UNWIND [1, 2, 3] AS x WITH x * 10 AS x WHERE x > 15 RETURN x", ["x"], [(20,), (30,)]),
    (CHAIN, "MATCH (a)-[:T]->(b) WITH a AS n, b.v AS bv WHERE n.v = 1 AND bv = 2 "
            "RETURN n.name AS n, bv", ["n", "bv"], [("x", 2)]),
    # Label tests and patterns on an alias or on an earlier variable.
    (A_TO_B, "MATCH (a)-[:T]->(b) WITH b AS n WHERE n:B RETURN n.name AS n", ["n"], [("b1",)]),
    (CHAIN, "MATCH (a)-[:T]->(b) WITH a.name AS n WHERE (b)-[:T]->() RETURN n", ["n"], [("x",)]),
    (CHAIN, "MATCH (a)-[:T]->(b) WITH a AS n LIMIT 5 WHERE (n)<-[:T]-() RETURN n.name AS n",
     ["n"], [("y",)]),
    # A random value is filtered as projected, not drawn again.
    ([], "UNWIND range(1, 200) AS x WITH rand() AS r WHERE r < 0.5 RETURN max(r) < 0.5 AS kept",
     ["kept"], [(True,)]),
    # DISTINCT after the filter; with a LIMIT the earlier names are gone.
    (CHAIN, "MATCH (a)-[:T]->(b) WITH DISTINCT a.name AS n WHERE b.v = 3 RETURN n",
     ["n"], [("y",)]),
    (CHAIN, "MATCH (a)-[:T]->(b) WITH DISTINCT a.name AS n LIMIT 5 WHERE b.v = 3 RETURN n",
     "variable `b` used before it was introduced" + carried("b"), None),
    # A pattern or an EXISTS in that WHERE reads the earlier names as the plain test does, and
    # the rows it keeps are made distinct afterwards (a fans out to two b, z to one).
    (FAN, "MATCH (a:A)-[:T]->(b) WITH DISTINCT a WHERE (b)-[:T]->() RETURN a.name AS n "
          "ORDER BY n", ["n"], [("a",), ("z",)]),
    (FAN, "MATCH (a:A)-[:T]->(b) WITH DISTINCT a AS x WHERE EXISTS { (b)-[:T]->() } "
          "RETURN count(*) AS c", ["c"], [(2,)]),
    (FAN, "MATCH (a:A)-[:T]->(b) WITH DISTINCT a.name AS n ORDER BY n DESC "
          "WHERE EXISTS { MATCH (b)-[:T]->(c:C) RETURN c } RETURN n", ["n"], [("z",), ("a",)]),
    (FAN, "MATCH (a:A)-[:T]->(b) WITH DISTINCT a.name AS n, b.v > 1 AS big "
          "WHERE NOT (b)-[:T]->() RETURN n, big", ["n", "big"], [("z", True)]),
    (FAN, "MATCH (a:A)-[:T]->(b) WITH DISTINCT a AS x WHERE (x)-[:T]->(:B {v: 3}) "
          "AND EXISTS { (b)-[:T]->() } AND b.v < 3 RETURN x.name AS n", ["n"], [("z",)]),

    # An aggregating RETURN keeps its columns in the order written.
    ([], "UNWIND [1] AS x RETURN count(*) AS c, x AS k", ["c", "k"], [(1, 1)]),
    ([], "UNWIND [1, 2, 2] AS x RETURN count(*) AS c, x AS k, sum(x) AS s, x + 1 AS k2 "
         "ORDER BY k", ["c", "k", "s", "k2"], [(1, 1, 1, 2), (2, 2, 4, 3)]),
    ([], "UNWIND [1, 2, 2] AS x RETURN count(*) AS c, x AS k ORDER BY k DESC LIMIT 1",
     ["c", "k"], [(2, 2)]),
    (TWO_A, "MATCH (a) RETURN collect(a.name) AS names, a.name STARTS WITH 'B' AS b ORDER BY b",
     ["names", "b"], [(["C"], False), (["B"], True)]),
    (TWO_A, "MATCH (a) RETURN count(*) AS c, a ORDER BY a.name LIMIT 1",
     ["c", "a"], [(1, node(["A"], name="B"))]),
    ([], "UNWIND [1, 2, 2] AS x RETURN count(*) AS c, x AS k UNION ALL RETURN 5 AS c, 6 AS k",
     ["c", "k"], [(1, 1), (2, 2), (5, 6)]),

    # After DISTINCT or aggregation, ORDER BY and WHERE may repeat a projected expression as
    # written and read its column; anything else naming a variable left behind is refused.
    (THREE_R, "MATCH ()-[r]->() RETURN DISTINCT r.w ORDER BY r.w DESC",
     ["r.w"], [(2,), (1,)]),
    (THREE_R, "MATCH (a)-[r]->() RETURN DISTINCT a.name, r.w ORDER BY r.w, a.name",
     ["a.name", "r.w"], [("bo", 1), ("cy", 1), ("al", 2)]),
    (THREE_R, "MATCH (a)-[r]->() RETURN DISTINCT a, r.w ORDER BY r.w DESC, a.name",
     ["a", "r.w"], [(node(["A"], name="al", x=1), 2), (node(["A"], name="bo", x=2), 1),
                    (node(["A"], name="cy", x=2), 1)]),
    (THREE_R, "MATCH (a:A) RETURN DISTINCT a.x + 1 ORDER BY a.x + 1 DESC",
     ["a.x + 1"], [(3,), (2,)]),
    (THREE_R, "MATCH (a:A) RETURN DISTINCT toUpper(a.name) AS n ORDER BY toUpper(a.name) DESC "
              "LIMIT 2", ["n"], [("CY",), ("BO",)]),
    (THREE_R, "MATCH (a:A) RETURN DISTINCT a.x ORDER BY -a.x SKIP 1", ["a.x"], [(1,)]),
    (THREE_R, "MATCH (a:A) RETURN a.x, count(*) ORDER BY a.x DESC",
     ["a.x", "count(*)"], [(2, 2), (1, 1)]),
    (THREE_R, "MATCH (a:A) RETURN a.x + 1, count(*) ORDER BY a.x + 1 LIMIT 1",
     ["a.x + 1", "count(*)"], [(2, 1)]),
    (THREE_R, "MATCH (a:A) RETURN a.x, count(*) * 10 ORDER BY a.x",
     ["a.x", "count(*) * 10"], [(1, 10), (2, 20)]),
    (THREE_R, "MATCH (a:A) WITH DISTINCT a.x + 1 AS y ORDER BY a.x + 1 DESC RETURN y",
     ["y"], [(3,), (2,)]),
    (THREE_R, "MATCH (a:A) WITH DISTINCT a.x AS x ORDER BY a.x LIMIT 5 WHERE a.x > 1 RETURN x",
     ["x"], [(2,)]),
    (THREE_R, "MATCH (a:A) WITH a.x AS x, count(*) AS c WHERE a.x > 1 RETURN x, c",
     ["x", "c"], [(2, 2)]),
    (THREE_R, "MATCH (a:A) WITH a.x AS x, count(*) + 1 AS c ORDER BY a.x DESC WHERE a.x < 2 "
              "RETURN x, c", ["x", "c"], [(1, 2)]),
    # A loop variable that shadows a grouped name is the loop's, not the group key's.
    ([], "UNWIND ['a', 'b'] AS s UNWIND ['x'] AS t "
         "RETURN toUpper(s) AS u, [s IN collect(t) | toUpper(s)] AS us ORDER BY u",
     ["u", "us"], [("A", ["X"]), ("B", ["X"])]),
    (THREE_R, "MATCH (a:A) RETURN DISTINCT a.x ORDER BY a.name",
     "variable `a` used before it was introduced" + carried("a"), None),
    (THREE_R, "MATCH (a:A) RETURN a.x, count(*) ORDER BY a.name",
     "variable `a` used before it was introduced" + carried("a"), None),
    (THREE_R, "MATCH (a:A) WITH a.x AS x, count(*) * 10 AS c WHERE a.name = 'al' RETURN x",
     "variable `a` used before it was introduced" + carried("a"), None),

    # An OPTIONAL MATCH of a named path that finds nothing gives a null path.
    (LONE_A, "MATCH (a:A) OPTIONAL MATCH p=(a)-[:X]->(b) RETURN p", ["p"], [(None,)]),
    (LONE_A, "MATCH (a:A) OPTIONAL MATCH p=(a)-[:X]->(b) "
             "RETURN p IS NULL AS n, length(p) AS l, nodes(p) AS ns, relationships(p) AS rs",
     ["n", "l", "ns", "rs"], [(True, None, None, None)]),
    (LONE_A, "MATCH (a:A) OPTIONAL MATCH p=(a)-[:X]->(b) WITH p RETURN p", ["p"], [(None,)]),
    (LONE_A, "MATCH (a:A) OPTIONAL MATCH p=(a)-[:X]->()-[:Y]->(c) RETURN p IS NULL AS n",
     ["n"], [(True,)]),
    ([], "OPTIONAL MATCH p = (a:Nope) RETURN p IS NULL, length(p)",
     ["p IS NULL", "length(p)"], [(True, None)]),
    ([], "OPTIONAL MATCH p = (a:Nope) RETURN p, nodes(p) AS ns, relationships(p) AS rs",
     ["p", "ns", "rs"], [(None, None, None)]),
    # ... and the path it does find, whole.
    (A_X_B, "MATCH (a:A) OPTIONAL MATCH p=(a)-[:X]->(b) "
            "RETURN length(p) AS l, [n IN nodes(p) | n.name] AS ns, relationships(p)[0].w AS w",
     ["l", "ns", "w"], [(1, ["a", "b"], 5)]),
    (LONE_A, "OPTIONAL MATCH p = (a:A) RETURN length(p) AS l, [n IN nodes(p) | n.name] AS ns",
     ["l", "ns"], [(0, ["a"])]),

    # Elements of a list known only from nulls or from no items at all have no type to refuse.
    ([], "RETURN any(x IN [] WHERE x.a = 2)", ["any(x IN [] WHERE x.a = 2)"], [(False,)]),
    ([], "UNWIND [null] AS x RETURN x.a", ["x.a"], [(None,)]),
    ([], "UNWIND [] AS x RETURN x.a AS a", ["a"], []),
    ([], "UNWIND [null, null] AS x RETURN x.a.b AS a, x AS x", ["a", "x"],
     [(None, None), (None, None)]),
    ([], "RETURN all(x IN [null] WHERE x.a IS NULL) AS a, none(x IN [] WHERE x.a.b = 1) AS b, "
         "single(x IN [null, null] WHERE x.a IS NULL) AS c", ["a", "b", "c"],
     [(True, True, False)]),
    ([], "RETURN [x IN [null] | x.a] AS a, [x IN [] WHERE x.a = 1] AS b, "
         "[x IN [null, null] WHERE x.a IS NULL | 1] AS c", ["a", "b", "c"],
     [([None], [], [1, 1])]),
    ([], "WITH [] AS l, [null] AS m UNWIND l AS x RETURN x.a", ["x.a"], []),
    ([], "WITH [null] AS l WITH l AS m RETURN any(x IN m WHERE x.a = 1) AS a, "
         "[x IN m | x.a] AS b", ["a", "b"], [(None, [None])]),
    ([], "UNWIND [null] AS x WITH x AS y RETURN y.a AS a", ["a"], [(None,)]),
    # Such lists still meet other lists as before.
    ([], "RETURN [x IN [null] | x] + [1] AS a, coalesce([x IN [] | x], [2]) AS b",
     ["a", "b"], [([None, 1], [])]),
    # A list of integers is still refused.
    ([], "UNWIND [1, 2] AS x RETURN x.a",
     "invalid argument type: property access `a` requires a map or graph element", None),

    # Entities and paths unwound from a collected list keep their value.
    (TWO_R, "MATCH (a:A) WITH collect(a) AS l UNWIND l AS x RETURN x ORDER BY x.name",
     ["x"], [(node(["A"], name="a1"),), (node(["A"], name="a2"),)]),
    (TWO_R, "MATCH ()-[r]->() WITH collect(r) AS rs UNWIND rs AS r RETURN type(r)",
     ["type(r)"], [("R",)]),
    (TWO_R, "MATCH ()-[r]->() WITH collect(r) AS rs UNWIND rs AS r "
            "RETURN r, r.w AS w, keys(r) AS k", ["r", "w", "k"], [(rel("R", w=1), 1, ["w"])]),
    (TWO_R, "MATCH p=()-->() WITH collect(p) AS ps UNWIND ps AS p RETURN length(p)",
     ["length(p)"], [(1,)]),
    (TWO_R, "MATCH p=()-->() WITH collect(p) AS ps UNWIND ps AS p "
            "RETURN [n IN nodes(p) | n.name] AS ns, [r IN relationships(p) | type(r)] AS ts, p",
     ["ns", "ts", "p"],
     [(["a1", "a2"], ["R"],
       {"nodes": [node(["A"], name="a1"), node(["A"], name="a2")],
        "relationships": [rel("R", w=1)]})]),
    (TWO_R, "MATCH p=()-->() WITH collect(p) AS ps RETURN length(ps[0]) AS l", ["l"], [(1,)]),
    (TWO_R, "MATCH (a:A) WITH collect(a) AS l UNWIND l AS x "
            "RETURN x.name AS n, labels(x) AS lb, keys(x) AS k ORDER BY n",
     ["n", "lb", "k"], [("a1", ["A"], ["name"]), ("a2", ["A"], ["name"])]),
    # Labels come in the order the catalog first met them, not as a node's pattern wrote them,
    # from the node's columns and from its value alike.
    (["CREATE (:A)", "CREATE (:B:A {k: 1})"],
     "MATCH (n {k: 1}) WITH n, collect(n) AS l UNWIND l AS x RETURN labels(n) AS a, labels(x) AS b",
     ["a", "b"], [(["A", "B"], ["A", "B"])]),
    (TWO_R, "MATCH (a:A) WITH collect(a) AS l UNWIND l AS x WITH x WHERE x.name = 'a2' "
            "RETURN x, collect(x) AS xs",
     ["x", "xs"], [(node(["A"], name="a2"), [node(["A"], name="a2")])]),
    (TWO_R, "MATCH (a:A) WITH collect(a) AS l UNWIND l AS x "
            "RETURN [x] AS one, {k: x}.k.name AS m, CASE WHEN x.name = 'a1' THEN x END AS c "
            "ORDER BY m", ["one", "m", "c"],
     [([node(["A"], name="a1")], "a1", node(["A"], name="a1")),
      ([node(["A"], name="a2")], "a2", None)]),
    (TWO_R, "MATCH (a:A) WITH collect(a) AS l UNWIND l AS x WITH x, count(*) AS c "
            "RETURN x.name AS n, c ORDER BY n", ["n", "c"], [("a1", 1), ("a2", 1)]),
    (TWO_R, "MATCH (a:A) WITH collect(a) AS l UNWIND l AS x UNWIND l AS y "
            "WITH x, y WHERE x = y RETURN count(*) AS same", ["same"], [(2,)]),

    # startNode and endNode of a relationship passed on by WITH.
    (ONE_R, "MATCH (a)-[r]->(b) WITH r RETURN startNode(r).v", ["startNode(r).v"], [(1,)]),
    (ONE_R, "MATCH (a)-[r]->(b) WITH r AS rel WITH rel "
            "RETURN startNode(rel).v AS s, endNode(rel) AS e",
     ["s", "e"], [(1, node(["N"], v=2))]),
    (ONE_R, "MATCH (a)<-[r]-(b) WITH DISTINCT r RETURN startNode(r).v AS s, endNode(r).v AS e",
     ["s", "e"], [(1, 2)]),
    (ONE_R, "MATCH (a)-[r]->(b) WITH a, r RETURN a.v AS a, endNode(r).v AS e",
     ["a", "e"], [(1, 2)]),
    (ONE_R, "MATCH (a)-[r]->(b) WITH r, count(*) AS c RETURN endNode(r).v AS e, c",
     ["e", "c"], [(2, 1)]),
    (ONE_R, "MATCH (a)-[r]->(b) WITH r, count(*) + 1 AS c RETURN startNode(r).v AS s, c",
     ["s", "c"], [(1, 2)]),

    # A node or relationship passed on by WITH keeps its identity field.
    (ONE_R, "MATCH (x:N {v: 1}) WITH x RETURN x.node_uuid AS u", ["u"], [(UUID,)]),
    (ONE_R, "MATCH (x:N) WITH x, x.node_uuid AS u WITH x AS y, u RETURN y.node_uuid = u AS same",
     ["same"], [(True,), (True,)]),
    (ONE_R, "MATCH ()-[r]->() WITH r, r.edge_uuid AS u WITH r AS q, u "
            "RETURN q.edge_uuid = u AS same", ["same"], [(True,)]),
    (ONE_R, "MATCH (x:N {v: 1}) WITH x, count(*) AS c RETURN x.node_uuid AS u, c",
     ["u", "c"], [(UUID, 1)]),
    ([], "CREATE (z:C) WITH z RETURN z.node_uuid AS u", ["u"], [(UUID,)]),
    (ONE_R, "MATCH (x:N {v: 1}) WITH x RETURN x.edge_uuid",
     "structural identity field `edge_uuid` is valid only on a relationship", None),
    ([], "UNWIND [1] AS x WITH x RETURN x.node_uuid",
     "structural identity field `node_uuid` is valid only on a node", None),

    # An ORDER BY key that holds an aggregate takes a grouping key as a column, a variable or a
    # property, never a part of a larger key.
    (CHAIN, "MATCH (me:N)-->(you:N) RETURN me.v + you.v, count(*) AS cnt "
            "ORDER BY me.v + you.v + count(*)",
     "ambiguous aggregation expression: every variable or property outside an aggregate must "
     "be projected as its own WITH grouping key", None),
    (CHAIN, "MATCH (me:N)-->(you:N) WITH me.v + you.v AS s, count(*) AS cnt "
            "ORDER BY me.v + you.v + count(*) RETURN s",
     "ambiguous aggregation expression: every variable or property outside an aggregate must "
     "be projected as its own WITH grouping key", None),
    (CHAIN, "MATCH (me:N)-->(you:N) RETURN me.v + you.v AS s, count(*) AS c "
            "ORDER BY s + count(*) DESC", ["s", "c"], [(5, 1), (3, 1)]),
    (CHAIN, "MATCH (me:N)-->(you:N) RETURN me.v, count(*) AS c ORDER BY me.v + count(*) DESC",
     ["me.v", "c"], [(2, 1), (1, 1)]),
    (CHAIN, "MATCH (me:N)-->(you:N) RETURN me.v + you.v, count(*) * 2 AS c "
            "ORDER BY me.v + you.v DESC", ["me.v + you.v", "c"], [(5, 2), (3, 2)]),
]


@pytest.fixture(params=["memory", "project"])
def open_engine(request, tmp_path):
    if request.param == "memory":
        return knotwright.KnotWright
    return lambda: knotwright.KnotWright(str(tmp_path))


@pytest.mark.parametrize("setup, query, columns, rows", CASES, ids=[c[1] for c in CASES])
def test_projection_scope(open_engine, setup, query, columns, rows):
    kw = open_engine()
    for statement in setup:
        kw.execute(statement)
    if isinstance(columns, str):
        with pytest.raises(Exception) as raised:
            kw.execute(query)
        assert str(raised.value) == columns
        return
    table = kw.execute(query)
    assert table.schema.names == columns
    got = [tuple(stable(row[c]) for c in columns) for row in table.to_pylist()]
    assert got == rows


# The WHERE of a WITH reads an earlier variable the same way in every form that can name it:
# where the WITH passes the scope before it on (no DISTINCT, no aggregate) the earlier `x` is
# the one matched, as if the WITH had projected it; a DISTINCT without SKIP or LIMIT filters
# first and then makes the rows distinct; after an aggregate, or DISTINCT with a LIMIT, it is
# gone, and a pattern that names it binds a new one, as if it were called `y`.
LEFT_BEHIND_GRAPH = ("CREATE (a:N {k: 1, name: 'a'})-[:T]->(b:N {k: 2, name: 'b'}), "
                     "(c:N {k: 3, name: 'c'})-[:T]->(b), (:N {k: 4, name: 'z'})")
LEFT_BEHIND_READS = [
    "EXISTS { (a)<--(x) WHERE x.k = 3 }",
    "EXISTS { MATCH (a)<--(x) WHERE x.k = 3 RETURN x }",
    "size([(a)<--(x) WHERE x.k = 3 | x]) > 0",
    "(a)<--(x)",
    "x.k = 1",
]
LEFT_BEHIND_PAIRS = (
    [(f"WITH a WHERE {read}", f"WITH a, x WHERE {read}") for read in LEFT_BEHIND_READS]
    + [(f"WITH a LIMIT 9 WHERE {read}", f"WITH a, x LIMIT 9 WHERE {read}")
       for read in LEFT_BEHIND_READS]
    + [(f"WITH DISTINCT a WHERE {read}", f"WITH a, x WHERE {read} WITH DISTINCT a")
       for read in LEFT_BEHIND_READS]
    + [(f"WITH {projection} WHERE {read}",
        f"WITH {projection} WHERE {read.replace('x', 'y')}")
       for projection in ["DISTINCT a LIMIT 9", "a, count(*) AS c", "a, count(*) + 1 AS c"]
       for read in LEFT_BEHIND_READS[:3]]
)


@pytest.mark.parametrize("with_where, same_as", LEFT_BEHIND_PAIRS,
                         ids=[p[0] for p in LEFT_BEHIND_PAIRS])
def test_a_with_where_reads_an_earlier_variable_alike_in_every_form(with_where, same_as):
    engine = knotwright.KnotWright()
    engine.execute(LEFT_BEHIND_GRAPH)
    around = "MATCH (a)<--(x) WHERE x.k = 1 {} RETURN a.name AS n ORDER BY n"
    assert (engine.execute(around.format(with_where)).to_pylist()
            == engine.execute(around.format(same_as)).to_pylist())
