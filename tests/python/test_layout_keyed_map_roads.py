"""A user's map keyed like one of the engine's own layouts (a node, a relationship, a path, a
temporal value, a value of mixed kinds) answers on every road a map takes exactly as the same map
under neutral keys does, once those keys are renamed back: never as the layout its keys name."""

import json
import re
import uuid

import pytest

import knotwright as kw
from cypher_literals import literal
from knotwright import _knotwright_rs as native

# Maps a user may write or pass, keyed as a layout's fields are.
VALUE_MAPS = {
    "node": {"node_uuid": "x", "rel_type": "T"},
    "node labels": {"labels": ["x"], "node_uuid": "y"},
    "relationship": {"edge_uuid": "e", "rel_type": "T"},
    "relationship ends": {"dst_uuid": "b", "rel_type": "T", "src_uuid": "a"},
    "path": {"nodes": [1], "relationships": []},
    "local datetime": {"date": 1, "time": 2},
    "datetime": {"date": 1, "offset": 3, "time": 2, "zone": "z"},
    "duration": {"days": 2, "months": 1, "nanoseconds": 4, "seconds": 3},
    "stored duration": {"days": 2, "months": 1, "nanos": 4, "seconds": 3},
    "date": {"epoch_day": 5},
    "time": {"offset": 2, "time": 1},
    "mixed tag": {"__het_tag": 1},
    "mixed integer": {"__het_int": 2, "__het_tag": 1},
    "mixed list": {"__het_list": [1, 2]},
    "mixed variant": {"__het_tag": 6, "__het_value_6": 1},
    "mixed entry": {"__het_mkey": "a", "__het_mval": 1},
    "entity identity": {"__kw_entity_uuid": "u"},
}

# Maps whose values are the identities of the graph below, so a misreading would reach them, or
# of the very types a layout's fields hold: Cypher keyed by the map's keys, over `a` and `b`, the
# ends of `r`.
GRAPH_MAPS = {
    "node": {"node_uuid": "a.node_uuid"},
    "node labels": {"labels": "labels(a)", "node_uuid": "a.node_uuid"},
    "relationship": {"edge_uuid": "r.edge_uuid", "rel_type": "type(r)"},
    "relationship ends": {"dst_uuid": "b.node_uuid", "edge_uuid": "r.edge_uuid",
                          "src_uuid": "a.node_uuid"},
    "path of nodes": {"nodes": "[a]"},
    "path": {"nodes": "[a, b]", "relationships": "[r]"},
    "entity identity": {"__kw_entity_uuid": "a.node_uuid"},
    "date": {"epoch_day": "a.x"},
    "local datetime": {"date": "a.x", "time": "localtime('00:00:01')"},
    "duration": {"days": "2", "months": "1", "nanos": "4", "seconds": "a.x"},
}
GRAPH = "CREATE (:A {x: 1})-[:R {w: 2}]->(:B {x: 2})"
MATCHED = "MATCH (a:A)-[r:R]->(b:B)"
STATE = ("MATCH (n) OPTIONAL MATCH (n)-[s]->() "
         "RETURN labels(n) AS l, properties(n) AS p, count(s) AS out ORDER BY p.x, l")

# Roads of a map given as a value: `{m}` is the map written out, `{other}` the same map with its
# first key's value changed, `{k}` its first key, `{last}` its last one and `{dot}` its last one
# a dot may read; `$m` is the map passed. No map here holds `year` or `hours`.
VALUE_ROADS = {
    "written": ("RETURN {m} AS m", ()),
    "passed": ("RETURN $m AS m", ()),
    "keys": ("RETURN keys({m}) AS k, size(keys($m)) AS s", ()),
    "size": ("RETURN size({m}) AS s", ()),
    "key by name": ("WITH $m AS m RETURN m['{k}'] AS v, {m}['{last}'] AS w", ()),
    "properties": ("RETURN properties({m}) AS p, properties($m) AS q", ()),
    "in a list": ("RETURN [{m}, $m] AS l, [{m}][0] AS h, size([$m]) AS s", ()),
    "among other kinds": ("RETURN [{m}, 1, 'a'] AS l, {{v: $m}}.v AS v", ()),
    "refused among other kinds": ("UNWIND [1, {m}] AS x RETURN substring('abc', x) AS s", ()),
    "unwound": ("UNWIND [{m}, $m] AS x RETURN x, keys(x) AS k", ()),
    "unwound rows": ("UNWIND $rows AS x RETURN x, x['{k}'] AS v", ()),
    "unwound among other kinds": ("UNWIND [$m, 1] AS x RETURN x", ()),
    "comprehension": ("RETURN [x IN [{m}] | x] AS l, [x IN [$m] | keys(x)] AS k", ()),
    "list functions": ("RETURN head([{m}]) AS h, last([$m]) AS l, reverse([$m, 1]) AS r, "
                       "[{m}] + [$m] AS p, [{m}] + $m AS q", ()),
    "carried past WITH": ("WITH {m} AS x WITH x WHERE x IS NOT NULL RETURN x", ()),
    "chosen": ("RETURN coalesce(null, {m}) AS c, CASE WHEN true THEN $m END AS d", ()),
    "equality": ("RETURN {m} = $m AS e, {m} IN [$m] AS i, {m} = {other} AS o", ()),
    "ordered": ("UNWIND [{other}, {m}] AS x RETURN x ORDER BY x", ()),
    "ordered on a second key": ("UNWIND [{other}, {m}, 1] AS x RETURN x ORDER BY x['{k}'], x",
                                ()),
    "distinct": ("UNWIND [{m}, $m, {other}] AS x RETURN DISTINCT x ORDER BY x['{k}']", ()),
    "counted distinct": ("UNWIND [{m}, $m, {other}] AS x RETURN count(DISTINCT x) AS c", ()),
    "grouped": ("UNWIND [{m}, $m, {other}] AS x RETURN x, count(*) AS c ORDER BY c", ()),
    "collected": ("UNWIND [{m}, $m] AS x RETURN collect(x) AS c", ()),
    "extremes": ("UNWIND [{m}, {other}] AS x RETURN min(x) AS mn, max(x) AS mx", ()),
    "union": ("RETURN {m} AS m UNION ALL RETURN $m AS m", ()),
    "text": ("RETURN toString({m}) AS s", ()),
    "kind": ("RETURN valueType({m}) AS s", ()),
    "graph functions": ("RETURN labels({m}) AS l", ()),
    "relationship functions": ("RETURN type($m) AS t", ()),
    "path functions": ("RETURN length({m}) AS l", ()),
    # `.node_uuid` and `.edge_uuid` are read on entities alone, whatever the value.
    "key by dot": ("WITH $m AS m RETURN m.`{dot}` AS v, {m}.year AS y, $m.hours AS h", ()),
    "CREATE from": ("WITH {m} AS n CREATE (n)-[:S]->(:C) RETURN 1 AS x", ()),
    "DELETE": ("WITH $m AS n DELETE n RETURN 1 AS x", ()),
    "stored as a property": ("MATCH (n:T) RETURN n.m AS m", [("CREATE (n:T) SET n.m = $m", True)]),
    "MERGE key": ("MERGE (n:T {{m: $m}}) RETURN n.m AS m", ()),
}

# Roads of a map over the graph's identities: `{m}` is the map, `{m2}` the map with one key more;
# each answer ends with the graph.
GRAPH_ROADS = {
    "returned": f"{MATCHED} WITH {{m}} AS m RETURN m",
    "among other kinds": f"{MATCHED} RETURN [{{m}}, 1] AS l",
    "keys": f"{MATCHED} WITH {{m}} AS m RETURN keys(m) AS k, properties(m) AS p",
    "equal to an entity": f"{MATCHED} WITH a, r, {{m}} AS m "
                          "RETURN m = a AS a, m = r AS r, a = m AS b",
    "distinct from an entity": f"{MATCHED} UNWIND [a, r, {{m}}, {{m}}] AS x "
                               "RETURN count(DISTINCT x) AS c",
    "ordered": f"{MATCHED} UNWIND [{{m}}, 1] AS x RETURN x ORDER BY x",
    "graph functions": f"{MATCHED} UNWIND [{{m}}, 1] AS x RETURN labels(x) AS l",
    "equal to a temporal value": f"{MATCHED} WITH {{m}} AS m RETURN m = date('1970-01-02') AS d, "
                                 "m = localdatetime('1970-01-02T00:00:01') AS t, "
                                 "m = duration('P1M2DT1.000000004S') AS u",
    "ordered among temporal values": f"{MATCHED} UNWIND [{{m}}, date('1970-01-02'), "
                                     "duration('P1D'), {{m}}] AS x RETURN x ORDER BY x",
    "temporal parts": f"{MATCHED} WITH {{m}} AS m RETURN m.year AS y, m.hours AS h",
    "text": f"{MATCHED} RETURN toString({{m}}) AS t",
    "CREATE from": f"{MATCHED} WITH {{m}} AS n CREATE (n)-[:S]->(:C) RETURN 1 AS x",
    "CREATE from an unwound map": f"{MATCHED} UNWIND [{{m}}] AS n CREATE (:C)-[:S]->(n) "
                                  "RETURN 1 AS x",
    "CREATE from two unwound maps": f"{MATCHED} UNWIND [{{m}}, {{m2}}] AS n "
                                    "CREATE (n)-[:S]->(:C) RETURN 1 AS x",
    "DELETE": f"{MATCHED} WITH {{m}} AS n DELETE n RETURN 1 AS x",
    "DETACH DELETE": f"{MATCHED} WITH {{m}} AS n DETACH DELETE n RETURN 1 AS x",
    "DETACH DELETE among other kinds": f"{MATCHED} UNWIND [{{m}}, 1] AS n DETACH DELETE n "
                                       "RETURN 1 AS x",
    "DETACH DELETE in a list": f"{MATCHED} WITH [{{m}}] AS n DETACH DELETE n RETURN 1 AS x",
    "DETACH DELETE chosen from a list": f"{MATCHED} WITH [[{{m}}], 1][0] AS n DETACH DELETE n "
                                        "RETURN 1 AS x",
}

# The engine's own values, each beside a map (or a list) in a column of mixed kinds, read there
# as the same value is read alone: over the graph above and `p`, the path of its relationship.
ENGINE_VALUES = {
    "date": "date('2020-01-02')",
    "local time": "localtime('03:04:05')",
    "time": "time('03:04:05+01:00')",
    "local datetime": "localdatetime('2020-01-02T03:04:05')",
    "datetime": "datetime('2020-01-02T03:04:05+01:00')",
    "duration": "duration('P1M2DT3.000000004S')",
    "node": "a",
    "relationship": "r",
    "path": "p",
}
# What the engine value is seen beside; the map is keyed as the layouts' fields are.
PARTNERS = {
    "map": "{x: 5}",
    "layout-keyed map": "{epoch_day: 5, labels: 6, nanos: 7, rel_type: 8, time: 9, x: 10}",
    "list": "[1, 2]",
}
# Reads of `x`: by a key, a key a layout carries its value under, a component, an identity by a
# key known only as the rows are read, and the functions that take maps, entities and paths.
VALUE_READS = {
    "key": "x.x",
    "key by subscript": "x['x']",
    "layout's field": "x.epoch_day",
    "layout's field of a duration": "x.nanos",
    "layout's field of a datetime": "x.time",
    "node's labels": "x.labels",
    "relationship's type": "x.rel_type",
    "component": "x.year",
    "identity by a computed key": "[k IN ['node_uuid', 'edge_uuid'] | x[k]]",
    "properties": "properties(x)",
    "keys": "keys(x)",
    "length": "length(x)",
}
PATH_MATCHED = "MATCH p = (a:A)-[r:R]->(b:B)"
# Roads that bring `{a}` and `{b}` into one column of mixed kinds. CASE chooses between a node,
# relationship or path and a value of another kind no more than it does anywhere: its branches are
# refused as the query is planned.
MIXED_ROADS = {
    "unwound": "UNWIND [{a}, {b}] AS x",
    "indexed": "UNWIND [0, 1] AS i WITH [{a}, {b}][i] AS x",
    "chosen": "UNWIND [true, false] AS c WITH CASE WHEN c THEN {a} ELSE {b} END AS x",
    "collected": "UNWIND [{a}, {b}] AS y WITH collect(y) AS l UNWIND l AS x",
}
ENTITIES = ("a", "r", "p")
# Words of how the engine carries values, never of a refusal a user reads.
CARRYING_WORDS = re.compile(r"__het|__kw_|cannot be converted|cannot be held|FixedSizeBinary")


def rows_or_refusal(engine, statement):
    """The column's values, or that it is refused: a value of one kind is refused as it is
    planned, a row among several kinds in words of the row's kind, never of how it is carried."""
    try:
        return identities_hidden([row["v"] for row in engine.execute(statement).to_pylist()])
    except kw.KnotWrightError as error:
        assert isinstance(error, (kw.PlanError, kw.ExecutionError)), error
        assert not CARRYING_WORDS.search(str(error)), error
        return "refused"


@pytest.mark.parametrize("first", [True, False], ids=["value first", "value second"])
@pytest.mark.parametrize("read", VALUE_READS.values(), ids=VALUE_READS.keys())
@pytest.mark.parametrize("partner", PARTNERS.values(), ids=PARTNERS.keys())
@pytest.mark.parametrize("value", ENGINE_VALUES.values(), ids=ENGINE_VALUES.keys())
def test_an_engine_value_beside_a_map_reads_as_it_does_alone(value, partner, read, first):
    engine = kw.KnotWright()
    engine.execute(GRAPH)
    items = [value, partner] if first else [partner, value]
    alone = [rows_or_refusal(engine, f"{PATH_MATCHED} WITH {item} AS x RETURN {read} AS v")
             for item in items]
    expected = "refused" if "refused" in alone else alone[0] + alone[1]
    for road, text in MIXED_ROADS.items():
        chosen_entity = road == "chosen" and value in ENTITIES
        mixed = rows_or_refusal(engine, f"{PATH_MATCHED} {text.format(a=items[0], b=items[1])} "
                                        f"RETURN {read} AS v")
        assert mixed == ("refused" if chosen_entity else expected), road


# A temporal value's layout fields are how it is carried, never a component it answers, on
# whichever road it comes.
TEMPORAL_LAYOUT_FIELDS = {
    "date": ("date('2020-01-02')", "epoch_day"),
    "local datetime's date": ("localdatetime('2020-01-02T03:04:05')", "date"),
    "local datetime's time": ("localdatetime('2020-01-02T03:04:05')", "time"),
    "datetime's date": ("datetime('2020-01-02T03:04:05+01:00')", "date"),
    "time's time": ("time('03:04:05+01:00')", "time"),
    "duration's nanos": ("duration('P1M2DT3.000000004S')", "nanos"),
}
TEMPORAL_ROADS = {
    "written": "RETURN {v}.{f} AS f",
    "passed on": "WITH {v} AS x RETURN x.{f} AS f",
    "taken from a list": "RETURN [{v}][0].{f} AS f",
    "taken from a map": "RETURN {{a: {v}}}.a.{f} AS f",
    "chosen": "RETURN CASE WHEN true THEN {v} END.{f} AS f",
    "among other kinds": "UNWIND [{v}, {{a: 1}}] AS x RETURN x.{f} AS f",
}


@pytest.mark.parametrize("road", TEMPORAL_ROADS.values(), ids=TEMPORAL_ROADS.keys())
@pytest.mark.parametrize("value, field", TEMPORAL_LAYOUT_FIELDS.values(),
                         ids=TEMPORAL_LAYOUT_FIELDS.keys())
def test_a_temporal_value_answers_no_layout_field(value, field, road):
    rows = kw.KnotWright().execute(road.format(v=value, f=field)).to_pylist()
    assert all(row["f"] is None for row in rows)


# Values of mixed kinds keyed alike whose values differ in type are refused as the query is
# planned, naming the kind of the first type found and of the first that differs from it.
DIFFERING_KEYS = {
    "date beside an integer": ("UNWIND [{a: date('2020-01-01')}, {a: 1}] AS x RETURN x.a",
                               "a", "Date", "Integer"),
    "duration's component beside text": (
        "UNWIND [duration('P1D'), {months: 'm'}] AS x RETURN x.months", "months", "Integer", "String"),
    "datetime's offset beside an integer": (
        "UNWIND [datetime('2020-01-01T00:00Z'), {offset: 5}] AS x RETURN x.offset", "offset",
        "String", "Integer"),
    "relationship's identity beside an integer": (
        f"{MATCHED} UNWIND [r, {{edge_uuid: 5}}] AS x RETURN x['edge_uuid']", "edge_uuid",
        "FixedSizeBinary(16)", "Integer"),
    "node beside an integer": (f"{MATCHED} UNWIND [{{a: a}}, {{a: 1}}] AS x RETURN x.a", "a",
                               "Node", "Integer"),
}


@pytest.mark.parametrize("statement, key, first, differing", DIFFERING_KEYS.values(),
                         ids=DIFFERING_KEYS.keys())
def test_values_keyed_alike_of_differing_types_are_refused(statement, key, first, differing):
    engine = kw.KnotWright()
    engine.execute(GRAPH)
    with pytest.raises(kw.PlanError) as refused:
        engine.execute(statement)
    named = re.search(rf"property `{key}` has incompatible graph-value types (.+) and (\w+)$",
                      str(refused.value))
    assert named, refused.value
    assert named.group(1).startswith(first)
    assert named.group(2) == differing


# SET n = m and SET n += m refuse the keys kept for the engine's own use; a map known only as its
# rows are read answers as the same maps written in the SET do. Each form is read, then written;
# `{m2}` is `{m}` with one key more.
SET_FORMS = {
    "chosen from a list": ("WITH a, b, r, [{m}, 1][0] AS m SET b {op} m", "SET b {op} {m}"),
    "unwound": ("UNWIND [{m}] AS m SET b {op} m", "SET b {op} {m}"),
    "two unwound": ("UNWIND [{m}, {m2}] AS m SET b {op} m", "SET b {op} {m} SET b {op} {m2}"),
}
# Read once every row is set, so a form of two rows answers as one setting both.
SET_THEN = " WITH count(*) AS c MATCH (b:B) RETURN properties(b) AS p"


def neutral(keys):
    """Neutral names in the same byte order, so keys() and the types in messages list them alike,
    and the way back."""
    names = {key: f"q{i:02d}" for i, key in enumerate(sorted(keys))}
    return names, {v: k for k, v in names.items()}


def renamed(value, names):
    if isinstance(value, dict):
        return {names.get(k, k): renamed(v, names) for k, v in value.items()}
    if isinstance(value, list):
        return [renamed(v, names) for v in value]
    if isinstance(value, str):
        return re.sub(r"\bq\d\d\b", lambda m: names.get(m.group(0), m.group(0)), value)
    return value


def identities_hidden(value):
    """A graph's identities are new in each engine; where one stands is what counts."""
    if isinstance(value, dict):
        return {k: identities_hidden(v) for k, v in value.items()}
    if isinstance(value, list):
        return [identities_hidden(v) for v in value]
    return "<identity>" if isinstance(value, bytes) else value


def answers(engine, statements):
    """Each statement's rows, or the refusal's class and message; a refusal stops the run."""
    out = []
    for text, params in statements:
        try:
            out.append(identities_hidden(engine.execute(text, params).to_pylist()))
        except kw.KnotWrightError as error:
            out.append(f"{type(error).__name__}: {error}")
            break
    return out


def value_road(road, value, dot):
    text, setup = VALUE_ROADS[road]
    first, last = min(value), max(value)
    other = {**value, first: "zz"}
    fill = {"m": literal(value), "other": literal(other), "k": first, "last": last, "dot": dot}
    params = {"m": value, "rows": [value, value]}
    statements = [(s, params if passed else {}) for s, passed in setup]
    statements.append((text.format(**fill), params))
    return answers(kw.KnotWright(), statements)


def graph_map(expressions):
    return "{" + ", ".join(f"`{k}`: {v}" for k, v in expressions.items()) + "}"


def graph_road(statement):
    """The statement's answer, then the graph it leaves."""
    engine = kw.KnotWright()
    engine.execute(GRAPH)
    answer = answers(engine, [(statement, {})])
    return answer + [identities_hidden(engine.execute(STATE).to_pylist())]


@pytest.mark.parametrize("road", VALUE_ROADS)
@pytest.mark.parametrize("value", VALUE_MAPS.values(), ids=VALUE_MAPS.keys())
def test_a_layout_keyed_value_answers_as_a_neutral_map(value, road):
    names, back = neutral(value)
    dot = max(k for k in value if k not in ("node_uuid", "edge_uuid"))
    expected = renamed(value_road(road, renamed(value, names), names[dot]), back)
    assert value_road(road, value, dot) == expected


@pytest.mark.parametrize("road", GRAPH_ROADS)
@pytest.mark.parametrize("expressions", GRAPH_MAPS.values(), ids=GRAPH_MAPS.keys())
def test_a_layout_keyed_map_of_identities_answers_as_a_neutral_map(expressions, road):
    names, back = neutral(expressions)
    text = GRAPH_ROADS[road]

    def statement(keyed):
        return text.format(m=graph_map(keyed), m2=graph_map({**keyed, "y": "3"}))

    expected = renamed(graph_road(statement(renamed(expressions, names))), back)
    assert graph_road(statement(expressions)) == expected


@pytest.mark.parametrize("form", SET_FORMS)
@pytest.mark.parametrize("op", ["=", "+="])
@pytest.mark.parametrize("expressions", GRAPH_MAPS.values(), ids=GRAPH_MAPS.keys())
def test_a_layout_keyed_map_set_as_its_rows_are_read_answers_as_one_written(expressions, op,
                                                                             form):
    fill = {"m": graph_map({**expressions, "y": "3"}),
            "m2": graph_map({**expressions, "y": "3", "z": "4"}), "op": op}
    read, written = (f"{MATCHED} {text.format(**fill)}{SET_THEN}" for text in SET_FORMS[form])
    assert graph_road(read) == graph_road(written)


@pytest.fixture(scope="module")
def checkpointed(tmp_path_factory):
    path = tmp_path_factory.mktemp("layouts") / "project"
    path.mkdir()
    engine = native.KnotWright(str(path))
    engine.execute("CREATE (:T {x: 1})")
    engine.close()
    code, _, err = native._cli_execute(["knotwright", "--json", "--project", str(path),
                                        "checkpoint", "create", "c", "--idempotency-key",
                                        str(uuid.uuid4())])
    assert code == 0, err
    return str(path)


def cli_rows(project, value):
    m = literal(value)
    code, out, err = native._cli_execute([
        "knotwright", "--json", "--project", project, "checkpoint", "open", "c", "--",
        f"MATCH (n:T) RETURN {m} AS m, [{m}, 1] AS l, [{m}] AS h"])
    return json.loads(out)["rows"] if code == 0 else json.loads(err)


@pytest.mark.parametrize("value", VALUE_MAPS.values(), ids=VALUE_MAPS.keys())
def test_a_layout_keyed_map_answers_as_a_neutral_map_in_the_cli(checkpointed, value):
    names, back = neutral(value)
    assert cli_rows(checkpointed, value) == renamed(cli_rows(checkpointed,
                                                             renamed(value, names)), back)
