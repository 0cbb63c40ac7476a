"""Rows of a batch that lack a key other rows hold lack it: `SET n += r` leaves that property as
it is, keys() does not name it and the row is no map holding it. A null a row holds under a key
is that row's own: under `+=` it removes the property, as the row alone would, whether or not
other rows lack the key."""

from collections import OrderedDict

import pytest

import knotwright as kw
from cypher_literals import literal

ROWS = [{"id": 1, "name": "A"}, {"id": 2, "age": 41}]
WRITTEN = "[{id: 1, name: 'A'}, {id: 2, age: 41}]"
GRAPH = "CREATE (:P {id: 1, name: 'a', age: 30}), (:P {id: 2, name: 'b', age: 40})"
READ = "MATCH (n:P) RETURN n.id AS id, n.name AS name, n.age AS age ORDER BY id"

# (the rows passed, the same rows written, what the graph holds after `SET n += r`)
MERGES = [
    (ROWS, WRITTEN, [(1, "A", 30), (2, "b", 41)]),
    ([{"id": 1, "name": None}, {"id": 2, "name": "B"}], "[{id: 1, name: null}, {id: 2, name: 'B'}]",
     [(1, None, 30), (2, "B", 40)]),
    ([{"id": 1}, {"id": 2, "name": "B", "age": None}], "[{id: 1}, {id: 2, name: 'B', age: null}]",
     [(1, "a", 30), (2, "B", None)]),
    ([{"id": 1, "age": None}, {"id": 2}], "[{id: 1, age: null}, {id: 2}]",
     [(1, "a", None), (2, "b", 40)]),
]


@pytest.mark.parametrize("passed", [True, False], ids=["passed", "written"])
@pytest.mark.parametrize("rows, written, after", MERGES)
def test_a_row_lacking_a_key_leaves_that_property(passed, rows, written, after):
    db = kw.KnotWright()
    db.execute(GRAPH)
    source = "$rows" if passed else written
    db.execute(f"UNWIND {source} AS r MATCH (n:P {{id: r.id}}) SET n += r", {"rows": rows})
    assert [(r["id"], r["name"], r["age"]) for r in db.execute(READ).to_pylist()] == after
    db.execute(f"UNWIND {source} AS r MERGE (n:P {{id: r.id}}) ON MATCH SET n += r", {"rows": rows})
    assert [(r["id"], r["name"], r["age"]) for r in db.execute(READ).to_pylist()] == after


@pytest.mark.parametrize("passed", [True, False], ids=["passed", "written"])
def test_a_row_lacking_a_key_has_no_such_key(passed):
    db = kw.KnotWright()
    source = "$rows" if passed else WRITTEN
    got = db.execute(f"UNWIND {source} AS m RETURN keys(m) AS k, m = {{id: 1, name: 'A'}} AS e, "
                     "size(keys(m)) AS s", {"rows": ROWS}).to_pylist()
    assert [sorted(r["k"]) for r in got] == [["id", "name"], ["age", "id"]]
    assert [(r["e"], r["s"]) for r in got] == [(True, 2), (False, 2)]
    rows = [{"a": 1}, {"a": 1, "b": None}, {"a": 1}, {"a": 1, "b": 2}]
    distinct = db.execute("UNWIND $rows AS m RETURN count(DISTINCT m) AS c", {"rows": rows})
    assert distinct.to_pylist() == [{"c": 3}]


# Each road a batch of rows takes: written out, passed as dicts (built column by column), passed
# as dicts of another class (built row by row).
SOURCES = {
    "written": lambda rows: (literal(rows), {}),
    "passed": lambda rows: ("$rows", {"rows": rows}),
    "passed row by row": lambda rows: ("$rows", {"rows": [OrderedDict(r) for r in rows]}),
}
ONE_NULL = [{"w": 6}, {"v": None}]

# (statement over the rows as r, what it answers, the node's properties after) for a node
# {v: 1}: every row answers as it would alone.
ROW_NULLS = [
    ("MATCH (n:C) SET n += r", None, {"w": 6}),
    ("MERGE (n:C) ON MATCH SET n += r", None, {"w": 6}),
    ("MATCH (n:C) SET n = r", None, {}),
    ("RETURN keys(r) AS x", [["w"], ["v"]], {"v": 1}),
    ("RETURN properties(r) AS x", [{"w": 6}, {"v": None}], {"v": 1}),
    ("RETURN r AS x", [{"w": 6}, {"v": None}], {"v": 1}),
    ("CREATE (m:D) SET m = r RETURN keys(r) AS x", [["w"], ["v"]], {"v": 1}),
]


@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
@pytest.mark.parametrize("statement, answer, after", ROW_NULLS)
def test_a_null_a_row_holds_is_no_key_it_lacks(source, statement, answer, after):
    db = kw.KnotWright()
    db.execute("CREATE (:C {v: 1})")
    rows, params = source(ONE_NULL)
    got = db.execute(f"UNWIND {rows} AS r {statement}", params).to_pylist()
    if answer is not None:
        assert [r["x"] for r in got] == answer
    assert db.execute("MATCH (n:C) RETURN properties(n) AS p").to_pylist() == [{"p": after}]


@pytest.mark.parametrize("chosen, after", [(False, {}), (True, {"a": 1, "b": 2})])
def test_lists_joined_keep_each_sides_meaning_of_null(chosen, after):
    # One branch's maps lack `b` where another's holds it as null: joined into one type, the
    # written null must still remove the property.
    db = kw.KnotWright()
    db.execute("CREATE (:C {b: 5})")
    db.execute("WITH [{a: 1, b: 2}, {a: 1}] AS x, [{a: null, b: null}] AS y "
               "UNWIND (CASE WHEN $c THEN x ELSE y END) AS r MATCH (n:C) SET n += r", {"c": chosen})
    assert db.execute("MATCH (n:C) RETURN properties(n) AS p").to_pylist() == [{"p": after}]
