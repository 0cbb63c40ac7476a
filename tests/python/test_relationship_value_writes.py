"""SET and REMOVE on a relationship reached as a value (unwound from a list, taken from a path, a
list or a map, passed on under another name) write it as they write a matched relationship: the
type is read from each value, so one clause writes relationships of several types; the counters
are the same, and a row reads what the rows before it wrote. In memory and on a project, read
again after reopening."""

import pytest

from knotwright import _knotwright_rs as native

# Two relationship types, each with its own property table.
SETUP = "CREATE (a:P {k: 'a'})-[:R {w: 1}]->(b:P {k: 'b'}), (b)-[:S {w: 2}]->(a)"
CHECK = "MATCH ()-[r]->() RETURN type(r) AS t, properties(r) AS p ORDER BY t"
LISTED = "MATCH ()-[r]->() WITH collect(r) AS rs UNWIND rs AS e "


def stored(r, s):
    return [{"t": "R", "p": r}, {"t": "S", "p": s}]


# (statement, counters of a statement without RETURN or the rows it returns, properties after)
CASES = [
    pytest.param(LISTED + "SET e.w = e.w * 10", {"properties_set": 2},
                 stored({"w": 10}, {"w": 20}), id="unwound-from-a-list"),
    pytest.param("MATCH p = ()-[]->() UNWIND relationships(p) AS e SET e.x = type(e)",
                 {"properties_set": 2}, stored({"w": 1, "x": "R"}, {"w": 2, "x": "S"}),
                 id="relationships-of-a-path"),
    pytest.param("MATCH p = ()-[]->() WITH relationships(p)[0] AS e SET e.w = e.w + 100",
                 {"properties_set": 2}, stored({"w": 101}, {"w": 102}),
                 id="element-of-a-path-list"),
    pytest.param("MATCH ()-[r]->() WITH {held: r} AS m WITH m.held AS e SET e.w = -e.w",
                 {"properties_set": 2}, stored({"w": -1}, {"w": -2}), id="read-from-a-map"),
    pytest.param(LISTED + "WITH e AS f SET f.w = 7", {"properties_set": 2},
                 stored({"w": 7}, {"w": 7}), id="passed-on-under-another-name"),
    pytest.param(LISTED + "REMOVE e.w", {"properties_set": 0, "properties_removed": 2},
                 stored({}, {}), id="remove"),
    pytest.param(LISTED + "SET e += {w: 5, t: type(e)}", {"properties_set": 4},
                 stored({"w": 5, "t": "R"}, {"w": 5, "t": "S"}), id="merge-a-map"),
    pytest.param(LISTED + "SET e = {t: type(e)}", {"properties_set": 2, "properties_removed": 2},
                 stored({"t": "R"}, {"t": "S"}), id="replace-with-a-map"),
    pytest.param(LISTED + "WITH e, {w: e.w + 1, u: type(e)} AS m SET e += m",
                 {"properties_set": 4}, stored({"w": 2, "u": "R"}, {"w": 3, "u": "S"}),
                 id="merge-an-evaluated-map"),
    pytest.param(LISTED + "WITH e, {u: type(e)} AS m SET e = m",
                 {"properties_set": 2, "properties_removed": 2},
                 stored({"u": "R"}, {"u": "S"}), id="replace-with-an-evaluated-map"),
    # Each relationship is met twice: the second row reads the first one's write.
    pytest.param("MATCH ()-[r]->() WITH collect(r) AS rs UNWIND rs + rs AS e "
                 "SET e.w = e.w + 1 RETURN type(e) AS t, e.w AS w",
                 [{"t": "R", "w": 2}, {"t": "S", "w": 3}, {"t": "R", "w": 3}, {"t": "S", "w": 4}],
                 stored({"w": 3}, {"w": 4}), id="met-twice"),
    pytest.param("MATCH ()-[r]->() WITH collect(r) AS rs UNWIND rs + rs AS e "
                 "SET e += {w: e.w * 2} RETURN e.w AS w",
                 [{"w": 2}, {"w": 4}, {"w": 4}, {"w": 8}], stored({"w": 4}, {"w": 8}),
                 id="met-twice-merging-a-map"),
    pytest.param("MATCH ()-[r]->() WITH collect(r) AS rs UNWIND rs + rs AS e "
                 "SET e.w = coalesce(e.w, 0) + 10 REMOVE e.w RETURN e.w AS w",
                 [{"w": None}] * 4, stored({}, {}), id="met-twice-removed"),
    # A null in the list is no relationship: the write passes it by.
    pytest.param("MATCH ()-[r]->() WITH collect(r) + [null] AS rs UNWIND rs AS e "
                 "SET e.w = 3 RETURN e.w AS w", [{"w": 3}, {"w": 3}, {"w": None}],
                 stored({"w": 3}, {"w": 3}), id="null-in-the-list"),
    pytest.param("MATCH ()-[r]->() WITH collect(r) + [null] AS rs UNWIND rs AS e "
                 "WITH e, {z: 1} AS m SET e += m RETURN e.z AS z",
                 [{"z": 1}, {"z": 1}, {"z": None}], stored({"w": 1, "z": 1}, {"w": 2, "z": 1}),
                 id="null-in-the-list-merging-an-evaluated-map"),
    pytest.param("MATCH ()-[r]->() WITH collect(r) + [null] AS rs UNWIND rs AS e REMOVE e.w",
                 {"properties_removed": 2}, stored({}, {}), id="null-in-the-list-remove"),
    pytest.param("MATCH ()-[r]->() UNWIND [r, null] AS e SET e.w = 4",
                 {"properties_set": 2}, stored({"w": 4}, {"w": 4}), id="null-beside-it"),
    pytest.param("MATCH ()-[r]->() UNWIND [r, null] AS e REMOVE e.w",
                 {"properties_removed": 2}, stored({}, {}), id="null-beside-it-remove"),
    # The value read back after the write is the relationship with its new properties.
    pytest.param(LISTED + "SET e.z = 1 RETURN type(e) AS t, properties(e) AS p ORDER BY t",
                 stored({"w": 1, "z": 1}, {"w": 2, "z": 1}), stored({"w": 1, "z": 1},
                                                                    {"w": 2, "z": 1}),
                 id="read-back-whole"),
]


@pytest.mark.parametrize("kind", ["memory", "project"])
@pytest.mark.parametrize("statement, answer, after", CASES)
def test_relationship_value_writes(tmp_path, kind, statement, answer, after):
    kw = native.KnotWright(str(tmp_path)) if kind == "project" else native.KnotWright()
    kw.execute(SETUP)
    rows = kw.execute(statement).to_pylist()
    if isinstance(answer, dict):
        assert len(rows) == 1
        assert {key: rows[0][key] for key in answer} == answer
    else:
        assert rows == answer
    assert kw.execute(CHECK).to_pylist() == after
    if kind == "project":
        assert native.KnotWright(str(tmp_path)).execute(CHECK).to_pylist() == after


# The same write through a matched variable and through a value counts alike.
SAME_WRITES = [
    ("SET r.w = null, r.v = 3", "SET e.w = null, e.v = 3"),
    ("SET r += {v: 3, u: 4}", "SET e += {v: 3, u: 4}"),
    ("SET r = {v: 3}", "SET e = {v: 3}"),
    ("REMOVE r.w", "REMOVE e.w"),
]


@pytest.mark.parametrize("matched, listed", SAME_WRITES)
def test_counters_match_the_pattern_variable(matched, listed):
    counts = []
    for statement in ["MATCH ()-[r]->() " + matched, LISTED + listed]:
        kw = native.KnotWright()
        kw.execute(SETUP)
        counts.append(kw.execute(statement).to_pylist())
    assert counts[0] == counts[1]


# A null element unwound from a list of entities reads as null, never as an entity of no type.
NULL_ELEMENTS = [
    ("MATCH ()-[r]->() WITH collect(r) + [null] AS xs UNWIND xs AS x "
     "RETURN x.w AS v, x IS NULL AS missing", [1, 2, None]),
    ("MATCH (n) WITH n ORDER BY n.k WITH collect(n) + [null] AS xs UNWIND xs AS x "
     "SET x.w = size(x.k) RETURN x.w AS v, x IS NULL AS missing", [1, 1, None]),
]


@pytest.mark.parametrize("statement, values", NULL_ELEMENTS)
def test_null_element_of_an_entity_list(statement, values):
    kw = native.KnotWright()
    kw.execute(SETUP)
    rows = kw.execute(statement).to_pylist()
    assert [row["v"] for row in rows] == values
    assert [row["missing"] for row in rows] == [v is None for v in values]


# A list that mixes relationships with other values holds elements whose kind is known only row
# by row: a write through one is refused in plain words, and nothing is written.
MIXED = [
    "MATCH ()-[r]->() UNWIND [r, 1] AS e SET e.w = 4",
    "MATCH ()-[r]->() UNWIND [r, 1] AS e REMOVE e.w",
    "MATCH (n)-[r]->() UNWIND [n, r] AS e SET e += {w: 4}",
    "MATCH (n)-[r]->() WITH [n, r][1] AS e SET e = {w: 4}",
    "MATCH (n)-[r]->() UNWIND [n, r] AS e WITH e, {w: 4} AS m SET e += m",
]


@pytest.mark.parametrize("statement", MIXED)
def test_mixed_values_are_refused_in_plain_words(statement):
    kw = native.KnotWright()
    kw.execute(SETUP)
    with pytest.raises(native.PlanError) as refused:
        kw.execute(statement)
    text = str(refused.value)
    assert "target `e` holds a value not known to be a node or a relationship" in text
    assert "#" not in text and "var_" not in text
    assert kw.execute(CHECK).to_pylist() == stored({"w": 1}, {"w": 2})
