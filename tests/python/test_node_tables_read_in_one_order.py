"""A node whose label's nodes are split over two property tables (some stored before an ontology
was adopted or cleared, some after) is read by every reader of its properties as
`MATCH (n:L) RETURN n.p` reads it: the tables in one order, a node's value out of the first that
holds one, and a property that the two tables hold as different kinds given as the one column of
mixed kinds Cypher gives, not refused."""

import json
import os
import time
import uuid

import pytest

import knotwright

ONTOLOGY = {"ontology_id": "order", "version": "1",
            "entity_types": [{"name": "L"}, {"name": "M"}],
            "relation_types": [{"name": "R", "src": "L", "dst": "L"}]}
SWITCHES = ["adopted after the nodes", "cleared after the nodes"]
STORES = ["in memory", "project directory"]
# The label the readers go through: the one the nodes were stored under, or one added later.
LABELS = ["first label", "later label"]
PROPERTIES = ("name", "p", "q")


def uuid7():
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return str(uuid.UUID(bytes=bytes(raw)))


def build(root, store, switch, later):
    (root / "ontology.json").write_text(json.dumps(ONTOLOGY))
    if store == "in memory":
        kw = knotwright.KnotWright()
    else:
        (root / "project").mkdir()
        kw = knotwright.KnotWright(str(root / "project"))
    adopt = lambda: kw.adopt_ontology(str(root / "ontology.json"), "advisory",
                                      operation_uuid=uuid7())
    if switch == "cleared after the nodes":
        adopt()
    labels = ":L:M" if later else ":L"
    kw.execute("UNWIND range(1, 3) AS i CREATE (" + labels + " {i: i, name: 'n' + toString(i), "
               "body: 'alpha', p: 'text' + toString(i), v: [1.0, toFloat(i)]})")
    if switch == "cleared after the nodes":
        kw.clear_ontology(operation_uuid=uuid7())
    else:
        adopt()
    # The other table now: a new node holds `p` there as an integer, node 1 gains a row there
    # that leaves `p` null, and node 2's `p` moves there as an integer.
    kw.execute("CREATE (" + labels + " {i: 4, name: 'n4', body: 'alpha', p: 40, v: [1.0, 4.0]})")
    kw.execute("MATCH (n:L {i: 1}) SET n.q = 'extra'")
    kw.execute("MATCH (n:L {i: 2}) SET n.p = 20")
    kw.execute("MATCH (a:L {i: 1}), (b:L {i: 2}) CREATE (a)-[:R]->(b), (b)-[:R]->(a)")
    return kw


CASES = [(store, switch, label) for store in STORES for switch in SWITCHES for label in LABELS]


@pytest.fixture(scope="module", params=CASES, ids=[" / ".join(c) for c in CASES])
def graph(request, tmp_path_factory):
    store, switch, label = request.param
    kw = build(tmp_path_factory.mktemp("graph"), store, switch, label == "later label")
    yield kw, "M" if label == "later label" else "L"
    kw.close()


def by_node(table):
    return {row["node_uuid"]: {k: row.get(k) for k in PROPERTIES} for row in table.to_pylist()}


def cypher_nodes(kw, label):
    rows = kw.execute(f"MATCH (n:{label}) RETURN n.node_uuid AS node_uuid, n.name AS name, "
                      "n.p AS p, n.q AS q").to_pylist()
    return {row["node_uuid"]: {k: row[k] for k in PROPERTIES} for row in rows}


def selected_and_found(kw, label):
    # Each node named by a selector on `p`, of whichever kind and table Cypher reads it from.
    space = "by_" + label
    for i, value in enumerate(["text1", 20, "text3", 40], 1):
        kw.index(label, node={"label": label, "property": "p", "value": value},
                 vector=[1.0, float(i)], space=space)
    return by_node(kw.find(vector=[1.0, 1.0], space=space, label=label, limit=10))


def text_found(kw, label):
    kw.index(label, properties=None)
    return by_node(kw.find("alpha", label=label, limit=10))


READERS = {
    "rank": lambda kw, label: by_node(kw.rank(label, by="degree")),
    "cluster": lambda kw, label: by_node(kw.cluster(label, by="components")),
    "hdbscan": lambda kw, label: by_node(kw.cluster(label, by="hdbscan", vector_property="v")),
    "text find": text_found,
    "node selectors and vector find": selected_and_found,
}


@pytest.mark.parametrize("reader", list(READERS))
def test_a_reader_answers_a_nodes_properties_as_cypher_does(graph, reader):
    kw, label = graph
    cypher = cypher_nodes(kw, label)
    assert sorted(v["p"] for v in cypher.values() if isinstance(v["p"], int)) == [20, 40]
    assert READERS[reader](kw, label) == cypher
