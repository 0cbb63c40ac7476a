"""A value passed as `$p` answers as the same value written in the statement.

Each statement form runs twice on a fresh engine over the same small graph: once with the value
written out as a literal, once with it passed as a parameter. The answers, or the refusals'
classes, and the stored graph afterwards must be the same.
"""

from concurrent.futures import ThreadPoolExecutor

import pytest

import knotwright as kw
from cypher_literals import literal

SEED = "CREATE (:M {id: 1}), (:M {id: 2}), (:M {id: 3})"
STORED = [
    "MATCH (n) RETURN labels(n) AS l, properties(n) AS p",
    "MATCH ()-[r]->() RETURN type(r) AS t, properties(r) AS p",
]


ONE_MAP = {"a": 1}
ROWS_MIXED_KIND = [{"id": 1, "v": "x"}, {"id": 2, "v": 3}]
ROWS_WITH_NULL = [{"id": 1, "v": 10}, {"id": 2, "v": None}]
ROWS_KEYED = [
    {"id": 1, "v": 10, "s": "a"},
    {"id": 2, "v": None, "s": "b"},
    {"id": 1, "v": 5, "s": None},
]
ROWS_MISSING_KEY = [{"id": 1, "v": 10}, {"id": 2}]

# The shapes a program passes: maps of one and of mixed kinds, with nulls, nested; scalars and
# lists beside them (where a map is expected they must be refused alike); lists of maps whose
# keys differ in kind, hold a null, or are missing in some rows.
VALUES = {
    "one map": ONE_MAP,
    "map of mixed kinds": {"a": "x", "b": 2.5},
    "map of a null": {"a": None},
    "map of a list and a map": {"a": [1, 2], "b": {"c": 1}},
    "nested map": {"a": {"b": [1, "x"]}},
    "empty map": {},
    "map keyed out of order": {"id": 2, "a": 7},
    "integer": 1,
    "text": "text",
    "float": 2.5,
    "boolean": True,
    "null": None,
    "list": [1, 2],
    "texts and a null": ["a", None],
    "a null and integers": [None, 2],
    "rows of mixed kinds": ROWS_MIXED_KIND,
    "rows with a null": ROWS_WITH_NULL,
    "keyed rows": ROWS_KEYED,
    "rows missing a key": ROWS_MISSING_KEY,
    "rows of a map and a list": [{"id": 1, "v": {"b": 1}}, {"id": 2, "v": [1]}],
    "a row and a null": [{"id": 1, "a": 1}, None],
    "one row": [{"id": 3, "v": 1.5, "s": "q"}],
    # Rows a program builds from records: keys met late, in another order, only ever null;
    # rows of None; booleans beside integers and integers beside floats in one key; texts
    # beyond ASCII; lists inside rows.
    "rows keyed late": [{"id": 1}, {"id": 2, "v": 4, "s": "b"}, {"s": "c", "id": 3}],
    "rows of keys in turns": [{"id": 1, "v": 2}, {"v": 3, "id": 2}, {"s": "x"}],
    "rows of a key only null": [{"id": 1, "v": None}, {"id": 2, "v": None}],
    "rows led by a null": [None, {"id": 1, "v": 2}, None],
    "empty rows": [{}, {}],
    "rows of a boolean and an integer": [{"id": 1, "v": True}, {"id": 2, "v": 1}],
    "rows of an integer and a float": [{"id": 1, "v": 1}, {"id": 2, "v": 1.0}],
    "rows of booleans": [{"id": 1, "v": False}, {"id": 2, "v": True, "s": "t"}],
    "rows of floats": [{"id": 1, "v": 0.5}, {"id": 2, "v": -2.0}, {"id": 3, "v": None}],
    "rows of texts beyond ascii": [{"id": 1, "s": "żółw"}, {"id": 2, "s": "日本"}],
    "rows holding lists": [{"id": 1, "v": [1, 2]}, {"id": 2, "v": [3]}],
    "rows and a list": [{"id": 1, "v": 1}, [1]],
    "rows and a number": [{"id": 1, "v": 1}, 2],
    "rows of lists, one empty, one null": [{"id": 1, "v": [1, 2]}, {"id": 2, "v": []}, {"id": 3}],
    "rows of a nested map and a null": [{"id": 1, "v": {"b": 1}}, {"id": 2, "v": None}],
    "nulls alone": [None, None],
    "empty list": [],
    # Maps keyed as the engine lays out its own values are maps all the same.
    "map keyed like a date": {"epoch_day": 5},
    "map keyed like a path": {"nodes": [1]},
    "rows keyed like a duration": [{"months": 1, "days": 2, "seconds": 3, "nanos": 4}],
    "rows keyed like a relationship": [{"src_uuid": "a", "dst_uuid": "b"}, None],
}

FORMS = {
    "return": "RETURN {p} AS x",
    "key": "RETURN {p}.a AS x",
    "subscript": "RETURN {p}['a'] AS x",
    "with": "WITH {p} AS m RETURN m.a AS x",
    "unwound map": "UNWIND [{p}] AS m RETURN m.a AS x",
    "coalesce": "RETURN coalesce({p}, 0) AS x",
    "is null": "RETURN {p} IS NULL AS x",
    "size": "RETURN size({p}) AS x",
    "unwind": "UNWIND {p} AS r RETURN r AS x",
    "unwind keys": "UNWIND {p} AS r RETURN r.id AS i, r.v AS v",
    "unwind where": "UNWIND {p} AS r WITH r WHERE r.v > 0 RETURN r.id AS i",
    "unwind text": "UNWIND {p} AS r RETURN toUpper(r.s) AS s",
    "unwind items": "UNWIND {p} AS u RETURN toUpper(u) AS x",
    "unwind arithmetic": "UNWIND {p} AS u RETURN u - 1 AS x",
    "collected": "UNWIND {p} AS r WITH r ORDER BY r.id RETURN collect(r.v) AS vs",
    "where key": "MATCH (n:M) WHERE n.id = {p}.id RETURN n.id AS i ORDER BY i",
    "where other key": "MATCH (n:M) WHERE n.id = {p}.a RETURN n.id AS i ORDER BY i",
    "set key": "MATCH (n:M) SET n.w = {p}.a RETURN n.id AS i, n.w AS w ORDER BY i",
    "set map": "MATCH (n:M) SET n += {p}",
    "create key": "CREATE (x:Q {v: {p}.a}) RETURN x.v AS v",
    "create keyed": "UNWIND {p} AS r MATCH (a:M {id: r.id}) "
    "CREATE (a)-[:R {v: r.v, s: r.s}]->(a)",
    "set keyed": "UNWIND {p} AS r MATCH (m:M {id: r.id}) SET m.v = r.v",
    "create rows": "UNWIND {p} AS r CREATE (:Q {id: r.id, v: r.v})",
    "merge rows": "UNWIND {p} AS r MERGE (q:Q {id: r.id}) SET q.v = r.v",
    "merge key": "MERGE (q:Q {id: {p}.a}) RETURN q.id AS i",
    # The whole value stored: a map anywhere inside it is refused alike, before anything is written.
    "create value": "CREATE (:Q {v: {p}})",
    "create relationship value": "MATCH (a:M {id: 1}) CREATE (a)-[:R {v: {p}}]->(a)",
    "merge value": "MERGE (:Q {v: {p}})",
    "unwind create value": "UNWIND [1, 2] AS i CREATE (:Q {i: i, v: {p}})",
    "unwind keys of items": "UNWIND {p} AS u RETURN size(keys(u)) AS x",
    "unwind twice": "UNWIND {p} AS u UNWIND u AS v RETURN v AS x",
    "keys": "UNWIND keys({p}) AS k RETURN k AS x ORDER BY x",
    "unwind properties": "UNWIND {p} AS u RETURN properties(u) AS x",
    "element key": "RETURN {p}[0].v AS x",
    # A key or index known only when the rows come, over the value beside values of other kinds.
    "computed key beside other kinds":
    "UNWIND ['a'] AS k UNWIND [{p}, 'pad', [0], {b: 1}] AS x WITH x, k LIMIT 1 RETURN x[k] AS x",
    "computed key over each kind":
    "UNWIND ['b'] AS k UNWIND [{p}, {b: 1}, 'pad'] AS x RETURN x[k] AS x",
    "computed key beside lists and scalars":
    "UNWIND ['a'] AS k UNWIND [{p}, 'pad', [0]] AS x WITH x, k LIMIT 1 RETURN x[k] AS x",
    "computed index beside other kinds":
    "UNWIND [-1] AS k UNWIND [{p}, {b: 1}] AS x WITH x, k LIMIT 1 RETURN x[k] AS x",
    "list plus size": "RETURN [1, 2] + size({p}) AS x",
}


def unordered_maps(value):
    """Maps as Arrow map entries, whose order a map does not fix, in key order."""
    if isinstance(value, list):
        items = [unordered_maps(item) for item in value]
        if items and all(isinstance(i, tuple) and len(i) == 2 and isinstance(i[0], str) for i in items):
            return sorted(items)
        return items
    if isinstance(value, tuple):
        return tuple(unordered_maps(item) for item in value)
    if isinstance(value, dict):
        return {key: unordered_maps(item) for key, item in value.items()}
    return value


def outcome(form, value, as_parameter):
    engine = kw.KnotWright()
    on_graph = any(word in form for word in ("MATCH", "CREATE", "MERGE"))
    if on_graph:
        engine.execute(SEED)
    text = form.replace("{p}", "$p" if as_parameter else literal(value))
    try:
        rows = engine.execute(text, {"p": value}) if as_parameter else engine.execute(text)
        answer = ("answer", unordered_maps(rows.to_pylist()))
    except kw.KnotWrightError as error:
        answer = ("refused", type(error).__name__)
    if not on_graph:
        return answer
    return answer, [sorted(map(repr, engine.execute(q).to_pylist())) for q in STORED]


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_a_parameter_answers_as_its_literal(form):
    def compare(name):
        written = outcome(form, VALUES[name], as_parameter=False)
        passed = outcome(form, VALUES[name], as_parameter=True)
        return None if written == passed else f"{name}: written {written}, passed {passed}"

    # Each comparison has engines of its own.
    with ThreadPoolExecutor(max_workers=4) as pool:
        differ = [d for d in pool.map(compare, VALUES) if d is not None]
    assert not differ, "\n".join(differ)


def test_writes_keyed_by_rows_of_mixed_kinds_land():
    engine = kw.KnotWright()
    engine.execute(SEED)
    engine.execute(
        "UNWIND $rows AS r MATCH (a:M {id: r.id}) CREATE (a)-[:R {v: r.v, s: r.s}]->(a)",
        {"rows": ROWS_KEYED},
    )
    engine.execute("UNWIND $rows AS r MATCH (m:M {id: r.id}) SET m.v = r.v", {"rows": ROWS_KEYED})
    relationships = engine.execute(
        "MATCH (a)-[r:R]->() RETURN a.id AS id, r.v AS v, r.s AS s ORDER BY id, s"
    ).to_pylist()
    assert relationships == [
        {"id": 1, "v": 10, "s": "a"},
        {"id": 1, "v": 5, "s": None},
        {"id": 2, "v": None, "s": "b"},
    ]
    assert engine.execute("MATCH (m:M) RETURN m.id AS id, m.v AS v ORDER BY id").to_pylist() == [
        {"id": 1, "v": 5},
        {"id": 2, "v": None},
        {"id": 3, "v": None},
    ]


LARGEST = 2**63 - 1
SMALLEST = -(2**63)

# An index at either end of the 64-bit range is past every list: it reads null (or slices
# nothing), written out or passed.
INDEXES = [
    ("RETURN [1, 2][{p}] AS x", LARGEST, None),
    ("RETURN [1, 2][{p}] AS x", SMALLEST, None),
    ("WITH [1, 2] AS l RETURN l[{p}] AS x", LARGEST, None),
    ("RETURN [1, 2][{p}..] AS x", LARGEST, []),
    ("RETURN [1, 2][..{p}] AS x", SMALLEST, []),
    ("RETURN [1, 2][..{p}] AS x", LARGEST, [1, 2]),
    ("RETURN [1, 2, 3][{p}] AS x", -1, 3),
    ("RETURN [1, 2, 3][..{p}] AS x", -1, [1, 2]),
]


@pytest.mark.parametrize("form,index,expected", INDEXES)
def test_an_index_at_the_end_of_the_range_reads_past_the_list(form, index, expected):
    engine = kw.KnotWright()
    written = engine.execute(form.replace("{p}", str(index))).to_pylist()
    passed = engine.execute(form.replace("{p}", "$p"), {"p": index}).to_pylist()
    assert written == passed == [{"x": expected}]


# Rows whose keys are named as an entity's fields are maps as any rows are: written and passed
# alike, each row holding its own keys and values (a key only another row holds is null there,
# as in any rows of maps).
ENTITY_LIKE_ROWS = [
    [{"a": 1, "nodes": 2}, {"labels": "x"}],
    [{"node_uuid": "n"}, {"a": 1}],
    [{"a": 1}, {"relationships": 2}, None],
]


@pytest.mark.parametrize("rows", ENTITY_LIKE_ROWS, ids=repr)
def test_rows_with_entity_keys_answer_as_written(rows):
    engine = kw.KnotWright()
    literal = "[" + ", ".join(
        "null" if r is None else "{" + ", ".join(
            f"{k}: {v!r}" if not isinstance(v, str) else f"{k}: '{v}'" for k, v in r.items()) + "}"
        for r in rows) + "]"
    written = engine.execute(f"RETURN {literal} AS v").to_pylist()
    passed = engine.execute("RETURN $p AS v", {"p": rows}).to_pylist()
    assert passed == written
    [row] = passed
    held = [None if r is None else {k: v for k, v in r.items() if v is not None} for r in row["v"]]
    assert held == rows


# Values that come back as they were given, written out or passed: a null or an empty list beside
# values of a kind stays what it is, nested maps included, also where it meets a value of another
# kind. (statement, value, the column `x` of its rows)
AS_GIVEN = [
    ("RETURN {p} AS x", [{"a": {"b": 1}}, {"a": None}], [[{"a": {"b": 1}}, {"a": None}]]),
    ("RETURN {p} AS x", [{"a": {"b": 1}}, {"a": {"b": None}}], [[{"a": {"b": 1}}, {"a": {"b": None}}]]),
    ("RETURN {p} AS x", [{"a": [1, 2]}, {"a": []}, {"a": None}], [[{"a": [1, 2]}, {"a": []}, {"a": None}]]),
    ("RETURN {p} AS x", [{"a": [[1]]}, {"a": [[]]}, {"a": [None]}], [[{"a": [[1]]}, {"a": [[]]}, {"a": [None]}]]),
    ("UNWIND {p} AS r RETURN r.a.b AS x", [{"a": {"b": 1}}, {"a": None}], [1, None]),
    ("UNWIND {p} AS r RETURN keys(r.a) AS x", [{"a": {"b": 1}}, {"a": {"c": 2}}], [["b"], ["c"]]),
    ("RETURN coalesce({p}, 0) AS x", [[1], None], [[[1], None]]),
    ("RETURN CASE WHEN true THEN {p} ELSE 0 END AS x", [[1], None], [[[1], None]]),
    ("RETURN coalesce({p}, 0) AS x", [{"a": 1}, None], [[{"a": 1}, None]]),
]


def as_maps(value):
    """Maps given back as Arrow map entries, as maps."""
    if isinstance(value, list):
        if value and all(isinstance(i, tuple) and len(i) == 2 and isinstance(i[0], str) for i in value):
            return {k: as_maps(v) for k, v in value}
        return [as_maps(item) for item in value]
    if isinstance(value, dict):
        return {k: as_maps(v) for k, v in value.items()}
    return value


@pytest.mark.parametrize("form,value,expected", AS_GIVEN, ids=[f"{f} {v}" for f, v, _ in AS_GIVEN])
def test_a_value_comes_back_as_given(form, value, expected):
    engine = kw.KnotWright()
    written = engine.execute(form.replace("{p}", literal(value))).column("x").to_pylist()
    passed = engine.execute(form.replace("{p}", "$p"), {"p": value}).column("x").to_pylist()
    assert (as_maps(written), as_maps(passed)) == (expected, expected)


def refusal(statement, parameters=None):
    with pytest.raises(kw.KnotWrightError) as raised:
        kw.KnotWright().execute(statement, parameters or {})
    return type(raised.value).__name__, raised.value.code, str(raised.value)


NUMERIC_ONLY = (
    "PlanError", "KW_PLAN", "invalid argument type: unary minus requires a numeric operand")

# A minus before a list or a map negates it and is refused as the minus before `$p` holding that
# value, in the same words; only a minus that touches `[` is the opening of a relationship, so
# there the text itself is refused. (statement, the value of `$p`, the refusal)
NEGATED = [
    ("RETURN - [1, 2] AS x", [1, 2], NUMERIC_ONLY),
    ("RETURN -/* c */[1] AS x", [1], NUMERIC_ONLY),
    ("RETURN -([1]) AS x", [1], NUMERIC_ONLY),
    ("RETURN -{a: 1} AS x", {"a": 1}, NUMERIC_ONLY),
    ("RETURN - {} AS x", {}, NUMERIC_ONLY),
    ("RETURN -[1, 2] AS x", [1, 2], ("ParseError", "KW_PARSE", "expected expression")),
]


@pytest.mark.parametrize("statement,value,refused", NEGATED, ids=[s for s, _, _ in NEGATED])
def test_a_negated_list_or_map_is_refused_as_its_parameter(statement, value, refused):
    assert refusal(statement) == refused
    assert refusal("RETURN -$p AS x", {"p": value}) == NUMERIC_ONLY


# A page count is the one place where the two differ: the literal is judged while the statement
# is bound, the parameter only when its value is known, each in its own words. (the count as
# written, as passed, the literal's refusal and the parameter's, after the keyword)
PAGE_COUNTS = [
    ("-1", -1, "requires a non-negative integer value", "must be a non-negative integer"),
    ("2.5", 2.5, "requires a non-negative integer value", "must be an integer"),
    ("2.0", 2.0, "requires a non-negative integer value", "must be an integer"),
    ("'a'", "a", "requires a non-negative variable-independent integer expression",
     "must be an integer"),
    ("null", None, "requires a non-negative variable-independent integer expression",
     "must be an integer"),
    ("true", True, "requires a non-negative variable-independent integer expression",
     "must be an integer"),
]


@pytest.mark.parametrize("keyword", ["SKIP", "LIMIT"])
@pytest.mark.parametrize("written,passed,literal_words,parameter_words", PAGE_COUNTS,
                         ids=[c[0] for c in PAGE_COUNTS])
def test_a_page_count_is_refused_in_the_words_of_its_road(keyword, written, passed,
                                                          literal_words, parameter_words):
    statement = "UNWIND [1, 2] AS x RETURN x " + keyword + " "
    assert refusal(statement + written) == ("PlanError", "KW_PLAN",
                                            f"{keyword} {literal_words}")
    assert refusal(statement + "$v", {"v": passed}) == (
        "ExecutionError", "KW_EXECUTION", f"{keyword} parameter `$v` {parameter_words}")
