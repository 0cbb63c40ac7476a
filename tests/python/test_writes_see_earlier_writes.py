"""A write statement over many rows leaves the graph as the same rows run one statement each: a
row's write clause (SET, REMOVE, MERGE with its actions, CREATE, DELETE) reads what the rows
before it wrote in that clause, and a MERGE never loses what an earlier row's actions wrote. The
rows come as a parameter and as a literal; in memory and on a project, read again after
reopening. The entity counters agree too; a property value written again by a later row counts
once a statement, so those counters are left out of the comparison."""

import json

import pytest

from knotwright import _knotwright_rs as native

NODES = "MATCH (n) RETURN labels(n) AS l, properties(n) AS p"
EDGES = ("MATCH (a)-[e]->(b) RETURN properties(a) AS a, type(e) AS t, properties(e) AS p, "
         "properties(b) AS b")
ENTITY_COUNTERS = ["nodes_created", "edges_created", "nodes_deleted", "edges_deleted"]

ROWS = [{"k": 1, "v": 10}, {"k": 2, "v": 20}, {"k": 1, "v": 30}, {"k": 1, "v": 40}]
# Keys of several kinds: 1 and 1.0 are one key, "1" and true are others.
MIXED = [{"k": 1, "v": 10}, {"k": 1.0, "v": 20}, {"k": "1", "v": 30}, {"k": 1, "v": 40},
         {"k": True, "v": 1}]
PAIRS = [{"a": 1, "b": 2}, {"a": 2, "b": 1}, {"a": 1, "b": 2}, {"a": 1, "b": 3}]
NS = "CREATE (:N {k: 1, v: 0, w: 1}), (:N {k: 2, v: 0, w: 2}), (:N {k: 3, v: 0})"
LINKED = NS + " WITH 1 AS x MATCH (a:N {k: 1}), (b:N {k: 2}) CREATE (a)-[:E {c: 0}]->(b)"

# (setup, statement over the row `r`, rows)
CASES = [
    pytest.param(None, "MERGE (n:N {k: r.k}) ON CREATE SET n.c = 1 ON MATCH SET n.c = n.c + 1",
                 ROWS, id="merge-counter"),
    pytest.param(None, "MERGE (n:N {k: r.k}) ON CREATE SET n.c = 1 ON MATCH SET n.c = n.c + 1",
                 MIXED, id="merge-counter-keys-of-several-kinds"),
    pytest.param(None, "MERGE (n:N {k: r.k}) ON CREATE SET n.l = [r.v] "
                 "ON MATCH SET n.l = n.l + r.v", ROWS, id="merge-appends-to-a-list"),
    pytest.param(None, "MERGE (n:N {k: r.k}) ON CREATE SET n.v = r.v "
                 "ON MATCH SET n.v = toString(n.v) + 'x'", ROWS, id="merge-changes-the-kind"),
    pytest.param(None, "MERGE (n:N {k: r.k}) ON CREATE SET n += r "
                 "ON MATCH SET n += {v: n.v + r.v}", ROWS, id="merge-map-actions"),
    pytest.param(None, "MERGE (n:N {k: r.k}) ON MATCH SET n.k = n.k + 10", ROWS,
                 id="merge-action-moves-the-key"),
    pytest.param(None, "MERGE (a:N {k: r.a}) MERGE (b:N {k: r.b}) MERGE (a)-[e:E]->(b) "
                 "ON CREATE SET e.c = 1 ON MATCH SET e.c = e.c + 1", PAIRS,
                 id="merge-relationship-counter"),
    pytest.param(None, "MERGE (a:N {k: r.a}) MERGE (b:N {k: r.b}) MERGE (a)-[e:E]-(b) "
                 "ON CREATE SET e.c = 1 ON MATCH SET e.c = e.c + 1", PAIRS,
                 id="merge-undirected-relationship-counter"),
    pytest.param(None, "MERGE (a:N {k: r.a}) MERGE (a)-[e:E]->(b:M {k: r.b}) "
                 "ON CREATE SET e.c = 1, b.c = 1 ON MATCH SET e.c = e.c + 1, b.c = b.c + 1",
                 PAIRS, id="merge-path-counters"),
    # Actions writing a node bound before the clause as well as what the pattern found.
    pytest.param(NS, "MATCH (a:N {k: r.k}) MERGE (a)-[:G]->(m:M {k: r.k}) "
                 "ON CREATE SET m.c = 1, a.v = a.v + 1 ON MATCH SET m.c = m.c + 1, a.v = a.v + 100",
                 ROWS, id="merge-actions-write-a-bound-node-and-the-found-one"),
    pytest.param(LINKED, "MATCH (a:N {k: r.k}), (b:N {k: 3}) MERGE (a)-[e:F]->(b) "
                 "ON CREATE SET e.c = r.v, a.w = coalesce(a.w, 0) + 1 "
                 "ON MATCH SET e.c = e.c + r.v, a.w = a.w + 1", ROWS,
                 id="merge-actions-write-a-bound-node-and-the-found-relationship"),
    pytest.param(None, "CREATE (n:N {k: r.k}) MERGE (m:M {k: r.k}) ON CREATE SET m.c = 1 "
                 "ON MATCH SET m.c = m.c + 1", ROWS, id="merge-after-create"),
    pytest.param(None, "MERGE (m:M {k: r.k}) SET m.c = coalesce(m.c, 0) + 1 "
                 "MERGE (x:X {c: m.c}) ON CREATE SET x.n = 1 ON MATCH SET x.n = x.n + 1", ROWS,
                 id="merge-on-a-value-set-before-it"),
    pytest.param(NS, "MATCH (a:N {k: r.k}) SET a.v = a.v + r.v MERGE (m:M {k: a.v})", ROWS,
                 id="merge-on-an-accumulated-value"),
    pytest.param(NS, "MATCH (n:N {k: r.k}) SET n.v = n.v + r.v, n.w = n.v", ROWS,
                 id="set-accumulates"),
    pytest.param(NS, "MATCH (n:N {k: r.k}) SET n += {v: n.v + r.v, w: null}", ROWS,
                 id="set-map-accumulates"),
    pytest.param(NS, "MATCH (n:N {k: r.k}) SET n.v = CASE WHEN n.v = 0 THEN r.v END", ROWS,
                 id="set-value-then-null"),
    pytest.param(LINKED, "MATCH (a:N {k: 1})-[e:E]->(b) SET e.c = e.c + r.v, b.v = e.c", ROWS,
                 id="set-relationship-accumulates"),
    pytest.param(LINKED, "MATCH (n:N {k: r.k}) SET n.v = coalesce([(n)--(m) | m.v][0], 0) + r.v",
                 ROWS, id="set-reads-a-neighbour-by-comprehension"),
    pytest.param(LINKED, "MATCH (a:N {k: r.k}) OPTIONAL MATCH (a)-[e:E]->() "
                 "SET e.c = e.c + r.v", ROWS, id="set-optional-relationship"),
    # The two actions' comprehensions give values of two kinds, each made for its own rows.
    pytest.param(LINKED, "MATCH (n:N {k: r.k}) MERGE (n)-[:G]->(t:T {k: r.k}) "
                 "ON CREATE SET n.s = size([(n)-->(x:T) | x]) "
                 "ON MATCH SET n.s = [(n)-->(y:T) | y.k]", ROWS,
                 id="merge-actions-read-comprehensions-of-two-kinds"),
    pytest.param(NS, "MATCH (n:N {k: r.k}) SET n.v = n.v + r.v REMOVE n.w", ROWS,
                 id="set-then-remove"),
    pytest.param(LINKED, "MATCH (n:N {k: r.k}) DETACH DELETE n", ROWS, id="detach-delete-again"),
    pytest.param(LINKED, "MATCH (a:N {k: r.k}) OPTIONAL MATCH (a)-[e:E]->() DELETE e", ROWS,
                 id="delete-relationship-again"),
]


def key(value):
    return json.dumps(value, sort_keys=True, default=str)


def state_of(kw):
    return (sorted(key(row) for row in kw.execute(NODES).to_pylist()),
            sorted(key(row) for row in kw.execute(EDGES).to_pylist()))


def literal(value):
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}: {literal(v)}" for k, v in value.items()) + "}"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return "'" + value + "'"
    return repr(value)


def counted(table, into):
    row = table.to_pylist()[0]
    for name in ENTITY_COUNTERS:
        into[name] += row[name]


def run(path, setup, statement, rows, mode):
    kw = native.KnotWright(str(path)) if path else native.KnotWright()
    if setup:
        kw.execute(setup)
    counters = dict.fromkeys(ENTITY_COUNTERS, 0)
    if mode == "one-statement-a-row":
        for row in rows:
            counted(kw.execute("WITH $r AS r " + statement, {"r": row}), counters)
    elif mode == "parameter":
        counted(kw.execute("UNWIND $rows AS r " + statement, {"rows": rows}), counters)
    else:
        listed = "[" + ", ".join(literal(row) for row in rows) + "]"
        counted(kw.execute(f"UNWIND {listed} AS r " + statement), counters)
    state = state_of(kw)
    if path:
        kw.close()
        again = native.KnotWright(str(path))
        assert state_of(again) == state
        again.close()
    return counters, state


@pytest.mark.parametrize("kind", ["memory", "project"])
@pytest.mark.parametrize("setup, statement, rows", CASES)
def test_rows_of_one_statement_write_as_statements_of_their_own(tmp_path, kind, setup,
                                                                 statement, rows):
    def place(name):
        if kind == "memory":
            return None
        (tmp_path / name).mkdir()
        return tmp_path / name

    expected = run(place("each"), setup, statement, rows, "one-statement-a-row")
    assert run(place("parameter"), setup, statement, rows, "parameter") == expected
    assert run(place("literal"), setup, statement, rows, "literal") == expected
