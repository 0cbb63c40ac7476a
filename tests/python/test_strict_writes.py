"""A strict ontology refuses a write of a property that a read of it would refuse, on every write
road, and stores nothing of the refused statement; advisory and exploratory mode store it."""

import uuid

import pytest

import knotwright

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


@pytest.mark.parametrize("write,refused", WRITES, ids=label)
def test_strict_mode_refuses_an_undeclared_written_property(tmp_path, write, refused):
    kw = project(tmp_path, "strict")
    call = write(kw)
    before = graph_state(kw)
    with pytest.raises(knotwright.PlanError) as info:
        call()
    assert str(info.value) == undeclared(*refused)
    assert graph_state(kw) == before


@pytest.mark.parametrize("mode", ["advisory", None])
@pytest.mark.parametrize("write,refused", WRITES, ids=label)
def test_other_modes_store_the_same_writes(tmp_path, mode, write, refused):
    kw = project(tmp_path, mode)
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


@pytest.mark.parametrize("statement,params", [
    ("MATCH (n:Person) SET n += {z: 1, w: 2}", {}),
    ("MATCH (n:Person) SET n += $m", {"m": {"z": 1, "w": 2}}),
])
def test_every_undeclared_key_of_a_map_is_told_as_written(tmp_path, statement, params):
    kw = project(tmp_path, "strict")
    with pytest.raises(knotwright.PlanError) as info:
        kw.execute(statement, params)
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
