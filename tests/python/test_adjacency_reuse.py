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
