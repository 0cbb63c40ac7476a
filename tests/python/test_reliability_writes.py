"""Writes that once lost a property silently, took input in a form the engine could not read, or
failed with text from the layers under it."""

import types
import uuid

import pyarrow as pa
import pytest

import knotwright
from test_bulk import uuid7

# The names the storage layout uses for its own columns, and a name with NUL (which the C
# interfaces under the engine would cut short).
RESERVED = ["created_at", "updated_at", "labels", "rel_type", "rel_type_name", "node_id",
            "type_id", "type_ids", "edge_id", "src_id", "dst_id", "src_uuid", "dst_uuid",
            "a\x00b"]


def quoted(name):
    return "`" + name.replace("`", "``") + "`"


def canonical(kind, columns):
    required = {"node": [pa.field("node_uuid", pa.binary(16)), pa.field("label", pa.string(), False)],
                "edge": [pa.field("edge_uuid", pa.binary(16)), pa.field("rel_type", pa.string(), False),
                         pa.field("source_uuid", pa.binary(16), False),
                         pa.field("target_uuid", pa.binary(16), False)]}[kind]
    meta = {"knotwright.bulk_contract_version": "1", "knotwright.bulk_kind": kind,
            "knotwright.row_order": "logical_input_order"}
    fields = required + [pa.field(name, pa.array(values).type) for name, values in columns[1]]
    arrays = columns[0] + [pa.array(values) for _, values in columns[1]]
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields, metadata=meta))


def ends(kw):
    return kw.execute("MATCH (n:Base) RETURN n.node_uuid AS u ORDER BY n.k LIMIT 2").column(
        "u").to_pylist()


# (write path, call, names the path takes as its own arguments or refuses otherwise): each call
# writes one property named `name`, by way of a Cypher literal key, a parameter map, an
# evaluated map or a bulk column.

WRITE_PATHS = [
    ("CREATE node", lambda g, n: g.kw.execute(f"CREATE (:C {{{quoted(n)}: 1}})")),
    ("CREATE node bound after", lambda g, n: g.kw.execute(f"CREATE (c:C {{{quoted(n)}: 1}}) "
                                                          "RETURN c")),
    ("CREATE relationship",
     lambda g, n: g.kw.execute(f"CREATE (:C)-[:R {{{quoted(n)}: 1}}]->(:C)")),
    ("MERGE node", lambda g, n: g.kw.execute(f"MERGE (:C {{{quoted(n)}: 1}})")),
    ("MERGE relationship",
     lambda g, n: g.kw.execute(f"MATCH (a:Base {{k: 1}}), (b:Base {{k: 2}}) "
                              f"MERGE (a)-[:R {{{quoted(n)}: 1}}]->(b)")),
    ("MERGE ON CREATE SET",
     lambda g, n: g.kw.execute(f"MERGE (c:C {{k: 9}}) ON CREATE SET c.{quoted(n)} = 1")),
    ("MERGE ON MATCH SET",
     lambda g, n: g.kw.execute(f"MERGE (c:Base {{k: 1}}) ON MATCH SET c.{quoted(n)} = 1")),
    ("SET node property", lambda g, n: g.kw.execute(f"MATCH (c:Base) SET c.{quoted(n)} = 1")),
    ("SET relationship property",
     lambda g, n: g.kw.execute(f"MATCH ()-[r:LINK]->() SET r.{quoted(n)} = 1")),
    ("REMOVE node property",
     lambda g, n: g.kw.execute(f"MATCH (c:Base) REMOVE c.{quoted(n)}")),
    ("REMOVE relationship property",
     lambda g, n: g.kw.execute(f"MATCH ()-[r:LINK]->() REMOVE r.{quoted(n)}")),
    ("SET += map literal",
     lambda g, n: g.kw.execute(f"MATCH (c:Base) SET c += {{{quoted(n)}: 1}}")),
    ("SET = parameter map", lambda g, n: g.kw.execute("MATCH (c:Base) SET c = $m", {"m": {n: 1}})),
    ("SET += evaluated map",
     lambda g, n: g.kw.execute("UNWIND $ms AS m MATCH (c:Base) SET c += m", {"ms": [{n: 1}]})),
    ("SET relationship += evaluated map",
     lambda g, n: g.kw.execute("UNWIND $ms AS m MATCH ()-[r:LINK]->() SET r += m",
                              {"ms": [{n: 1}]})),
    ("add_node", lambda g, n: g.kw.add_node("C", **{n: 1})),
    ("add_edge", lambda g, n: g.kw.add_edge(*g.handles, **{n: 1}), {"rel_type"}),
    ("add_nodes", lambda g, n: g.kw.add_nodes("C", pa.table({n: [1]}), operation_uuid=uuid7())),
    ("add_nodes from a list of dicts",
     lambda g, n: g.kw.add_nodes("C", [{n: 1}], operation_uuid=uuid7())),
    ("add_edges", lambda g, n: g.kw.add_edges(
        "R", pa.table({"src_id": pa.array(ends(g.kw)[:1], pa.binary(16)),
                       "dst_id": pa.array(ends(g.kw)[1:], pa.binary(16)), n: [1]}),
        operation_uuid=uuid7()), {"src_id", "dst_id", "rel_type"}),
    ("publish_bulk_nodes", lambda g, n: g.kw.publish_bulk_nodes(
        uuid7(), canonical("node", ([pa.nulls(1, pa.binary(16)), pa.array(["C"])], [(n, [1])])))),
    ("publish_bulk_edges", lambda g, n: g.kw.publish_bulk_edges(
        uuid7(), canonical("edge", ([pa.nulls(1, pa.binary(16)), pa.array(["R"]),
                                     pa.array(ends(g.kw)[:1], pa.binary(16)),
                                     pa.array(ends(g.kw)[1:], pa.binary(16))], [(n, [1])])))),
]

GRAPH_STATE = ("MATCH (n) OPTIONAL MATCH (n)-[r]->() "
               "RETURN count(DISTINCT n) AS nodes, count(r) AS edges, "
               "collect(DISTINCT keys(n)) AS node_keys, collect(keys(r)) AS edge_keys")


@pytest.fixture(scope="module")
def engine():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (:Base {k: 1})-[:LINK {w: 1}]->(:Base {k: 2})")
    handles = (kw.add_node("Base", k=3), "R", kw.add_node("Base", k=4))
    return types.SimpleNamespace(kw=kw, handles=handles)


def test_node_key_names_are_refused_by_every_node_write_alike(engine):
    # The node's own key columns, of which only node_uuid is missing from the shared list.
    writes = [lambda n: engine.kw.execute(f"CREATE (:C {{{n}: 1}})"),
              lambda n: engine.kw.execute(f"CREATE (c:C {{{n}: 1}}) RETURN c"),
              lambda n: engine.kw.execute(f"MERGE (:C {{{n}: 1}})"),
              lambda n: engine.kw.add_node("C", **{n: 1})]
    before = engine.kw.execute(GRAPH_STATE).to_pylist()
    for name in ["node_id", "type_id", "node_uuid"]:
        for write in writes:
            with pytest.raises(knotwright.ValidationError) as info:
                write(name)
            assert str(info.value) == f'property "{name}" is a reserved node topology field'
            assert info.value.code == "KW_VALIDATION"
        assert engine.kw.execute(GRAPH_STATE).to_pylist() == before


@pytest.mark.parametrize("case", WRITE_PATHS, ids=[p[0] for p in WRITE_PATHS])
def test_reserved_property_names_are_refused_on_every_write_path(engine, case):
    path, write, own = (case + (set(),))[:3]
    before = engine.kw.execute(GRAPH_STATE).to_pylist()
    for name in [n for n in RESERVED if n not in own]:
        with pytest.raises(knotwright.ValidationError) as info:
            write(engine, name)
        shown = name.replace("\x00", "\\0")
        assert f'"{shown}"' in str(info.value), (path, name, str(info.value))
        assert engine.kw.execute(GRAPH_STATE).to_pylist() == before, (path, name)
    # The same path takes an ordinary name.
    write(engine, "plain")


# (statement, rows it returns): over a label whose `id` and `name` hold values of mixed kinds, a
# MERGE matches a stored value of any kind and writes into such a property as CREATE does.
MIXED_MERGES = [
    ("MERGE (a:B {id: 5}) ON CREATE SET a.name = 'm' RETURN toString(a.name) AS name",
     [{"name": "m"}]),
    ("MERGE (a:B {id: 'two'}) ON MATCH SET a.name = 'm2' RETURN toString(a.name) AS name",
     [{"name": "m2"}]),
    ("UNWIND [1, 50] AS x MERGE (a:B {id: x}) ON CREATE SET a.name = 'new' "
     "ON MATCH SET a.seen = true RETURN x, toString(a.name) AS name, a.seen AS seen ORDER BY x",
     [{"x": 1, "name": "x", "seen": True}, {"x": 50, "name": "new", "seen": None}]),
    ("UNWIND [1, 'two', 'three'] AS x MERGE (a:B {id: x}) RETURN toString(a.id) AS id ORDER BY id",
     [{"id": "1"}, {"id": "three"}, {"id": "two"}]),
    ("UNWIND [3, 'four'] AS x CREATE (a:B {id: x}) RETURN toString(a.id) AS id ORDER BY id",
     [{"id": "3"}, {"id": "four"}]),
]
MIXED_AFTER = [("1", "x", True), ("3", None, None), ("5", "m", None), ("50", "new", None),
               ("four", None, None), ("three", None, None), ("two", "m2", None)]


@pytest.mark.parametrize("on_disk", [False, True], ids=["memory", "project"])
def test_merge_into_a_property_of_mixed_kinds(tmp_path, on_disk):
    kw = knotwright.KnotWright(str(tmp_path)) if on_disk else knotwright.KnotWright()
    kw.execute("CREATE (:B {id: 1, name: 'x'}), (:B {id: 'two', name: 2})")
    for statement, rows in MIXED_MERGES:
        assert kw.execute(statement).to_pylist() == rows, statement
    read = ("MATCH (a:B) RETURN toString(a.id) AS id, toString(a.name) AS name, a.seen AS seen "
            "ORDER BY id")
    engines = [kw, knotwright.KnotWright(str(tmp_path))] if on_disk else [kw]
    for engine in engines:
        got = [(r["id"], r["name"], r["seen"]) for r in engine.execute(read).to_pylist()]
        assert got == MIXED_AFTER
