"""The rows after a statement's last write may not read what an entity deleted in it held: the
statement is refused and nothing it did is kept. Counting the deleted rows, or naming the
entity's type, still answers. In memory and on a project, read again after reopening."""

import pytest

import knotwright
from knotwright import _knotwright_rs as native

SETUP = "CREATE (:L {k: 1})-[:R {w: 5}]->(:L {k: 2}), (:L {k: 3})"
STATE = ("MATCH (n:L) OPTIONAL MATCH (n)-[r:R]->() "
         "RETURN n.k AS k, r.w AS w ORDER BY k")
STORED = [{"k": 1, "w": 5}, {"k": 2, "w": None}, {"k": 3, "w": None}]
REFUSED = "DeletedEntityAccess: cannot access an entity after it has been deleted"


@pytest.mark.parametrize(
    "statement",
    [
        "MATCH (n:L {k: 1}) DETACH DELETE n RETURN n.k AS k",
        "MATCH (n:L {k: 3}) DELETE n RETURN labels(n) AS l",
        "MATCH ()-[r:R]->() DELETE r RETURN r.w AS w",
        "MATCH (n:L {k: 3}) DELETE n WITH n WHERE n.k = 3 RETURN count(*) AS c",
        "MATCH (n:L) DETACH DELETE n RETURN n.k AS k ORDER BY k",
        "MATCH (n:L {k: 3}) DELETE n WITH n AS m RETURN m.k AS k",
    ],
)
def test_reading_a_deleted_entity_is_refused(tmp_path, statement):
    for kw in (native.KnotWright(), native.KnotWright(str(tmp_path))):
        kw.execute(SETUP)
        with pytest.raises(knotwright.ExecutionError) as raised:
            kw.execute(statement)
        assert str(raised.value) == REFUSED
        assert kw.execute(STATE).to_pylist() == STORED
    assert native.KnotWright(str(tmp_path)).execute(STATE).to_pylist() == STORED


# The same deleted entity reached on every road a statement has to it answers as it does when
# read directly: refused where reading it shows what it held, answered where only its being
# there counts (a bare reference, IS NULL, count, a CASE branch not taken, a comprehension).
ROAD_SETUP = "CREATE (:A {k: 1})-[:R {w: 5}]->(:B {k: 2})"
ROAD_STATE = "MATCH (n) OPTIONAL MATCH (n)-[r]->() RETURN n.k AS k, r.w AS w ORDER BY k"
ROAD_STORED = [{"k": 1, "w": 5}, {"k": 2, "w": None}]
MATCHED = "MATCH (a:A)-[r:R]->(b:B) "
PATH = "MATCH p = (a:A)-[r:R]->(b:B) "

# The node b, removed with DETACH DELETE (and its relationship with it).
NODE_ROADS = [
    ("direct", MATCHED + "DETACH DELETE b RETURN ", "b"),
    ("with-bound", MATCHED + "DETACH DELETE b WITH b AS x RETURN ", "x"),
    ("held list", MATCHED + "WITH b, collect(b) AS held DETACH DELETE b WITH held RETURN ",
     "held[0]"),
    ("unwound held list",
     MATCHED + "WITH b, collect(b) AS held DETACH DELETE b WITH held UNWIND held AS x RETURN ",
     "x"),
    ("path", PATH + "DETACH DELETE b RETURN ", "nodes(p)[1]"),
    ("with-bound path", PATH + "WITH p, b DETACH DELETE b WITH p RETURN ", "last(nodes(p))"),
    ("map value", MATCHED + "WITH b, {e: b} AS m DETACH DELETE b WITH m RETURN ", "m.e"),
    ("list literal", MATCHED + "WITH b, [b] AS xs DETACH DELETE b UNWIND xs AS x RETURN ", "x"),
    ("end of with-bound relationship", MATCHED + "DETACH DELETE b WITH r RETURN ", "endNode(r)"),
    ("end of relationship in a held list",
     MATCHED + "WITH b, [r] AS rs DETACH DELETE b WITH rs RETURN ", "endNode(rs[0])"),
    ("end of unwound held relationship",
     MATCHED + "WITH b, collect(r) AS rs DETACH DELETE b WITH rs UNWIND rs AS x RETURN ",
     "endNode(x)"),
]
NODE_READS = [
    ("property", "{e}.k AS v", REFUSED),
    ("keys", "keys({e}) AS v", [{"v": ["k"]}]),
    ("properties", "properties({e}) AS v", REFUSED),
    ("labels", "labels({e}) AS v", REFUSED),
    ("size of labels", "size(labels({e})) AS v", REFUSED),
    ("sort key", "1 AS v ORDER BY {e}.k", REFUSED),
    ("is null", "{e} IS NULL AS v", [{"v": False}]),
    ("case branch not taken", "CASE WHEN false THEN {e}.k ELSE 0 END AS v", [{"v": 0}]),
    ("count", "count({e}) AS v", [{"v": 1}]),
    ("comprehension", "[y IN [{e}] | y.k] AS v", [{"v": [2]}]),
]
# A node reached through a relationship held as a struct is read again from the graph, where
# the deleted node is gone; the values below are what the direct road answers.
READ_AGAIN = {(road, read) for road in ("end of unwound held relationship",
                                        "end of relationship in a held list")
              for read in ("keys", "comprehension")}

# The relationship r, removed with DELETE; its ends stay.
REL_ROADS = [
    ("direct", MATCHED + "DELETE r RETURN ", "r"),
    ("with-bound", MATCHED + "DELETE r WITH r AS x RETURN ", "x"),
    ("held list", MATCHED + "WITH r, collect(r) AS held DELETE r WITH held RETURN ", "held[0]"),
    ("unwound held list",
     MATCHED + "WITH r, collect(r) AS held DELETE r WITH held UNWIND held AS x RETURN ", "x"),
    ("unwound, matched the other way",
     "MATCH (b:B)<-[r:R]-(a:A) WITH r, collect(r) AS rs DELETE r WITH rs UNWIND rs AS x RETURN ",
     "x"),
    ("unwound, matched either way",
     "MATCH (b:B)-[r:R]-(a:A) WITH r, collect(r) AS rs DELETE r WITH rs UNWIND rs AS x RETURN ",
     "x"),
    ("path", PATH + "DELETE r RETURN ", "relationships(p)[0]"),
    ("map value", MATCHED + "WITH r, {e: r} AS m DELETE r WITH m RETURN ", "m.e"),
    ("list literal", MATCHED + "WITH r, [r] AS xs DELETE r UNWIND xs AS x RETURN ", "x"),
]
REL_READS = [
    ("property", "{e}.w AS v", REFUSED),
    ("keys", "keys({e}) AS v", [{"v": ["w"]}]),
    ("properties", "properties({e}) AS v", REFUSED),
    ("type", "type({e}) AS v", [{"v": "R"}]),
    ("is null", "{e} IS NULL AS v", [{"v": False}]),
    ("case branch not taken", "CASE WHEN false THEN {e}.w ELSE 0 END AS v", [{"v": 0}]),
    ("count", "count({e}) AS v", [{"v": 1}]),
    ("comprehension", "[y IN [{e}] | y.w] AS v", [{"v": [5]}]),
    ("start node's property", "startNode({e}).k AS v", [{"v": 1}]),
    ("end node's labels", "labels(endNode({e})) AS v", [{"v": ["B"]}]),
]


def road_cases(kind, roads, reads, gone):
    for road, prefix, reached in roads:
        for read, item, expected in reads:
            marks = ()
            if (road, read) in READ_AGAIN:
                marks = pytest.mark.xfail(strict=True,
                                          reason="a deleted node read again from the graph")
            yield pytest.param(prefix + item.format(e=reached), expected, gone,
                               id=f"{kind} {road}-{read}", marks=marks)


@pytest.mark.parametrize("where", ["memory", "project"])
@pytest.mark.parametrize(
    "statement, expected, gone",
    [
        *road_cases("node", NODE_ROADS, NODE_READS, [{"k": 1, "w": None}]),
        *road_cases("relationship", REL_ROADS, REL_READS,
                    [{"k": 1, "w": None}, {"k": 2, "w": None}]),
    ],
)
def test_every_road_to_a_deleted_entity_answers_alike(tmp_path, where, statement, expected,
                                                      gone):
    kw = native.KnotWright() if where == "memory" else native.KnotWright(str(tmp_path))
    kw.execute(ROAD_SETUP)
    if expected == REFUSED:
        with pytest.raises(knotwright.ExecutionError) as raised:
            kw.execute(statement)
        assert str(raised.value) == REFUSED
        after = ROAD_STORED
    else:
        assert kw.execute(statement).to_pylist() == expected
        after = gone
    assert kw.execute(ROAD_STATE).to_pylist() == after
    if where == "project":
        assert native.KnotWright(str(tmp_path)).execute(ROAD_STATE).to_pylist() == after


# A value that only might be the deleted entity is answered: refusing it would refuse rows that
# read a live one. The read is refused only where every entity the value can be is deleted.
MIXED_SETUP = "CREATE (:A {k: 1})-[:S {w: 5}]->(:B {k: 2}), (:C {k: 3})"
MIXED_STATE = "MATCH (n) OPTIONAL MATCH (n)-[s]->() RETURN n.k AS k, s.w AS w ORDER BY k"
MIXED_STORED = [{"k": 1, "w": 5}, {"k": 2, "w": None}, {"k": 3, "w": None}]
WITHOUT_A = [{"k": 2, "w": None}, {"k": 3, "w": None}]
WITHOUT_B = [{"k": 1, "w": None}, {"k": 3, "w": None}]


@pytest.mark.parametrize(
    "statement, expected, after",
    [
        pytest.param("MATCH (a:A), (c:C) UNWIND [a, c] AS x WITH x, c WHERE x.k = 1 "
                     "DETACH DELETE x RETURN c.k AS v", [{"v": 3}], WITHOUT_A,
                     id="one of several unwound entities deleted"),
        pytest.param("MATCH (a:A), (c:C) WITH a, c, [a, c] AS l DETACH DELETE l[0] "
                     "RETURN c.k AS v", [{"v": 3}], WITHOUT_A, id="a list's item deleted"),
        pytest.param("MATCH (a:A), (c:C) UNWIND [a, c] AS x MATCH (x)-[s:S]->(d) "
                     "DETACH DELETE a RETURN s.w AS v", [{"v": 5}], WITHOUT_A,
                     id="relationship at a node that might be the deleted one"),
        pytest.param("MATCH (a:A), (c:C) WITH a, coalesce(a, c) AS x MATCH (x)-[s:S]->(d) "
                     "DETACH DELETE a RETURN s.w AS v", [{"v": 5}], WITHOUT_A,
                     id="relationship at a coalesced node"),
        pytest.param("MATCH (b:B) WITH b, [{e: b}] AS ms DETACH DELETE b UNWIND ms AS m "
                     "RETURN m.e IS NULL AS v", [{"v": False}], WITHOUT_B,
                     id="entry picked from an unwound map"),
        pytest.param("MATCH (b:B) WITH b, count(b) AS n DETACH DELETE b "
                     "RETURN properties({n: n}) AS v", [{"v": {"n": 1}}], WITHOUT_B,
                     id="count of the deleted entity"),
        pytest.param("MATCH (a:A), (c:C) WITH a, c, CASE WHEN false THEN a ELSE c END AS d "
                     "DETACH DELETE a RETURN d.k AS v", [{"v": 3}], WITHOUT_A,
                     id="case that might be the deleted entity"),
        pytest.param("MATCH (b:B), (c:C) WITH b, c, {e: b, x: c} AS m DETACH DELETE b "
                     "RETURN m.x.k AS v", [{"v": 3}], WITHOUT_B,
                     id="the live entry of a map"),
        pytest.param("MATCH (b:B) WITH b, collect(b) AS l DETACH DELETE b WITH l "
                     "UNWIND l AS x RETURN x AS v", "whole", WITHOUT_B,
                     id="held entity returned whole"),
        pytest.param("MATCH (a:A), (c:C) UNWIND [a, c] AS x WITH x, c WHERE x.k = 1 "
                     "DETACH DELETE x WITH x AS y RETURN y.k AS v", REFUSED, MIXED_STORED,
                     id="deleted unwound entity passed on"),
        pytest.param("MATCH (b:B) WITH b, {e: b} AS m DETACH DELETE b RETURN m.e.k AS v",
                     REFUSED, MIXED_STORED, id="entity picked from a built map"),
        pytest.param("MATCH (a:A)-[s]-(b:B) DETACH DELETE b RETURN s.w AS v", REFUSED,
                     MIXED_STORED, id="relationship at the deleted node, either way"),
    ],
)
def test_a_value_that_might_be_deleted_answers(tmp_path, statement, expected, after):
    kw = native.KnotWright(str(tmp_path))
    kw.execute(MIXED_SETUP)
    if expected == REFUSED:
        with pytest.raises(knotwright.ExecutionError) as raised:
            kw.execute(statement)
        assert str(raised.value) == REFUSED
    elif expected == "whole":
        assert [row["v"]["k"] for row in kw.execute(statement).to_pylist()] == [2]
    else:
        assert kw.execute(statement).to_pylist() == expected
    assert kw.execute(MIXED_STATE).to_pylist() == after
    assert native.KnotWright(str(tmp_path)).execute(MIXED_STATE).to_pylist() == after
