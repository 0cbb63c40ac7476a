"""Analyst verbs reuse the graph they read while nothing changed; every kind of write shows in
the next call."""

import pytest

import knotwright


def triangles(kw):
    return kw.analyze("City", by="triangle_count", directed=False).to_pylist()[0]["triangle_count"]


def weighted_modularity(kw):
    return kw.analyze("City", by="modularity", directed=False, partition_property="part",
                      weight="km").to_pylist()[0]["modularity"]


def test_repeated_calls_follow_every_write():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (a:City {name: 'a', part: 1})-[:ROAD {km: 1.5}]->"
               "(b:City {name: 'b', part: 1}), (b)-[:ROAD {km: 2.0}]->(c:City {name: 'c', part: 2})")
    assert triangles(kw) == 0
    assert triangles(kw) == 0
    kw.execute("MATCH (c:City {name: 'c'}), (a:City {name: 'a'}) CREATE (c)-[:ROAD {km: 4.0}]->(a)")
    assert triangles(kw) == 1
    assert weighted_modularity(kw) == pytest.approx(-0.32, abs=1e-12)
    # Only an edge property changes: the topology stays as it was.
    kw.execute("MATCH (:City {name: 'c'})-[r:ROAD]->(:City {name: 'a'}) SET r.km = 1.5")
    assert weighted_modularity(kw) == pytest.approx(-0.245, abs=1e-12)
    assert weighted_modularity(kw) == pytest.approx(-0.245, abs=1e-12)
    kw.execute("MATCH (:City {name: 'c'})-[r:ROAD]->(:City {name: 'a'}) DELETE r")
    assert triangles(kw) == 0



def test_cypher_reads_share_the_graph_until_a_write(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))
    kw.execute("CREATE (:City {name: 'a'})-[:ROAD]->(:City {name: 'b'})")

    def roads():
        return kw.execute("MATCH (x:City)-[:ROAD]->(y:City) RETURN x.name AS x, y.name AS y "
                          "ORDER BY x, y").to_pylist()

    assert roads() == [{"x": "a", "y": "b"}]
    # An analyst verb between two reads keeps the same graph.
    assert triangles(kw) == 0
    assert roads() == [{"x": "a", "y": "b"}]
    kw.execute("MATCH (b:City {name: 'b'}) CREATE (b)-[:ROAD]->(:City {name: 'c'})")
    assert roads() == [{"x": "a", "y": "b"}, {"x": "b", "y": "c"}]
    kw.execute("MATCH (:City {name: 'a'})-[r:ROAD]->() DELETE r")
    assert roads() == [{"x": "b", "y": "c"}]
    kw.close()
    reopened = knotwright.KnotWright(str(tmp_path))
    assert reopened.execute("MATCH ()-[r:ROAD]->() RETURN count(r) AS n").to_pylist() == [{"n": 1}]


def test_one_direction_after_both_directions_equals_a_fresh_read(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))
    kw.execute("CREATE (a:City {name: 'a'})-[:ROAD]->(b:City {name: 'b'}), "
               "(b)-[:ROAD]->(c:City {name: 'c'}), (a)-[:ROAD]->(c), (a)-[:ROAD]->(c), "
               "(d:City {name: 'd'})-[:RAIL]->(a), (e:Town {name: 'e'})-[:ROAD]->(a)")
    kw.close()

    def order(engine):
        try:
            return engine.analyze("City", by="topological_sort", directed=True,
                                  via="ROAD").to_pylist()
        except knotwright.KnotWrightError as error:
            return str(error)

    def order_of_a_fresh_engine():
        fresh = knotwright.KnotWright(str(tmp_path))
        try:
            return order(fresh)
        finally:
            fresh.close()

    want = order_of_a_fresh_engine()
    # The both-directions projection of the same selection is built first here; the
    # one-direction call after it answers as an engine reading the files does.
    kw = knotwright.KnotWright(str(tmp_path))
    kw.analyze("City", by="triangle_count", directed=False, via="ROAD")
    assert order(kw) == want
    kw.execute("MATCH (c:City {name: 'c'}), (a:City {name: 'a'}) CREATE (c)-[:ROAD]->(a)")
    kw.analyze("City", by="triangle_count", directed=False, via="ROAD")
    # The write is seen: the new road closes a cycle.
    assert order(kw) == "C++ algorithm execution failed: selected graph contains a cycle"
    kw.close()


def test_repeated_cluster_calls_see_each_kind_of_write():
    import os
    import uuid

    import pyarrow as pa

    def op():
        raw = bytearray(os.urandom(16))
        raw[6] = 0x70 | (raw[6] & 0x0F)
        raw[8] = 0x80 | (raw[8] & 0x3F)
        return uuid.UUID(bytes=bytes(raw))

    kw = knotwright.KnotWright()
    ids = kw.add_nodes("Node", pa.table({"name": list("abcdef")}),
                       operation_uuid=op()).column("entity_uuid")
    kw.execute("MATCH (a:Node {name: 'a'}), (b:Node {name: 'b'}), (c:Node {name: 'c'}), "
               "(d:Node {name: 'd'}), (e:Node {name: 'e'}), (f:Node {name: 'f'}) "
               "CREATE (a)-[:LINK]->(b), (b)-[:LINK]->(c), (c)-[:LINK]->(a), "
               "(d)-[:LINK]->(e), (e)-[:LINK]->(f), (f)-[:LINK]->(d)")

    def shape():
        # Asked twice: the second call is the one that may reuse what the first kept.
        kw.cluster("Node", by="fastgreedy")
        rows = kw.cluster("Node", by="fastgreedy").to_pylist()
        components = kw.cluster("Node", by="components").to_pylist()
        return len(rows), len({r["community_id"] for r in components})

    def failing_write():
        with pytest.raises(knotwright.KnotWrightError):
            kw.execute("MATCH (a:Node {name: 'a'}), (d:Node {name: 'd'}) "
                       "CREATE (a)-[:LINK]->(d) WITH a RETURN 1 / 0 AS x")

    steps = [
        ("start", lambda: None, (6, 2)),
        ("cypher edge", lambda: kw.execute(
            "MATCH (a:Node {name: 'a'}), (d:Node {name: 'd'}) CREATE (a)-[:BRIDGE]->(d)"), (6, 1)),
        ("cypher delete", lambda: kw.execute("MATCH ()-[r:BRIDGE]->() DELETE r"), (6, 2)),
        ("bulk node", lambda: kw.add_nodes("Node", pa.table({"name": ["g"]}),
                                           operation_uuid=op()), (7, 3)),
        ("bulk edge", lambda: kw.add_edges(
            "LINK", pa.table({"src_id": ids.take(pa.array([0])),
                              "dst_id": ids.take(pa.array([5]))}), operation_uuid=op()), (7, 2)),
        ("failed write", failing_write, (7, 2)),
        ("cypher node", lambda: kw.execute("CREATE (:Node {name: 'h'})"), (8, 3)),
        ("write-back", lambda: kw.cluster("Node", by="components", write_property="part"),
         (8, 3)),
        ("cypher node after write-back", lambda: kw.execute("CREATE (:Node {name: 'i'})"),
         (9, 4)),
    ]
    for name, write, want in steps:
        write()
        assert shape() == want, name
