import re

import pytest

from knotwright import _knotwright_rs as native

UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def test_add_node_returns_a_handle():
    kw = native.KnotWright()
    node = kw.add_node("Person", name="ada", age=36)
    assert node.label == "Person"
    assert UUID_TEXT.match(node.uuid)
    assert repr(node) == str(node) == f"Person(uuid={node.uuid})"
    again = kw.add_node("Person", name="ada", age=36)
    assert again.uuid != node.uuid and again != node
    rows = kw.execute("MATCH (p:Person) RETURN p.name AS name, p.age AS age").to_pylist()
    assert rows == [{"name": "ada", "age": 36}] * 2


def test_add_edge_joins_two_handles():
    kw = native.KnotWright()
    a = kw.add_node("Person", name="ada")
    b = kw.add_node("Person", name="bob")
    edge = kw.add_edge(a, "KNOWS", b, since=2020)
    assert edge.rel_type == "KNOWS" and UUID_TEXT.match(edge.uuid)
    assert str(edge) == f"KNOWS(uuid={edge.uuid})"
    rows = kw.execute("MATCH (x)-[r:KNOWS]->(y) RETURN x.name AS x, r.since AS since, y.name AS y")
    assert rows.to_pylist() == [{"x": "ada", "since": 2020, "y": "bob"}]
    kw.close()
    assert a.label == "Person"  # handles outlive the engine's closing


def test_handle_of_another_engine_is_refused():
    first, second = native.KnotWright(), native.KnotWright()
    a = first.add_node("Person")
    b = second.add_node("Person")
    with pytest.raises(native.ValidationError, match="node handle belongs to another graph instance"):
        second.add_edge(a, "KNOWS", b)


NODE_REFUSALS = [
    (("Per son",), {}, 'invalid node label "Per son"'),
    (("",), {}, 'invalid node label ""'),
    (("Person",), {"node_uuid": 1}, 'property "node_uuid" is a reserved node topology field'),
    (("Person",), {"type_ids": 1}, 'property "type_ids" is a reserved node topology field'),
]


@pytest.mark.parametrize("args,props,message", NODE_REFUSALS)
def test_add_node_refusals(args, props, message):
    kw = native.KnotWright()
    with pytest.raises(native.ValidationError) as info:
        kw.add_node(*args, **props)
    assert str(info.value) == message
    assert kw.execute("MATCH (n) RETURN count(n) AS n").column("n").to_pylist() == [0]


@pytest.mark.parametrize("value", [{"a": 1}, (1,)], ids=repr)
def test_add_node_refuses_unsupported_property_values(value):
    with pytest.raises(TypeError, match="unsupported node property type"):
        native.KnotWright().add_node("Person", bad=value)


def test_add_edge_argument_errors():
    kw = native.KnotWright()
    with pytest.raises(TypeError, match="argument 'src'"):
        kw.add_edge("0190a3f2-7c1e-7d3a-9b1c-2f4e5d6c7b8a", "KNOWS", None)
    with pytest.raises(TypeError, match="argument 'label'"):
        kw.add_node(3)
