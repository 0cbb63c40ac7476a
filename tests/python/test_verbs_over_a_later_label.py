"""A node of several labels keeps its properties in the table of the label it was stored under
(under an ontology, or after one), not in that of every label it carries. The analyst verbs run
over any of its labels read it as `MATCH (n:M) RETURN n` does, and a write-back over such a label
lands where SET would put it: Cypher reads it through every label, and no second value of the
property is left behind in another table."""

import json
import os
import time
import uuid

import pytest

import knotwright

ONTOLOGY = {
    "ontology_id": "multi",
    "version": "1",
    "entity_types": [{"name": "L"}, {"name": "M"}, {"name": "N"}],
    "relation_types": [{"name": "R", "src": "L", "dst": "L"}],
    "properties": [{"owner": owner, "name": name, "type": kind}
                   for owner in "LMN"
                   for name, kind in [("i", "int64"), ("name", "utf8"), ("body", "utf8"),
                                      ("v", "list"), ("s", "float64")]],
}

# How the nodes came by their labels; the labels after the first are the ones read over.
SHAPES = {
    "two labels in one CREATE": ("CREATE (:L:M {props})", ["M"]),
    "three labels in one CREATE": ("CREATE (:L:M:N {props})", ["M", "N"]),
    "a label added by SET": ("CREATE (:L {props})", ["M"]),
}
# Where the ontology stands: adopted before the nodes (in either mode), adopted after them, or
# adopted before and cleared after.
ONTOLOGIES = ["advisory", "strict", "adopted after the nodes", "cleared after the nodes"]
STORES = ["in memory", "project directory"]


def uuid7():
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return str(uuid.UUID(bytes=bytes(raw)))


def build(root, store, ontology, shape):
    path = root / "ontology.json"
    path.write_text(json.dumps(ONTOLOGY))
    if store == "in memory":
        kw = knotwright.KnotWright()
    else:
        (root / "project").mkdir()
        kw = knotwright.KnotWright(str(root / "project"))
    before = ontology != "adopted after the nodes"
    if before:
        mode = ontology if ontology in ("advisory", "strict") else "advisory"
        kw.adopt_ontology(str(path), mode, operation_uuid=uuid7())
    create, _ = SHAPES[shape]
    props = "{i: i, name: 'n' + toString(i), body: 'alpha', v: [1.0, toFloat(i)]}"
    kw.execute("UNWIND range(1, 3) AS i " + create.replace("{props}", props))
    if shape == "a label added by SET":
        kw.execute("MATCH (n:L) SET n:M")
    kw.execute("MATCH (a:L {i: 1}), (b:L {i: 2}) CREATE (a)-[:R]->(b), (b)-[:R]->(a)")
    if ontology == "cleared after the nodes":
        kw.clear_ontology(operation_uuid=uuid7())
    elif not before:
        kw.adopt_ontology(str(path), "advisory", operation_uuid=uuid7())
    # Filed where the ontology now chooses; the rest of the node stays where it was.
    kw.execute("MATCH (n:L {i: 1}) SET n.body = 'omega', n.v = [2.0, 1.0]")
    return kw


CASES = [(store, ontology, shape) for store in STORES for ontology in ONTOLOGIES
         for shape in SHAPES]


@pytest.fixture(scope="module", params=CASES, ids=[" / ".join(c) for c in CASES])
def graph(request, tmp_path_factory):
    store, ontology, shape = request.param
    kw = build(tmp_path_factory.mktemp("graph"), store, ontology, shape)
    yield kw, SHAPES[shape][1]
    kw.close()


def cypher_nodes(kw, label):
    rows = kw.execute(f"MATCH (n:{label}) RETURN n.node_uuid AS u, n.i AS i, n.name AS name, "
                      "n.body AS body").to_pylist()
    return {row["u"]: {k: row[k] for k in ("i", "name", "body")} for row in rows}


def with_properties(table):
    return {row["node_uuid"]: {k: row.get(k) for k in ("i", "name", "body")}
            for row in table.to_pylist()}


def node_uuids(table, column):
    return {row[column]: None for row in table.to_pylist()}


def selected(kw, label):
    # Node 1's body was set after the switch: a selector finds it by the value Cypher reads.
    (path,) = kw.paths({"label": label, "property": "body", "value": "omega"},
                       {"label": label, "property": "i", "value": 2}, by="bfs").to_pylist()
    return path["source_uuid"]


def indexed(kw, label):
    # The vector form of `index` names its node by a selector, and `find` hands back the
    # properties of the nodes it finds.
    space = "by_" + label
    selectors = [("body", "omega"), ("name", "n2"), ("name", "n3")]
    for i, (name, value) in enumerate(selectors, 1):
        kw.index(label, node={"label": label, "property": name, "value": value},
                 vector=[1.0, float(i)], space=space)
    return with_properties(kw.find(vector=[1.0, 1.0], space=space, label=label))


# Each verb, and what of the label's nodes it answers: compared with what Cypher answers.
VERBS = {
    "rank": lambda kw, label: with_properties(kw.rank(label, by="degree")),
    "cluster": lambda kw, label: with_properties(kw.cluster(label, by="components")),
    "hdbscan": lambda kw, label: with_properties(
        kw.cluster(label, by="hdbscan", vector_property="v")),
    "knn": lambda kw, label: node_uuids(
        kw.similar(label, by="knn", k=1, vector_property="v"), "node1_uuid"),
    "node selector": selected,
    "vector index and find": indexed,
}


def expected(verb, cypher):
    if verb == "knn":
        return dict.fromkeys(cypher)
    if verb == "node selector":
        return next(u for u, values in cypher.items() if values["i"] == 1)
    return cypher


@pytest.mark.parametrize("verb", list(VERBS))
def test_a_verb_over_a_later_label_reads_the_nodes_as_cypher_does(graph, verb):
    kw, labels = graph
    for label in labels:
        cypher = cypher_nodes(kw, label)
        assert len(cypher) == 3 and {v["name"] for v in cypher.values()} == {"n1", "n2", "n3"}
        assert VERBS[verb](kw, label) == expected(verb, cypher), label


# While no ontology is adopted every write goes to "_untyped", whatever the label.
WRITE_CASES = [(store, ontology, shape, label) for store in STORES
               for ontology in ONTOLOGIES if ontology != "cleared after the nodes"
               for shape, (_, labels) in SHAPES.items() for label in labels]


@pytest.mark.parametrize("store, ontology, shape, label", WRITE_CASES,
                         ids=[" / ".join(c) for c in WRITE_CASES])
def test_a_write_back_over_a_later_label_is_read_through_every_label(
        tmp_path, store, ontology, shape, label):
    kw = build(tmp_path, store, ontology, shape)
    scores = {row["node_uuid"]: row["score"] for row in
              kw.rank(label, by="degree", write_property="s").to_pylist()}
    assert len(scores) == 3
    labels = ["L", "M", "N"] if shape == "three labels in one CREATE" else ["L", "M"]
    for read in labels:
        got = {row["u"]: row["s"] for row in
               kw.execute(f"MATCH (n:{read}) RETURN n.node_uuid AS u, n.s AS s").to_pylist()}
        assert got == scores, read
        # One value of `s` per node: a second row in another table fails the text index and
        # shows in the verbs' attached properties.
        kw.index(read, properties=None)
        assert len(kw.find("omega", label=read).to_pylist()) == 1, read
        ranked = {row["node_uuid"]: row["s"] for row in kw.rank(read, by="degree").to_pylist()}
        assert ranked == scores, read
    kw.close()
