"""A strict ontology refuses a write that gives a declared property a value of another type, on
every write road, and stores nothing of the refused statement; values of the declared type pass."""

import uuid

import pyarrow as pa
import pytest

import knotwright
import test_strict_writes as strict_writes
from test_bulk import uuid7
from test_strict_writes import (add_edge, city, cluster, composite, graph_state, label, lives,
                                published_state, rank, run, set_on)

ONTOLOGY = """\
ontology_id: strict_value_types
version: '1'
entity_types:
  - name: Person
  - name: City
relation_types:
  - {name: LIVES, src: Person, dst: City}
properties:
  - {owner: City, name: name, type: utf8}
  - {owner: City, name: pop, type: int64}
  - {owner: City, name: area, type: float64}
  - {owner: City, name: capital, type: bool}
  - {owner: City, name: tags, type: list}
  - {owner: City, name: founded, type: date_time}
  - {owner: City, name: age, type: duration}
  - {owner: LIVES, name: since, type: int64}
"""

GRAPH = "CREATE (:Person)-[:LIVES]->(:City {pop: 2})"


def project(tmp_path, mode="strict"):
    return strict_writes.project(tmp_path, mode, ONTOLOGY, GRAPH)


def mismatch(name, owner, declared, written):
    return (f"property `{name}` of {owner} is declared {declared}, but the write gives it "
            f"{written} (strict mode)")


def add_node(**props):
    def prepare(kw):
        return lambda: kw.add_node("City", **props)
    prepare.label = f"add_node {props}"
    return prepare


def beside_founded(statement):
    # The stored city holds a datetime too: a column of two kinds where one is temporal (or a
    # list) takes the layout whose tags count its children, not the kinds.
    def prepare(kw):
        kw.execute("MATCH (c:City) SET c.founded = datetime('2020-01-01T00:00:00Z')")
        return lambda: kw.execute(statement)
    prepare.label = f"{statement} beside a stored datetime"
    return prepare


CITY, LIVES = "entity `City`", "relationship `LIVES`"
INT = "a value of type Int64"

# (write, the refused property, its owner, its declared type, what the write gave it)
WRONG = [
    (run("CREATE (:City {name: 1})"), "name", CITY, "utf8", INT),
    (run("CREATE (:City {name: $v})", v=1), "name", CITY, "utf8", INT),
    (run("MATCH (c:City) SET c.name = 7"), "name", CITY, "utf8", INT),
    (run("MATCH (c:City) SET c += {name: 7}"), "name", CITY, "utf8", INT),
    (run("MATCH (c:City) SET c = {name: 7}"), "name", CITY, "utf8", INT),
    (run("MATCH (c:City) SET c = $m", m={"name": 7}), "name", CITY, "utf8", INT),
    (run("UNWIND $rows AS r CREATE (n:City) SET n += r", rows=[{"name": 1}]),
     "name", CITY, "utf8", INT),
    # One row of the right type beside one of another: the column holds both kinds, and the
    # refusal names the one that does not fit.
    (run("UNWIND $rows AS r CREATE (n:City) SET n = r", rows=[{"name": "a"}, {"name": 1}]),
     "name", CITY, "utf8", INT),
    (run("MERGE (c:City {name: 'new'}) ON CREATE SET c.pop = 'many'"),
     "pop", CITY, "int64", "a value of type Utf8"),
    (run("MERGE (c:City {pop: 2}) ON MATCH SET c.pop = 2.5"),
     "pop", CITY, "int64", "a value of type Float64"),
    # Beside the stored integer, the new node's value makes a column of two kinds: the write
    # gave the float.
    (run("MERGE (c:City {pop: 1.5})"), "pop", CITY, "int64", "a value of type Float64"),
    (beside_founded("CREATE (:City {pop: [1, 2]})"), "pop", CITY, "int64",
     "a value of type List(Int64)"),
    (beside_founded("CREATE (:City {pop: duration('P1D')})"), "pop", CITY, "int64",
     "a value of type Duration"),
    (beside_founded("CREATE (:City {founded: date('2020-01-01')})"), "founded", CITY, "date_time",
     "a value of type Date"),
    (run("CREATE (:City {pop: 'many'})"), "pop", CITY, "int64", "a value of type Utf8"),
    (run("CREATE (:City {pop: true})"), "pop", CITY, "int64", "a value of type Boolean"),
    (run("CREATE (:City {area: 1})"), "area", CITY, "float64", INT),
    (run("CREATE (:City {capital: 1})"), "capital", CITY, "bool", INT),
    (run("CREATE (:City {tags: 'a'})"), "tags", CITY, "list", "a value of type Utf8"),
    (run("CREATE (:City {founded: 2020})"), "founded", CITY, "date_time", INT),
    (run("CREATE (:City {age: 'P1D'})"), "age", CITY, "duration", "a value of type Utf8"),
    # The table of a node's first label keeps its properties; a later label declares this one.
    (run("CREATE (:Person:City {name: 1})"), "name", CITY, "utf8", INT),
    (run("MATCH (a:Person), (b:City) CREATE (a)-[:LIVES {since: 'then'}]->(b)"),
     "since", LIVES, "int64", "a value of type Utf8"),
    (run("MATCH ()-[r:LIVES]->() SET r.since = true"), "since", LIVES, "int64",
     "a value of type Boolean"),
    (run("MATCH ()-[r:LIVES]->() SET r += $m", m={"since": "x"}), "since", LIVES, "int64",
     "a value of type Utf8"),
    (add_node(name=1), "name", CITY, "utf8", INT),
    (add_edge(since="x"), "since", LIVES, "int64", "a value of type Utf8"),
]


@pytest.mark.parametrize("write,name,owner,declared,written", WRONG, ids=label)
def test_strict_mode_refuses_a_value_of_another_type(tmp_path, write, name, owner, declared,
                                                      written):
    kw = project(tmp_path)
    call = write(kw)
    before = graph_state(kw)
    with pytest.raises(knotwright.ValidationError) as info:
        call()
    assert str(info.value) == mismatch(name, owner, declared, written)
    assert info.value.code == "KW_VALIDATION"
    assert graph_state(kw) == before


@pytest.mark.parametrize("write", [w[0] for w in WRONG[:8]], ids=label)
def test_advisory_mode_stores_the_same_writes(tmp_path, write):
    kw = project(tmp_path, "advisory")
    call = write(kw)
    before = graph_state(kw)
    call()
    assert graph_state(kw) != before


RIGHT = [
    run("CREATE (:City {name: 'a', pop: 1, area: 1.5, capital: true, tags: [1, 2]})"),
    run("CREATE (:City {founded: datetime('2020-01-01T00:00:00Z'), age: duration('P1D')})"),
    run("CREATE (:City {name: null, pop: null})"),
    run("MATCH (c:City) SET c += $m", m={"name": "y", "pop": 5, "tags": ["a"]}),
    run("UNWIND $rows AS r CREATE (n:City) SET n = r", rows=[{"name": "a"}, {"name": "b"}]),
    run("MERGE (c:City {pop: 2}) ON MATCH SET c.pop = 3"),
    run("MATCH ()-[r:LIVES]->() SET r.since = 2"),
    add_node(name="b", pop=3),
    # A null removes the property, whatever its declared type.
    run("MATCH (c:City) SET c.pop = null"),
    run("MATCH (c:City) SET c += {pop: null, founded: null}"),
    run("MATCH (c:City) SET c = $m", m={"name": "x", "pop": None}),
    run("MATCH (a:Person), (b:City) CREATE (a)-[:LIVES {since: null}]->(b)"),
]


@pytest.mark.parametrize("write", RIGHT, ids=label)
def test_values_of_the_declared_type_are_stored(tmp_path, write):
    kw = project(tmp_path)
    call = write(kw)
    before = graph_state(kw)
    call()
    assert graph_state(kw) != before


def test_a_column_stored_off_type_before_strict_mode_does_not_block_later_writes(tmp_path):
    kw = project(tmp_path, "advisory")
    kw.execute("MATCH (c:City) SET c.name = 5")
    kw.adopt_ontology(str(tmp_path / "o.yaml"), "strict", operation_uuid=str(uuid.uuid4()))
    kw.execute("CREATE (:City {pop: 4})")
    assert sorted(kw.execute("MATCH (c:City) RETURN c.pop AS p").column("p").to_pylist(),
                  key=str) == [2, 4]
    with pytest.raises(knotwright.ValidationError):
        kw.execute("CREATE (:City {pop: 'four'})")


@pytest.mark.parametrize("table,message", [
    (pa.table({"name": [1]}), "property type Int64 does not match strict ontology type Utf8"),
    (pa.table({"area": [1], "name": ["a"]}),
     "property type Int64 does not match strict ontology type Float64"),
])
def test_bulk_nodes_of_another_type_are_refused(tmp_path, table, message):
    kw = project(tmp_path)
    before = graph_state(kw)
    with pytest.raises(knotwright.ValidationError) as info:
        kw.add_nodes("City", table, operation_uuid=uuid7())
    assert message in str(info.value)
    assert graph_state(kw) == before


FLOAT, UTF8 = "a value of type Float64", "a value of type Utf8"

# (verb, the refused property, its owner, its declared type, what the verb gave it)
VERB_WRONG = [
    (rank("name"), "name", CITY, "utf8", FLOAT),
    (rank("capital"), "capital", CITY, "bool", FLOAT),
    # The node of two labels keeps its properties in the table of Person, which declares none.
    (rank("name", setup="CREATE (:Person:City)"), "name", CITY, "utf8", FLOAT),
    (cluster("name"), "name", CITY, "utf8", INT),
    (cluster("area"), "area", CITY, "float64", INT),
    (composite("create_node", lambda ids: city(ids, name=1)), "name", CITY, "utf8", INT),
    (composite("create_edge", lambda ids: lives(ids, since="x")), "since", LIVES, "int64", UTF8),
    (composite("set_node_property on a stored node", set_on("set_node_property", "city", "name",
                                                            1.5)),
     "name", CITY, "utf8", FLOAT),
    (composite("set_node_property on a created node", lambda ids: city(ids, name="a"),
               set_on("set_node_property", "new", "pop", "many")),
     "pop", CITY, "int64", "a value of type Utf8"),
    (composite("set_edge_property", set_on("set_edge_property", "lives", "since", True)),
     "since", LIVES, "int64", "a value of type Boolean"),
]


@pytest.mark.parametrize("verb,name,owner,declared,written", VERB_WRONG, ids=label)
def test_strict_mode_refuses_a_verb_value_of_another_type(tmp_path, verb, name, owner, declared,
                                                          written):
    kw = project(tmp_path)
    call = verb(kw)
    before = published_state(kw, tmp_path)
    with pytest.raises(knotwright.ValidationError) as info:
        call()
    assert str(info.value) == mismatch(name, owner, declared, written)
    assert info.value.code == "KW_VALIDATION"
    assert published_state(kw, tmp_path) == before


@pytest.mark.parametrize("verb", [v[0] for v in VERB_WRONG], ids=label)
def test_advisory_mode_stores_the_same_verb_values(tmp_path, verb):
    kw = project(tmp_path, "advisory")
    call = verb(kw)
    before = published_state(kw, tmp_path)
    call()
    # The graph itself moved, not only the generation CURRENT names.
    assert published_state(kw, tmp_path)[0] != before[0]


@pytest.mark.parametrize("verb", [
    rank("area"),
    # The stored integers take the community ids beside them.
    cluster("pop"),
    composite("create_node", lambda ids: city(ids, name="a", pop=3, area=1.0)),
    composite("set_edge_property", set_on("set_edge_property", "lives", "since", 5)),
    # The node's second label declares the property.
    composite("set_node_property on a node of two labels",
              set_on("set_node_property", "both", "name", "a"), setup="CREATE (:Person:City)"),
    composite("set_node_property to null", set_on("set_node_property", "city", "pop", None)),
    composite("create_edge with a null", lambda ids: lives(ids, since=None)),
], ids=label)
def test_verb_values_of_the_declared_type_are_stored(tmp_path, verb):
    kw = project(tmp_path)
    call = verb(kw)
    before = graph_state(kw)
    call()
    assert graph_state(kw) != before


REQUIRED = """\
ontology_id: required_values
version: '1'
entity_types:
  - name: City
properties:
  - {owner: City, name: pop, type: int64, nullable: false}
"""

CONTRACT = {"knotwright.bulk_contract_version": "1", "knotwright.bulk_kind": "node",
            "knotwright.row_order": "logical_input_order"}


def non_null_pops(values):
    return pa.Table.from_arrays([pa.array(values, pa.int64())],
                                schema=pa.schema([pa.field("pop", pa.int64(), nullable=False)]))


def canonical_pops(values):
    fields = [pa.field("node_uuid", pa.binary(16)), pa.field("label", pa.string(), nullable=False),
              pa.field("pop", pa.int64(), nullable=False)]
    arrays = [pa.array([uuid7().bytes for _ in values], pa.binary(16)),
              pa.array(["City"] * len(values)), pa.array(values, pa.int64())]
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields, metadata=CONTRACT))


# (load, whether a non-null property takes it): add_nodes declares its property columns
# nullable whatever the data says, so the publication's own table is the road that keeps the
# column's non-null declaration.
REQUIRED_LOADS = [
    (lambda kw: kw.add_nodes("City", non_null_pops([3, 4]), operation_uuid=uuid7()), False),
    (lambda kw: kw.add_nodes("City", [{"pop": 3}, {"pop": 4}], operation_uuid=uuid7()), False),
    (lambda kw: kw.publish_bulk_nodes(uuid7(), canonical_pops([3, 4])), True),
]

NON_NULL_NOTE = (
    "add_nodes declares every property column nullable. A non-null property loads through "
    "publish_bulk_nodes(operation_uuid, table), the table's schema declaring it "
    "pyarrow.field(name, type, nullable=False) after node_uuid (16 bytes, null derives it) and "
    "label (nullable=False), with the schema metadata knotwright.bulk_contract_version \"1\", "
    "knotwright.bulk_kind \"node\", knotwright.row_order \"logical_input_order\".")


@pytest.mark.parametrize("load, loaded", REQUIRED_LOADS)
def test_a_non_null_property_loads_through_the_publication_table(tmp_path, load, loaded):
    kw = strict_writes.project(tmp_path, "strict", REQUIRED, "RETURN 1")
    if loaded:
        load(kw)
        assert sorted(kw.execute("MATCH (c:City) RETURN c.pop AS p").column("p").to_pylist()) == \
            [3, 4]
        return
    with pytest.raises(knotwright.ValidationError, match=r"\(nullability_mismatch\)") as caught:
        load(kw)
    assert caught.value.__notes__ == [NON_NULL_NOTE]
    assert kw.execute("MATCH (c:City) RETURN count(c) AS n").to_pylist() == [{"n": 0}]
