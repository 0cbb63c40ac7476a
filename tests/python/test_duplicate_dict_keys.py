"""A Python dict holding one key text twice (keys of a str subclass with their own hashing) is
refused wherever a dict becomes an engine value, as the same map written in a statement is, and
the process lives on."""

import subprocess
import sys
import textwrap

import pytest

# Each road runs in a child: before the refusal existed some of them ended the process.
CHILD = textwrap.dedent(
    """
    import os, sys, time, uuid
    import knotwright as kw

    class K(str):
        def __hash__(self):
            return id(self)

        def __eq__(self, other):
            return self is other

    def twice():
        return {K("a"): 1, K("a"): "x"}

    def uuid7():
        raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
        raw[6] = 0x70 | (raw[6] & 0x0F)
        raw[8] = 0x80 | (raw[8] & 0x3F)
        return uuid.UUID(bytes=bytes(raw))

    engine = kw.KnotWright()
    ends = engine.add_nodes("E", [{"k": 1}, {"k": 2}], operation_uuid=uuid7())
    src, dst = ends.column("entity_uuid").to_pylist()
    engine.execute("CREATE (:N {id: 1})")
    roads = {
        "rows": lambda: engine.execute(
            "UNWIND $r AS r RETURN r.a", {"r": [twice(), {"a": 2}]}),
        "a map in a row": lambda: engine.execute(
            "UNWIND $r AS r RETURN r.m.a", {"r": [{"m": twice()}]}),
        "a parameter map": lambda: engine.execute("RETURN $m", {"m": twice()}),
        "keys of a parameter map": lambda: engine.execute("RETURN keys($m)", {"m": twice()}),
        "parameter names": lambda: engine.execute("RETURN $a", {K("a"): 1, K("a"): 2}),
        "a map set on a node": lambda: engine.execute(
            "MATCH (n:N) SET n += $m", {"m": twice()}),
        "node properties": lambda: engine.add_node("L", **twice()),
        "bulk node rows": lambda: engine.add_nodes(
            "B", [{"k": 0}, twice()], operation_uuid=uuid7()),
        "a map in bulk rows": lambda: engine.add_nodes(
            "B", [{"m": twice()}], operation_uuid=uuid7()),
        "an ontology document": lambda: engine.validate_ontology(
            {K("ontology_id"): "a", K("ontology_id"): "b", "version": "1",
             "entity_types": [], "relation_types": []}),
        "bulk edge rows": lambda: engine.add_edges(
            "R", [{"source_uuid": src, "target_uuid": dst, K("a"): 1, K("a"): 2}],
            operation_uuid=uuid7()),
    }
    try:
        roads[sys.argv[1]]()
        print("answered")
    except Exception as error:
        print(type(error).__name__, error)
    print(engine.execute("MATCH (n:N) RETURN properties(n) AS p").to_pylist())
    """
)

ROADS = [
    "rows",
    "a map in a row",
    "a parameter map",
    "keys of a parameter map",
    "parameter names",
    "a map set on a node",
    "node properties",
    "bulk node rows",
    "a map in bulk rows",
    "an ontology document",
    "bulk edge rows",
]


@pytest.mark.parametrize("road", ROADS)
def test_a_dict_with_one_key_text_twice_is_refused(road):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, road], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    refusal, after = done.stdout.splitlines()
    key = "ontology_id" if road == "an ontology document" else "a"
    assert refusal == f"ParseError duplicate key '{key}' in map literal"
    assert after == "[{'p': {'id': 1}}]"  # nothing written by the refused statement

