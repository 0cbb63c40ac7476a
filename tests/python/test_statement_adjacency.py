"""Statements share the adjacency a whole-graph read loaded, without looking at the files again:
every change the engine makes to its graph, and a generation it adopts from another engine, shows
in the next statement read through the index."""

import os
import re
import shutil
import subprocess
import sys
import uuid

import pyarrow as pa
import pytest

import knotwright

from knowledge_project import new_uuid

PAIRS = "MATCH (a:Node)-[:LINK]->(b:Node) RETURN a.name AS a, b.name AS b ORDER BY a, b"
COUNT = "MATCH (:Node)-[r:LINK]->(:Node) RETURN count(r) AS c"


def op():
    raw = bytearray(os.urandom(16))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return uuid.UUID(bytes=bytes(raw))


def pairs(kw):
    return [(r["a"], r["b"]) for r in kw.execute(PAIRS).to_pylist()]


def link_chain(kw):
    kw.execute("CREATE (a:Node {name: 'a'})-[:LINK]->(b:Node {name: 'b'}), "
               "(b)-[:LINK]->(c:Node {name: 'c'})")


@pytest.mark.parametrize("on_disk", [True, False], ids=["project", "in memory"])
def test_statements_through_the_index_see_every_write(tmp_path, on_disk):
    kw = knotwright.KnotWright(str(tmp_path)) if on_disk else knotwright.KnotWright()
    link_chain(kw)
    kw.index_adjacency()
    uuids = {r["name"]: r["u"] for r in
             kw.execute("MATCH (n:Node) RETURN n.name AS name, n.node_uuid AS u").to_pylist()}

    def failing_write():
        with pytest.raises(knotwright.KnotWrightError):
            kw.execute("MATCH (a:Node {name: 'a'}), (c:Node {name: 'c'}) "
                       "CREATE (a)-[:LINK]->(c) WITH a RETURN 1 / 0 AS x")

    steps = [
        ("start", lambda: None, [("a", "b"), ("b", "c")]),
        ("cypher edge", lambda: kw.execute(
            "MATCH (c:Node {name: 'c'}), (a:Node {name: 'a'}) CREATE (c)-[:LINK]->(a)"),
         [("a", "b"), ("b", "c"), ("c", "a")]),
        ("cypher delete", lambda: kw.execute(
            "MATCH (:Node {name: 'a'})-[r:LINK]->() DELETE r"), [("b", "c"), ("c", "a")]),
        ("node property", lambda: kw.execute("MATCH (n:Node {name: 'b'}) SET n.name = 'B'"),
         [("B", "c"), ("c", "a")]),
        ("bulk edge", lambda: kw.add_edges(
            "LINK", pa.table({"src_id": [uuids["a"]], "dst_id": [uuids["c"]]}),
            operation_uuid=op()), [("B", "c"), ("a", "c"), ("c", "a")]),
        ("failed write", failing_write, [("B", "c"), ("a", "c"), ("c", "a")]),
        ("index again", kw.index_adjacency, [("B", "c"), ("a", "c"), ("c", "a")]),
        ("write-back", lambda: kw.cluster("Node", by="components", write_property="part"),
         [("B", "c"), ("a", "c"), ("c", "a")]),
        ("node deleted", lambda: kw.execute("MATCH (n:Node {name: 'c'}) DETACH DELETE n"), []),
    ]
    for name, write, want in steps:
        write()
        # Read twice: the second read is the one that takes what the first left.
        assert pairs(kw) == want, name
        assert pairs(kw) == want, name
        assert kw.execute(COUNT).to_pylist() == [{"c": len(want)}], name
    kw.close()
    if on_disk:
        reopened = knotwright.KnotWright(str(tmp_path))
        assert pairs(reopened) == []
        reopened.close()


def test_a_generation_adopted_from_another_engine_shows_in_the_next_statement(tmp_path):
    a, b, c = new_uuid(), new_uuid(), new_uuid()

    def publish(kw, mutations):
        kw.publish_composite_transaction(operation_uuid=new_uuid(), graph_mutations=mutations)

    def node(n, name):
        return {"kind": "create_node", "node_uuid": n, "label": "Node",
                "properties": {"name": name}}

    def edge(source, target):
        return {"kind": "create_edge", "edge_uuid": new_uuid(), "source_uuid": source,
                "target_uuid": target, "rel_type": "LINK", "properties": {}}

    setup = knotwright.KnotWright(str(tmp_path))
    publish(setup, [node(a, "a"), node(b, "b"), node(c, "c"), edge(a, b)])
    setup.index_adjacency()
    setup.close()
    first = knotwright.KnotWright(str(tmp_path), write_mode="optimistic_multi_writer")
    second = knotwright.KnotWright(str(tmp_path), write_mode="optimistic_multi_writer")
    assert pairs(second) == [("a", "b")]
    publish(first, [edge(b, c)])
    first.index_adjacency()
    # Until it adopts the newer generation, the second engine answers for its own.
    assert pairs(second) == [("a", "b")]
    publish(second, [edge(c, a)])
    assert pairs(second) == [("a", "b"), ("b", "c"), ("c", "a")]
    assert second.execute(COUNT).to_pylist() == [{"c": 3}]
    first.close()
    second.close()


CHILD = r"""
import os, sys
import knotwright

kw = knotwright.KnotWright(sys.argv[1])

def statements():
    for _ in range(20):
        kw.execute("RETURN 1")
        kw.execute("MATCH (n:Node {name: $n}) RETURN n.name AS name", params={"n": "b"})

statements()
os.write(2, b"kw-mark-first\n")
statements()
os.write(2, b"kw-mark-second\n")
kw.execute("MATCH (:Node)-[r:LINK]->(:Node) RETURN count(r) AS c")
statements()
os.write(2, b"kw-mark-third\n")
statements()
os.write(2, b"kw-mark-fourth\n")
kw.close()
"""


def test_statements_after_a_whole_graph_read_list_no_directory(tmp_path):
    strace = shutil.which("strace")
    if strace is None or subprocess.run([strace, "-o", os.devnull, "true"],
                                        capture_output=True).returncode != 0:
        pytest.skip("strace cannot trace a child here")
    project = tmp_path / "project"
    project.mkdir()
    kw = knotwright.KnotWright(str(project))
    link_chain(kw)
    kw.index_adjacency()
    kw.close()
    trace = tmp_path / "trace"
    subprocess.run([strace, "-f", "-qq", "-e", "trace=getdents64,write", "-o", str(trace),
                    sys.executable, "-c", CHILD, str(project)], check=True,
                   env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    listings = {}
    phase = None
    for line in trace.read_text().splitlines():
        mark = re.search(r"kw-mark-(\w+)", line)
        if mark:
            phase = mark.group(1)
            listings.setdefault(phase, 0)
        elif "getdents64(" in line and phase is not None:
            listings[phase] += 1
    # The 40 statements after the open list as much as the 40 after the whole-graph count; a
    # look at the workspace each would list its four directories every time.
    assert set(listings) == {"first", "second", "third", "fourth"}
    assert listings["third"] <= listings["first"] + 4, listings
