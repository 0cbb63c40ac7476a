"""Expansions split across threads by list entries: a hub's list is cut between tasks, and the
rows must come out exactly as the one-row-at-a-time expansion a LIMIT reads gives them, in the
same order, with self-loops taken once in both directions and trails kept."""

import random

import pyarrow as pa
import pytest

import knotwright
from test_bulk import uuid7

NODES = 200


@pytest.fixture(scope="module")
def kw():
    rng = random.Random(58)
    engine = knotwright.KnotWright()
    receipt = engine.add_nodes(
        "P", pa.table({"id": list(range(NODES)), "k": [i % 5 for i in range(NODES)]}),
        operation_uuid=uuid7())
    uuids = receipt.column("entity_uuid")
    # Node 0 is a hub in both directions with self-loops; node 1 has parallel relationships.
    src = [0] * 1200 + [rng.randrange(NODES) for _ in range(800)] + [0, 0, 7] + [1] * 40
    dst = [rng.randrange(NODES) for _ in range(1200)] + [0] * 800 + [0, 0, 7] + [2] * 40
    src += [rng.randrange(NODES) for _ in range(600)]
    dst += [rng.randrange(NODES) for _ in range(600)]
    engine.add_edges("E", pa.table({"src_id": uuids.take(pa.array(src)),
                                    "dst_id": uuids.take(pa.array(dst))}),
                     operation_uuid=uuid7())
    yield engine
    engine.close()


QUERIES = [
    "MATCH (a:P)-[:E]->(b) RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)-[:E]-(b) RETURN a.id AS a, b.id AS b",
    "MATCH (a:P)<-[r:E]-(b) WHERE a.id < 3 RETURN a.id AS a, r, b.id AS b",
    "MATCH (a:P)-[:E]-(b)-[:E]-(c) WHERE a.k = 0 RETURN a.id AS a, b.id AS b, c.id AS c",
    "MATCH (a:P)-[:E]->(b)-[:E]->(c)-[:E]->(d) WHERE a.id IN [0, 1, 7] "
    "RETURN a.id AS a, d.id AS d",
    "MATCH (a:P)-[:E]->(b)<-[:E]-(c) WHERE a.id < 20 RETURN a.id AS a, c.id AS c",
]


@pytest.mark.parametrize("query", QUERIES)
def test_split_expansion_equals_the_serial_rows(kw, query):
    parallel = kw.execute(query)
    serial = kw.execute(query + " LIMIT 100000000")
    assert parallel.num_rows > 0
    assert parallel.equals(serial)
