"""A user's map is a map whatever its keys, even keys named as the engine's own values are laid
out (temporal values, nodes, relationships, paths, values of mixed kinds): written, passed,
unwound from rows and stored as a node's properties."""

import pytest

import knotwright as kw
from cypher_literals import literal

LAYOUT_KEYED = {
    "date": {"epoch_day": 5},
    "time": {"time": 1, "offset": 2},
    "local datetime": {"date": 1, "time": 2},
    "datetime": {"date": 1, "time": 2, "offset": 3, "zone": "z"},
    "duration": {"months": 1, "days": 2, "seconds": 3, "nanos": 4},
    "node": {"node_uuid": "u"},
    "node labels": {"labels": ["x"]},
    "relationship": {"src_uuid": "a", "dst_uuid": "b"},
    "relationship by type": {"edge_uuid": "e", "rel_type": "T"},
    "path": {"nodes": [1]},
    "mixed value": {"__het_tag": 1, "__het_int": 2},
}


def answer(engine, text, params=None):
    try:
        return engine.execute(text, params or {}).to_pylist()
    except kw.KnotWrightError as error:
        return f"{type(error).__name__}: {error}"


def keyed(value):
    return {"k": sorted(value), "m": value}


def sorted_keys(rows):
    """keys() gives a map's keys in its own order, which a written map need not keep."""
    if isinstance(rows, str):
        return rows
    return [{**row, "k": sorted(row["k"])} if row.get("k") is not None else row for row in rows]


@pytest.mark.parametrize("value", LAYOUT_KEYED.values(), ids=LAYOUT_KEYED.keys())
def test_a_map_keyed_like_an_engine_layout_reads_as_a_map(value):
    engine = kw.KnotWright()
    m = literal(value)
    cases = [
        ("written", f"RETURN keys({m}) AS k, {m} AS m", {}, [keyed(value)]),
        ("passed", "RETURN keys($m) AS k, $m AS m", {"m": value}, [keyed(value)]),
        ("rows", "UNWIND $rows AS r RETURN keys(r) AS k, r AS m", {"rows": [value, value]},
         [keyed(value)] * 2),
        ("written rows", f"UNWIND [{m}, {m}] AS r RETURN keys(r) AS k, r AS m", {},
         [keyed(value)] * 2),
        ("beside another kind", f"RETURN [{{v: {m}}}, {{v: 1}}] AS m", {},
         [{"m": [{"v": value}, {"v": 1}]}]),
        ("nested", f"RETURN keys({{v: {m}}}.v) AS k", {}, [{"k": sorted(value)}]),
        ("carried past WITH", f"WITH {m} AS v RETURN keys(v) AS k, v AS m", {}, [keyed(value)]),
        ("chosen past WITH", f"WITH coalesce({m}) AS v RETURN keys(v) AS k, v AS m", {},
         [keyed(value)]),
    ]
    differ = []
    for name, text, params, expected in cases:
        got = sorted_keys(answer(engine, text, params))
        if got != expected:
            differ.append(f"{name}: {got}")
    assert not differ, "\n".join(differ)


@pytest.mark.parametrize("value", LAYOUT_KEYED.values(), ids=LAYOUT_KEYED.keys())
def test_node_properties_keyed_like_an_engine_layout_leave_the_graph_readable(value):
    engine = kw.KnotWright()
    engine.execute("CREATE (:A {x: 1})")
    # A name kept for the engine's own use may be refused; then nothing of the node is written.
    created = answer(engine, f"CREATE (:T {literal(value)})")
    stored = [{"p": {"x": 1}}] if isinstance(created, str) else [{"p": {"x": 1}}, {"p": value}]
    assert answer(engine, "MATCH (n) RETURN properties(n) AS p ORDER BY n.x") == stored
    if not isinstance(created, str):
        assert sorted_keys(answer(engine, "MATCH (n:T) RETURN keys(n) AS k")) == [
            {"k": sorted(value)}]
        [row] = answer(engine, "MATCH (n:T) RETURN n AS n")
        # A node's value holds every property its label has; the others are null.
        held = {k: v for k, v in row["n"].items() if k not in ("node_uuid", "labels")}
        assert {k: v for k, v in held.items() if v is not None} == value


def nested_fields(field):
    yield field
    for i in range(field.type.num_fields):
        yield from nested_fields(field.type.field(i))


def test_a_map_leaves_the_engine_as_plain_arrow():
    table = kw.KnotWright().execute("RETURN {epoch_day: 5} AS m, [{v: {w: 1}}] AS l, $p AS p",
                                    {"p": {"nodes": [1]}})
    marked = [f.name for top in table.schema for f in nested_fields(top) if f.metadata]
    assert marked == []
    assert table.to_pylist() == [{"m": {"epoch_day": 5}, "l": [{"v": {"w": 1}}],
                                  "p": {"nodes": [1]}}]
