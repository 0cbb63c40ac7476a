"""A strict ontology refuses a write of a property that a read of it would refuse, on every write
road, and stores nothing of the refused statement; advisory and exploratory mode store it."""

import uuid

import pyarrow as pa
import pytest

import knotwright
from knowledge_project import new_uuid
from test_bulk import uuid7

ONTOLOGY = """\
ontology_id: strict_writes
version: '1'
entity_types:
  - name: Person
  - name: City
relation_types:
  - {name: LIVES, src: Person, dst: City}
properties:
  - {owner: City, name: name, type: utf8}
  - {owner: LIVES, name: since, type: int64}
"""

GRAPH = "CREATE (:Person)-[:LIVES {since: 1}]->(:City {name: 'x'})"


def undeclared(name, owner):
    return f"property `{name}` is not declared for {owner} (strict mode)"


# Each write is made ready on a project (`prepare(kw)`), then run alone (`prepare(kw)()`).
def run(statement, **params):
    def prepare(kw):
        return lambda: kw.execute(statement, params) if params else kw.execute(statement)
    prepare.label = statement
    return prepare


def add_edge(**props):
    def prepare(kw):
        person, city = kw.add_node("Person"), kw.add_node("City")
        return lambda: kw.add_edge(person, "LIVES", city, **props)
    prepare.label = f"add_edge {props}"
    return prepare


# The roads that publish property values outside a statement: an algorithm's write-back and
# composite publication. Each prepares its call over the project; `setup` runs first.
def rank(prop, setup=None, over="City"):
    def prepare(kw):
        if setup:
            kw.execute(setup)
        return lambda: kw.rank(over, by="degree", write_property=prop)
    prepare.label = f"rank {over} write_property={prop}" + (f" after {setup}" if setup else "")
    return prepare


def cluster(prop):
    def prepare(kw):
        return lambda: kw.cluster("City", by="louvain", write_property=prop)
    prepare.label = f"cluster write_property={prop}"
    return prepare


def stored(kw, pattern, key):
    found = kw.execute(f"MATCH {pattern} RETURN x.{key} AS u").column("u")
    return str(uuid.UUID(bytes=found[0].as_py())) if len(found) else None


def composite(name, *mutations, setup=None):
    """Each mutation is a dict, or a function of the UUIDs of the stored City, Person, node of
    both labels (when there is one) and LIVES, and of a fresh one."""
    def prepare(kw):
        if setup:
            kw.execute(setup)
        ids = {"city": stored(kw, "(x:City) WHERE NOT x:Person", "node_uuid"),
               "person": stored(kw, "(x:Person) WHERE NOT x:City", "node_uuid"),
               "both": stored(kw, "(x:Person:City)", "node_uuid"),
               "robot": stored(kw, "(x) WHERE 'Robot' IN labels(x)", "node_uuid"),
               "lives": stored(kw, "()-[x:LIVES]->()", "edge_uuid"), "new": new_uuid()}
        request = [m(ids) if callable(m) else m for m in mutations]
        return lambda: kw.publish_composite_transaction(operation_uuid=new_uuid(),
                                                        graph_mutations=request)
    prepare.label = f"composite {name}" + (f" after {setup}" if setup else "")
    return prepare


def city(ids, label="City", **props):
    return {"kind": "create_node", "node_uuid": ids["new"], "label": label, "properties": props}


def lives(ids, rel_type="LIVES", **props):
    return {"kind": "create_edge", "edge_uuid": ids["new"], "rel_type": rel_type,
            "source_uuid": ids["person"], "target_uuid": ids["city"], "properties": props}


def set_on(kind, target, prop, value):
    key = "edge_uuid" if "edge" in kind else "node_uuid"
    return lambda ids: {"kind": kind, key: ids[target], "property": prop, "value": value}


def label(value):
    return getattr(value, "label", "")


PERSON, CITY, LIVES = "entity `Person`", "entity `City`", "relationship `LIVES`"

# (write, the undeclared property and its owner as the refusal names them)
WRITES = [
    (run("CREATE (:Person {height: 3})"), ("height", PERSON)),
    (run("CREATE (:Person:City {name: 'y', zip: 1})"), ("zip", PERSON)),
    (run("MERGE (n:Person:City {name: 'y'}) SET n += {name: 'z', zip: 1}"), ("zip", PERSON)),
    (run("MATCH (n:Person) SET n:City SET n.zip = 1"), ("zip", PERSON)),
    (run("MATCH (n) WHERE n:Person AND NOT n:City SET n:City SET n.zip = 1"), ("zip", CITY)),
    (run("MERGE (n:Person:City {name: 'y'}) REMOVE n:City SET n.name = 'z'"), ("name", PERSON)),
    (run("MERGE (n:Person {q: 1})"), ("q", PERSON)),
    (run("MATCH (n:Person) SET n += {z: 1}"), ("z", PERSON)),
    (run("MATCH (n:Person) SET n = {z: 1}"), ("z", PERSON)),
    (run("MATCH (n:City) SET n = $m", m={"name": "y", "z": 1}), ("z", CITY)),
    (run("MATCH (n:City) SET n += $m", m={"name": None, "z": None}), ("z", CITY)),
    (run("MATCH (n:Person) UNWIND [{z: 1}] AS m SET n = m"), ("z", PERSON)),
    # The second row's map is refused after the first row's was read, and the node created by
    # the same statement is not stored either.
    (run("CREATE (n:City) WITH n UNWIND [{name: 'y'}, {z: 1}] AS m SET n += m"), ("z", CITY)),
    (run("MATCH (n:Person), (c:City) SET n = c"), ("name", PERSON)),
    (run("MERGE (n:Person) ON MATCH SET n += $m", m={"z": 1}), ("z", PERSON)),
    (run("MERGE (c:City {name: 'new'}) ON CREATE SET c = $m", m={"zip": 1}), ("zip", CITY)),
    (run("MATCH (a:Person), (b:City) CREATE (a)-[:LIVES {since: 2, w: 1}]->(b)"), ("w", LIVES)),
    (run("MERGE (a:Person)-[r:LIVES {w: 1}]->(b:City)"), ("w", LIVES)),
    (run("MATCH ()-[r:LIVES]->() SET r += $m", m={"w": 2}), ("w", LIVES)),
    (run("MATCH (a)-[r:LIVES]->(b) SET r = {since: 3, w: 2}"), ("w", LIVES)),
    (add_edge(w=1), ("w", LIVES)),
    (rank("zip"), ("zip", CITY)),
    (cluster("zip"), ("zip", CITY)),
    (composite("create_node", lambda ids: city(ids, name="y", zip=1)), ("zip", CITY)),
    (composite("create_edge", lambda ids: lives(ids, since=2, w=1)), ("w", LIVES)),
    (composite("set_node_property on a stored node", set_on("set_node_property", "city", "zip", 1)),
     ("zip", CITY)),
    (composite("set_node_property on a stored node of two labels",
               set_on("set_node_property", "both", "zip", 1), setup="CREATE (:Person:City)"),
     ("zip", PERSON)),
    (composite("set_node_property on a created node", lambda ids: city(ids),
               set_on("set_node_property", "new", "zip", 1)), ("zip", CITY)),
    # A set before the create in the list still lands on the created node.
    (composite("set_node_property before its create_node",
               set_on("set_node_property", "new", "zip", 1), lambda ids: city(ids)),
     ("zip", CITY)),
    (composite("set_edge_property on a stored edge", set_on("set_edge_property", "lives", "w", 1)),
     ("w", LIVES)),
    (composite("set_edge_property on a created edge", lambda ids: lives(ids),
               set_on("set_edge_property", "new", "w", 1)), ("w", LIVES)),
]


def project(tmp_path, mode, ontology=ONTOLOGY, graph=GRAPH):
    (tmp_path / "o.yaml").write_text(ontology)
    root = tmp_path / "project"
    root.mkdir()
    kw = knotwright.KnotWright(str(root))
    if mode is not None:
        kw.adopt_ontology(str(tmp_path / "o.yaml"), mode, operation_uuid=str(uuid.uuid4()))
    kw.execute(graph)
    return kw


def graph_state(kw):
    nodes = kw.execute("MATCH (n) RETURN labels(n) AS l, properties(n) AS p").to_pylist()
    edges = kw.execute("MATCH ()-[r]->() RETURN type(r) AS t, properties(r) AS p").to_pylist()
    return sorted(map(repr, nodes)), sorted(map(repr, edges))


def published_state(kw, tmp_path, counts=True):
    """The graph, what CURRENT names and the runtime catalog: its names, and their observation
    counts unless `counts` is false."""
    catalog = kw.inspect_runtime_catalog()
    if not counts:
        catalog = sorted((e["kind"], e["name"], e["owner"]) for e in catalog["entries"])
    return graph_state(kw), (tmp_path / "project" / "CURRENT").read_bytes(), catalog


@pytest.mark.parametrize("write,refused", WRITES, ids=label)
def test_strict_mode_refuses_an_undeclared_written_property(tmp_path, write, refused):
    kw = project(tmp_path, "strict")
    call = write(kw)
    # A refused call counts none of the names it met.
    before = published_state(kw, tmp_path)
    with pytest.raises(knotwright.PlanError) as info:
        call()
    assert str(info.value) == undeclared(*refused)
    assert info.value.code == "KW_PLAN"
    assert published_state(kw, tmp_path) == before


@pytest.mark.parametrize("mode", ["advisory", None])
@pytest.mark.parametrize("write,refused", WRITES, ids=label)
def test_other_modes_store_the_same_writes(tmp_path, mode, write, refused):
    kw = project(tmp_path, mode)
    call = write(kw)
    before = graph_state(kw)
    call()
    assert graph_state(kw) != before


def bulk_nodes(label):
    def prepare(kw):
        return lambda: kw.add_nodes(label, pa.table({"name": ["y"]}), operation_uuid=uuid7())
    prepare.label = f"add_nodes {label}"
    return prepare


def bulk_edges(rel_type):
    def prepare(kw):
        ends = {"src_id": [uuid.UUID(kw.add_node("Person").uuid).bytes],
                "dst_id": [uuid.UUID(kw.add_node("City").uuid).bytes]}
        return lambda: kw.add_edges(rel_type, pa.table(ends), operation_uuid=uuid7())
    prepare.label = f"add_edges {rel_type}"
    return prepare


def add_node(node_label):
    def prepare(kw):
        return lambda: kw.add_node(node_label)
    prepare.label = f"add_node {node_label}"
    return prepare


def add_typed_edge(rel_type):
    def prepare(kw):
        person, city_node = kw.add_node("Person"), kw.add_node("City")
        return lambda: kw.add_edge(person, rel_type, city_node)
    prepare.label = f"add_edge {rel_type}"
    return prepare


ROBOT, KNOWS = "unknown label `Robot` (strict mode)", "unknown relation type `KNOWS` (strict mode)"

# (write, the error it meets, its message) for a label or relation type the ontology does not
# declare. The project holds a Robot, stored before strict mode was adopted.
TYPES = [
    (run("CREATE (:Robot)"), knotwright.PlanError, ROBOT),
    (run("MATCH (a:Person), (b:City) CREATE (a)-[:KNOWS]->(b)"), knotwright.PlanError, KNOWS),
    (add_node("Robot"), knotwright.PlanError, ROBOT),
    (add_typed_edge("KNOWS"), knotwright.PlanError, KNOWS),
    (bulk_nodes("Robot"), knotwright.ValidationError, "unknown strict ontology entity type"),
    (bulk_edges("KNOWS"), knotwright.ValidationError,
     "unknown strict ontology relationship type"),
    (composite("create_node", lambda ids: city(ids, label="Robot")), knotwright.OntologyError,
     "composite request uses an undeclared entity type"),
    (composite("create_edge", lambda ids: lives(ids, rel_type="KNOWS")),
     knotwright.OntologyError, "composite request uses an undeclared relationship type"),
    # Writing to the stored Robot is refused as the statement that sets it is.
    (rank("zip", over="Robot"), knotwright.PlanError,
     ROBOT + "; " + undeclared("zip", "entity `Robot`")),
    (run("MATCH (r:Robot) SET r.zip = 1"), knotwright.PlanError,
     ROBOT + "; " + undeclared("zip", "entity `Robot`")),
    (composite("set_node_property on a node of an undeclared label",
               lambda ids: {"kind": "set_node_property", "node_uuid": ids["robot"],
                            "property": "zip", "value": 1}),
     knotwright.PlanError, undeclared("zip", "entity `Robot`")),
]


def project_with_a_robot(tmp_path, mode):
    kw = project(tmp_path, "advisory")
    kw.execute("CREATE (:Robot)")
    if mode == "strict":
        kw.adopt_ontology(str(tmp_path / "o.yaml"), mode, operation_uuid=str(uuid.uuid4()))
    return kw


@pytest.mark.parametrize("write,error,message", TYPES, ids=label)
def test_strict_mode_refuses_an_undeclared_type(tmp_path, write, error, message):
    kw = project_with_a_robot(tmp_path, "strict")
    call = write(kw)
    before = published_state(kw, tmp_path)
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)
    assert published_state(kw, tmp_path) == before


@pytest.mark.parametrize("write", [t[0] for t in TYPES], ids=label)
def test_advisory_mode_stores_the_same_types(tmp_path, write):
    kw = project_with_a_robot(tmp_path, "advisory")
    call = write(kw)
    before = graph_state(kw)
    call()
    assert graph_state(kw) != before


def test_a_property_named_twice_is_refused_once(tmp_path):
    kw = project(tmp_path, "strict")
    with pytest.raises(knotwright.PlanError) as info:
        kw.execute("MATCH (n:Person), (m:Person) WHERE n.height = m.height "
                   "RETURN n.height, m.age, n.age")
    assert str(info.value) == "; ".join([undeclared("height", PERSON), undeclared("age", PERSON)])


@pytest.mark.parametrize("write", [
    run("MATCH (n:Person) SET n += {z: 1, w: 2}"),
    run("MATCH (n:Person) SET n += $m", m={"z": 1, "w": 2}),
    # A composite map is told in the order of its names.
    composite("create_node", lambda ids: city(ids, label="Person", z=1, w=2)),
], ids=label)
def test_every_undeclared_key_of_a_map_is_told_as_written(tmp_path, write):
    kw = project(tmp_path, "strict")
    with pytest.raises(knotwright.PlanError) as info:
        write(kw)()
    assert str(info.value) == "; ".join([undeclared("w", PERSON), undeclared("z", PERSON)])


# A row whose entity an OPTIONAL MATCH did not find writes nothing, yet its map is checked as the
# same map written out is.
@pytest.mark.parametrize("statement", [
    "OPTIONAL MATCH (n:Person) WHERE false SET n += {z: 1}",
    "UNWIND [{z: 1}] AS m OPTIONAL MATCH (n:Person) WHERE false SET n += m",
])
def test_a_map_for_an_entity_not_found_is_checked_as_written(tmp_path, statement):
    kw = project(tmp_path, "strict")
    with pytest.raises(knotwright.PlanError) as info:
        kw.execute(statement)
    assert str(info.value) == undeclared("z", PERSON)


# A node of two labels takes a key its second label declares on every road that writes it, as
# CREATE takes it; the key is written as it is in exploratory mode.
@pytest.mark.parametrize("statement,params", [
    ("MATCH (n:Person:City) SET n.name = 'y'", {}),
    ("MATCH (n:Person:City) SET n += {name: 'y'}", {}),
    ("MATCH (n:Person:City) SET n = {name: 'y'}", {}),
    ("MATCH (n:Person:City) SET n += $m", {"m": {"name": "y"}}),
    ("MATCH (n:Person:City) WITH n, count(*) AS c SET n = $m", {"m": {"name": "y"}}),
    ("MATCH (n:Person:City) UNWIND [{name: 'y'}] AS m SET n = m", {}),
    ("MERGE (n:Person:City {name: 'pc'}) ON MATCH SET n.name = 'y'", {}),
    ("MERGE (n:Person:City {name: 'y'}) ON CREATE SET n += $m", {"m": {"name": "y"}}),
    ("CREATE (n:Person:City) SET n.name = 'y'", {}),
    ("MATCH (n:Person:City) REMOVE n.name", {}),
    ("MATCH (n:Person) WHERE NOT n:City SET n:City, n.name = 'y'", {}),
    ("MATCH (n:Person) WHERE NOT n:City SET n:City SET n += $m", {"m": {"name": "y"}}),
    ("MATCH (n:Person:City) REMOVE n:Person SET n.name = 'y'", {}),
    # Its one label gone, the node is written to as an unlabelled one: one type declares `name`.
    ("MATCH (n:Person) WHERE NOT n:City REMOVE n:Person SET n.name = 'y'", {}),
])
def test_a_key_of_a_nodes_second_label_is_written_on_every_road(tmp_path, statement, params):
    states = []
    for mode in ["strict", None]:
        (tmp_path / str(mode)).mkdir()
        kw = project(tmp_path / str(mode), mode)
        kw.execute("CREATE (:Person:City {name: 'pc'})")
        kw.execute(statement, params)
        states.append(graph_state(kw))
    assert states[0] == states[1]
