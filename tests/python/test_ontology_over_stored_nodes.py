"""Nodes stored before an ontology was adopted (or cleared) keep their properties where they were
written, and a later write files what it sets in the table the ontology now chooses: one node
then has a row in its label's table and one in "_untyped". Search, node selectors and the analyst
verbs read such a node as Cypher does, instead of failing on the second row or missing the
first, and a write-back is seen by Cypher afterwards."""

import json
import os
import time
import uuid

import pytest

import knotwright


def uuid7():
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return str(uuid.UUID(bytes=bytes(raw)))


# Nodes stored, then the ontology adopted; or stored under an ontology, then it is cleared.
SWITCHES = ["adopted after the nodes", "cleared after the nodes"]


@pytest.fixture(params=SWITCHES)
def graph(request, tmp_path):
    ontology = tmp_path / "ontology.json"
    ontology.write_text(json.dumps({"ontology_id": "kg", "version": "1",
                                    "entity_types": [{"name": "Doc"}]}))
    (tmp_path / "project").mkdir()
    kw = knotwright.KnotWright(str(tmp_path / "project"))
    adopt_first = request.param == "cleared after the nodes"
    if adopt_first:
        kw.adopt_ontology(str(ontology), "advisory", operation_uuid=uuid7())
    kw.execute("UNWIND range(1, 4) AS i CREATE (:Doc {i: i, name: 'd' + toString(i), "
               "body: 'alpha ' + toString(i), v: [1.0, toFloat(i)], w: -1.0})")
    kw.execute("MATCH (a:Doc {i: 1}), (b:Doc {i: 2}) CREATE (a)-[:R]->(b), (b)-[:R]->(a)")
    if adopt_first:
        kw.clear_ontology(operation_uuid=uuid7())
    else:
        kw.adopt_ontology(str(ontology), "advisory", operation_uuid=uuid7())
    # These go to the table the switch chose; the rest of each node stays where it was.
    kw.execute("MATCH (d:Doc {i: 1}) SET d.body = 'alpha omega'")
    kw.execute("MATCH (d:Doc {i: 2}) SET d.extra = 'beta'")
    ids = {row["i"]: row["u"] for row in
           kw.execute("MATCH (d:Doc) RETURN d.i AS i, d.node_uuid AS u").to_pylist()}
    for i, node in ids.items():
        kw.index("Doc", node=str(uuid.UUID(bytes=node)), vector=[1.0, float(i)], space="v")
    yield kw, ids
    kw.close()


def by_number(table):
    rows = table.to_pylist()
    return {row["i"]: {k: row.get(k) for k in ("name", "body", "extra")} for row in rows}


def as_cypher_reads_them(kw):
    return by_number(kw.execute("MATCH (d:Doc) RETURN d.i AS i, d.name AS name, d.body AS body, "
                                "d.extra AS extra"))


# Each reader of a label's properties, and the numbers of the nodes it should answer.
READERS = [
    ("text find", lambda kw: kw.find("alpha", label="Doc", limit=10), {1, 2, 3, 4}),
    ("text find of a value set under the ontology", lambda kw: kw.find("omega", label="Doc"), {1}),
    ("text find of a property only the label's table holds",
     lambda kw: kw.find("beta", label="Doc"), {2}),
    ("vector find", lambda kw: kw.find(vector=[1.0, 1.5], space="v", label="Doc", limit=10),
     {1, 2, 3, 4}),
]


@pytest.mark.parametrize("name, read, expected", READERS, ids=[r[0] for r in READERS])
def test_search_reads_a_node_split_over_two_tables_as_cypher_does(graph, name, read, expected):
    kw, _ = graph
    found = by_number(read(kw))
    cypher = as_cypher_reads_them(kw)
    assert set(found) == expected, name
    for i, values in found.items():
        assert values == {k: cypher[i][k] for k in values}, (name, i)


SELECTORS = [
    ("a value stored before the ontology", {"label": "Doc", "property": "name", "value": "d1"}, 1),
    ("a value set under the ontology", {"label": "Doc", "property": "body", "value": "alpha omega"},
     1),
    ("a property only the label's table holds",
     {"label": "Doc", "property": "extra", "value": "beta"}, 2),
]


@pytest.mark.parametrize("name, selector, number", SELECTORS, ids=[s[0] for s in SELECTORS])
def test_a_node_selector_finds_a_node_split_over_two_tables(graph, name, selector, number):
    kw, ids = graph
    target = {"label": "Doc", "property": "i", "value": 3 - number}
    (path,) = kw.paths(selector, target, by="bfs").to_pylist()
    assert path["source_uuid"] == ids[number], name


def test_a_selector_no_longer_matches_a_value_a_later_write_replaced(graph):
    kw, _ = graph
    with pytest.raises(knotwright.ValidationError, match="node selector matched no nodes"):
        kw.paths({"label": "Doc", "property": "body", "value": "alpha 1"},
                 {"label": "Doc", "property": "i", "value": 2}, by="bfs")


# The analyst verbs that hand back the label's properties beside their result, or read a vector
# property, see the values Cypher sees.
ANALYSTS = [
    ("rank", lambda kw: kw.rank("Doc", by="degree")),
    ("cluster", lambda kw: kw.cluster("Doc", by="components")),
    ("vector cluster", lambda kw: kw.cluster("Doc", by="hdbscan", vector_property="v")),
]


@pytest.mark.parametrize("name, run", ANALYSTS, ids=[a[0] for a in ANALYSTS])
def test_analyst_verbs_read_a_node_split_over_two_tables_as_cypher_does(graph, name, run):
    kw, ids = graph
    number = {node: i for i, node in ids.items()}
    result = run(kw).to_pylist()
    cypher = as_cypher_reads_them(kw)
    assert {number[row["node_uuid"]] for row in result} == {1, 2, 3, 4}, name
    for row in result:
        i = number[row["node_uuid"]]
        assert {k: row.get(k) for k in ("name", "body", "extra")} == cypher[i], (name, i)


def test_nearest_neighbours_read_vectors_stored_before_the_switch(graph):
    kw, ids = graph
    pairs = kw.similar("Doc", by="knn", k=1, vector_property="v").to_pylist()
    assert {p["node1_uuid"] for p in pairs} == set(ids.values())


def test_a_write_back_after_the_switch_is_what_cypher_reads(graph):
    kw, ids = graph
    # `w` was stored before the switch, in the table the write-back does not write.
    scores = {row["node_uuid"]: row["score"] for row in
              kw.rank("Doc", by="degree", write_property="w").to_pylist()}
    read = {row["u"]: row["w"] for row in
            kw.execute("MATCH (d:Doc) RETURN d.node_uuid AS u, d.w AS w").to_pylist()}
    assert read == scores


def test_a_write_back_over_a_property_of_another_kind_in_either_table_is_refused(graph):
    kw, _ = graph
    # `name` is text, stored before the switch in the table the write-back does not write.
    before = as_cypher_reads_them(kw)
    with pytest.raises(knotwright.ValidationError, match="collides with existing"):
        kw.rank("Doc", by="degree", write_property="name")
    assert as_cypher_reads_them(kw) == before
    assert len(kw.rank("Doc", by="degree").to_pylist()) == 4
