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

