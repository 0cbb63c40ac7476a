import pytest

import knotwright


@pytest.fixture
def cities():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (a:City {name: 'a', part: 1, zone: 'x'})-[:ROAD]->"
               "(b:City {name: 'b', part: 1, zone: 'y'}), "
               "(b)-[:ROAD]->(c:City {name: 'c', part: 2, zone: 'z'}), (c)-[:ROAD]->(a)")
    return kw


def modularity(kw, prop):
    table = kw.analyze("City", by="modularity", directed=False, partition_property=prop)
    return table.to_pylist()[0]["modularity"]


def test_a_changed_partition_is_read_again(cities):
    # Each step repeats the call, so a kept answer is met before and after the change.
    steps = [
        (None, "part", -2.0 / 9.0),
        (None, "part", -2.0 / 9.0),
        ("MATCH (n:City {name: 'c'}) SET n.part = 1", "part", 0.0),
        (None, "part", 0.0),
        (None, "zone", -1.0 / 3.0),
        ("MATCH (n:City {name: 'a'}) SET n.zone = 'y'", "zone", -2.0 / 9.0),
        (None, "part", 0.0),
    ]
    for statement, prop, expected in steps:
        if statement is not None:
            cities.execute(statement)
        assert modularity(cities, prop) == pytest.approx(expected, abs=1e-12), (statement, prop)


def test_a_removed_partition_value_is_refused_after_a_kept_read(cities):
    assert modularity(cities, "part") == pytest.approx(-2.0 / 9.0, abs=1e-12)
    cities.execute("MATCH (n:City {name: 'b'}) REMOVE n.part")
    with pytest.raises(knotwright.ValidationError) as info:
        modularity(cities, "part")
    assert "is missing a partition value" in str(info.value)
