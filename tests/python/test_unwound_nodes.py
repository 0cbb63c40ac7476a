"""Nodes taken from a collected list keep their properties when WITH passes them on."""

import knotwright


def test_unwound_nodes_through_with():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (:P {id: 1}), (:P {id: 2}), (:P {id: 3})")
    head = "MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS a "
    cases = [
        ("WITH a RETURN a.id AS x", [1, 2, 3]),
        ("WITH a WHERE a.id > 1 RETURN a.id AS x", [2, 3]),
        ("WITH a AS b RETURN b.id AS x", [1, 2, 3]),
        ("WITH a, 5 AS k RETURN a.id + k AS x", [6, 7, 8]),
        ("UNWIND ns AS b WITH a, b WHERE a.id < b.id RETURN a.id * 10 + b.id AS x", [12, 13, 23]),
    ]
    for tail, want in cases:
        rows = kw.execute(head + tail).to_pylist()
        assert sorted(r["x"] for r in rows) == want, tail
    kw.execute(head + "WITH a WHERE a.id = 2 SET a.seen = true")
    kw.execute(head + "WITH a WHERE a.id = 1 CREATE (a)-[:R]->(:Q {id: 9})")
    assert kw.execute("MATCH (n:P) WHERE n.seen RETURN n.id AS x").to_pylist() == [{"x": 2}]
    assert kw.execute("MATCH (p:P)-[:R]->(q:Q) RETURN p.id AS x, q.id AS y").to_pylist() == [
        {"x": 1, "y": 9}]


def test_unwound_nodes_start_later_patterns():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (:P {id: 1})-[:R]->(:P {id: 2}), (:P {id: 3})-[:R]->(:Q {id: 4})")
    head = "MATCH (n:P) WITH collect(n) AS ns UNWIND ns AS a "
    cases = [
        ("MATCH (a)-[:R]->(b) RETURN b.id AS x", [2, 4]),
        ("WITH a MATCH (a)-[:R]->(b) RETURN b.id AS x", [2, 4]),
        ("WITH a AS c MATCH (c)-[:R]->(b:Q) RETURN b.id AS x", [4]),
        ("WITH a WHERE a.id > 1 MATCH (b)<-[:R]-(a) RETURN b.id AS x", [4]),
        ("WITH a, 10 AS k MATCH (a)-[:R]->(b) RETURN b.id + k AS x", [12, 14]),
    ]
    for tail, want in cases:
        rows = kw.execute(head + tail).to_pylist()
        assert sorted(r["x"] for r in rows) == want, tail
    kw.execute(head + "WITH a MATCH (a)-[:R]->(b) SET b.hit = true")
    rows = kw.execute("MATCH (n) WHERE n.hit RETURN n.id AS x").to_pylist()
    assert sorted(r["x"] for r in rows) == [2, 4]
