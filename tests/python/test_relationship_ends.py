"""startNode and endNode answer a relationship's stored start and end, whichever way round a
pattern met it: each row of an undirected match, an undirected MERGE that found the relationship
stored the other way, an OPTIONAL MATCH, a relationship passed on by WITH or kept through a
grouping."""

import pytest

import knotwright as kw

# One relationship, stored from k 1 (label A) to k 2 (label B).
GRAPH = "CREATE (:A {k: 1})-[:R {w: 5}]->(:B {k: 2})"

ENDS = "startNode(e).k AS s, endNode(e).k AS t"

CASES = [
    # (statement, the answer); an undirected match meets the relationship once each way round
    (f"MATCH (a)-[e:R]-(b) RETURN a.k AS a, {ENDS} ORDER BY a",
     [{"a": 1, "s": 1, "t": 2}, {"a": 2, "s": 1, "t": 2}]),
    ("MATCH (a)-[e:R]-(b) RETURN a.k AS a, startNode(e) = a AS sa, endNode(e) = b AS tb, "
     "startNode(e) = b AS sb ORDER BY a",
     [{"a": 1, "sa": True, "tb": True, "sb": False},
      {"a": 2, "sa": False, "tb": False, "sb": True}]),
    ("MATCH (a)-[e:R]-(b) RETURN a.k AS a, labels(startNode(e)) AS l, "
     "properties(endNode(e)) AS p, keys(startNode(e)) AS ks ORDER BY a",
     [{"a": 1, "l": ["A"], "p": {"k": 2}, "ks": ["k"]},
      {"a": 2, "l": ["A"], "p": {"k": 2}, "ks": ["k"]}]),
    ("MATCH (a)-[e:R]-(b) WHERE startNode(e) = a RETURN a.k AS a", [{"a": 1}]),
    ("MATCH (a)-[e:R]-(b) RETURN startNode(e).k AS s, count(*) AS n", [{"s": 1, "n": 2}]),
    ("MATCH (a)-[e:R]-(b) RETURN startNode(e) AS s ORDER BY a.k",
     [{"s": {"labels": ["A"], "k": 1}}, {"s": {"labels": ["A"], "k": 1}}]),
    # A WITH passes the stored ends on; the two matches of one relationship are one DISTINCT row.
    (f"MATCH (a {{k: 2}})-[e:R]-(b) WITH e RETURN {ENDS}", [{"s": 1, "t": 2}]),
    (f"MATCH (a)-[e:R]-(b) WITH DISTINCT e RETURN {ENDS}", [{"s": 1, "t": 2}]),
    (f"MATCH (a)-[e:R]-(b) WITH e, a WITH e RETURN {ENDS}, labels(endNode(e)) AS l",
     [{"s": 1, "t": 2, "l": ["B"]}, {"s": 1, "t": 2, "l": ["B"]}]),
    # Grouped, the relationship is one group, its stored ends kept beside it
    (f"MATCH (a)-[e:R]-(b) WITH e, count(*) AS n RETURN {ENDS}, labels(endNode(e)) AS l, n",
     [{"s": 1, "t": 2, "l": ["B"], "n": 2}]),
    # OPTIONAL MATCH, either way round and directed, matched and not
    (f"MATCH (a {{k: 2}}) OPTIONAL MATCH (a)-[e:R]-(b) RETURN {ENDS}", [{"s": 1, "t": 2}]),
    (f"MATCH (a {{k: 2}}) OPTIONAL MATCH (a)<-[e:R]-(b) RETURN {ENDS}", [{"s": 1, "t": 2}]),
    (f"MATCH (a {{k: 2}}) OPTIONAL MATCH (a)-[e:R]-(b:C) RETURN {ENDS}",
     [{"s": None, "t": None}]),
    # An undirected MERGE that finds the relationship stored from its right-hand node
    (f"MATCH (a {{k: 2}}), (b {{k: 1}}) MERGE (a)-[e:R]-(b) RETURN {ENDS}", [{"s": 1, "t": 2}]),
    ("MATCH (a {k: 2})-[e:R]-(b) DETACH DELETE startNode(e) WITH 1 AS one "
     "MATCH (n) RETURN n.k AS k", [{"k": 2}]),
]


def _without_ids(rows):
    # Node values carry their UUIDs; the answer is read without them.
    def strip(v):
        if isinstance(v, dict):
            return {k: strip(x) for k, x in v.items() if k != "node_uuid"}
        return v
    return [strip(r) for r in rows]


@pytest.mark.parametrize("on_disk", [False, True], ids=["memory", "project"])
@pytest.mark.parametrize("statement, expected", CASES)
def test_ends_are_the_stored_ones(tmp_path, on_disk, statement, expected):
    db = kw.KnotWright(str(tmp_path)) if on_disk else kw.KnotWright()
    db.execute(GRAPH)
    assert _without_ids(db.execute(statement).to_pylist()) == expected
