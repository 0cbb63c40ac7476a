import pyarrow as pa
import pytest

from knotwright import _knotwright_rs as native


@pytest.fixture(scope="module")
def ring():
    kw = native.KnotWright()
    kw.execute(
        "CREATE (a:P {name: 'a'})-[:R {w: 1}]->(b:P {name: 'b'})-[:R {w: 2}]->(c:P {name: 'c'}), "
        "(c)-[:R {w: 3}]->(a)"
    )
    return kw


# A relationship written with hop bounds of one (`*1`, `*1..1`, `*..1`) is a list of one
# relationship in every expression that reads it, as `*1..2` is, not only when it is returned.
ONE_HOP_LISTS = [
    (
        "MATCH (:P {name: 'a'})-[r:R*1]->(b) RETURN size(r) AS s, [x IN r | x.w] AS w",
        [{"s": 1, "w": [1]}],
    ),
    ("MATCH (:P {name: 'a'})-[r*1..1]-(b) RETURN b.name AS b, size(r) AS s ORDER BY b",
     [{"b": "b", "s": 1}, {"b": "c", "s": 1}]),
    ("MATCH (:P {name: 'a'})-[r:R*..1]->() RETURN r[0].w AS w, last(r).w AS l",
     [{"w": 1, "l": 1}]),
    ("MATCH (:P)-[r:R*1]->(b) WHERE all(x IN r WHERE x.w > 1) RETURN b.name AS b ORDER BY b",
     [{"b": "a"}, {"b": "c"}]),
    ("MATCH (:P)-[r:R*1]->(b) WHERE r[0].w = 2 RETURN b.name AS b", [{"b": "c"}]),
    ("MATCH (:P)-[r:R*1]->() UNWIND r AS x RETURN sum(x.w) AS s", [{"s": 6}]),
    ("MATCH (:P)-[r:R*1]->() RETURN size(r) AS s, count(*) AS c", [{"s": 1, "c": 3}]),
    # Passed on by WITH, bare, renamed or beside an aggregate, it is still the list.
    ("MATCH (:P {name: 'a'})-[r:R*1]->() WITH r RETURN size(r) AS s, r[0].w AS w",
     [{"s": 1, "w": 1}]),
    ("MATCH (:P {name: 'a'})-[r:R*1]->() WITH r AS x RETURN [y IN x | y.w] AS w",
     [{"w": [1]}]),
    ("MATCH (:P {name: 'a'})-[r:R*1]->() WITH r, count(*) AS c RETURN size(r) AS s, c",
     [{"s": 1, "c": 1}]),
    # Unmatched, the list is null, not empty.
    ("MATCH (n:P {name: 'b'}) OPTIONAL MATCH (n)-[r:R*1]->(:P {name: 'a'}) "
     "RETURN r IS NULL AS none, size(r) AS s",
     [{"none": True, "s": None}]),
]


@pytest.mark.parametrize("query,expected", ONE_HOP_LISTS)
def test_one_hop_relationship_is_a_list(ring, query, expected):
    assert pa.table(ring.execute(query)).to_pylist() == expected
