"""A value read from a column of mixed kinds (an unwound list of a list and a text, or a property
that holds a list on some nodes and a text on others) answers every operator and list function as
the same value written out or passed as a parameter does."""

import pytest

import knotwright as kw


@pytest.fixture(scope="module")
def engine():
    return kw.KnotWright()


def answer(engine, statement, parameters=None):
    return engine.execute(statement, parameters or {}).to_pylist()[0]["v"]


def roads(engine, expression, literal, value):
    """The answers of `expression` over x given as a literal, a parameter, an item of a list of
    mixed kinds (written out or passed; beside scalars alone too when x is no list) and a
    property stored beside values of other kinds."""
    tail = f" RETURN {expression} AS v"
    answers = {
        "literal": answer(engine, f"WITH {literal} AS x" + tail),
        "mixed": answer(engine, f"UNWIND [{literal}, 'pad', [0]] AS x WITH x LIMIT 1" + tail),
    }
    if value is UNPASSED:
        return answers
    answers["parameter"] = answer(engine, "WITH $x AS x" + tail, {"x": value})
    answers["mixed parameter"] = answer(
        engine, "UNWIND [$x, 'pad', [0]] AS x WITH x LIMIT 1" + tail, {"x": value})
    if not isinstance(value, list):
        # Beside scalars alone, a column that holds no list or map.
        answers["mixed scalars"] = answer(
            engine, f"UNWIND [{literal}, 'pad', 1] AS x WITH x LIMIT 1" + tail)
    # Stored on one node beside a text or a list on the others; null is a missing property.
    engine.execute("MATCH (s:Stored) DELETE s")
    written = "" if value is None else "p: $x, "
    engine.execute(f"CREATE (:Stored {{{written}k: 0}}), (:Stored {{p: 'pad', k: 1}}), "
                   "(:Stored {p: [0], k: 2})", {"x": value})
    answers["stored"] = answer(engine, "MATCH (s:Stored) WITH s.p AS x, s.k AS k WHERE k = 0" + tail)
    return answers


# A value no parameter can pass (a date), written out only.
UNPASSED = object()

LIST = ("[1, 2]", [1, 2])
DATED = ("[date('2020-01-01'), 1]", UNPASSED)
DAY = {"epoch_day": 18262}  # how a date reads back
NESTED = ("[[1], [2, 3]]", [[1], [2, 3]])
TEXT = ("'ab'", "ab")
NULL = ("null", None)
MAP = ("{a: 1}", {"a": 1})
INTEGER = ("3", 3)

CASES = [
    # (expression over x, x, the answer)
    ("x + 1", LIST, [1, 2, 1]),
    ("x + 'c'", LIST, [1, 2, "c"]),
    ("'c' + x", LIST, ["c", 1, 2]),
    ("x + x", LIST, [1, 2, 1, 2]),
    ("x + x", NESTED, [[1], [2, 3], [1], [2, 3]]),
    ("x + {b: 2}", LIST, [1, 2, {"b": 2}]),
    ("x + 1", DATED, [DAY, 1, 1]),
    ("reverse(x)", LIST, [2, 1]),
    ("reverse(x)", DATED, [1, DAY]),
    ("reverse(x)", NESTED, [[2, 3], [1]]),
    ("tail(x)", LIST, [2]),
    ("tail(x)", NULL, None),
    ("head(x)", NESTED, [1]),
    ("head(x)", NULL, None),
    ("last(x)", LIST, 2),
    ("last(x)", NULL, None),
    ("x[0..1]", NESTED, [[1]]),
    ("x[1..]", LIST, [2]),
    ("x[..-1]", LIST, [1]),
    ("x[0..1]", NULL, None),
    ("x[0]", NULL, None),
    ("length(x)", LIST, 2),
    ("length(x)", NULL, None),
    ("x[0]", LIST, 1),
    ("x[-1]", NESTED, [2, 3]),
    ("x[5]", LIST, None),
    ("x % -1", ("-9223372036854775807 - 1", -(2 ** 63)), 0),
]


@pytest.mark.parametrize("expression, x, expected", CASES)
def test_mixed_value_answers_as_typed(engine, expression, x, expected):
    answers = roads(engine, expression, *x)
    assert answers == {road: expected for road in answers}


REFUSALS = [
    # (expression over x, x of a kind the expression does not take, what the refusal names)
    ("1 IN x", TEXT, "IN requires a list or null"),
    ("1 IN x", MAP, "IN requires a list or null"),
    ("1 IN x", INTEGER, "IN requires a list or null"),
]


@pytest.mark.parametrize("expression, x, named", REFUSALS)
def test_mixed_value_of_another_kind_is_refused(engine, expression, x, named):
    literal, _ = x
    with pytest.raises(kw.KnotWrightError) as refused:
        answer(engine, f"UNWIND [{literal}, 'pad', [0]] AS x WITH x LIMIT 1 RETURN {expression} AS v")
    assert named in str(refused.value)


def typed_answer(engine, expression, item):
    """The answer of `expression` over x written out as `item`, or the words of its refusal."""
    try:
        return answer(engine, f"WITH {item} AS x, 'a' AS k RETURN {expression} AS v")
    except kw.KnotWrightError as refused:
        return refusal_words(refused)


def refusal_words(refused):
    # The typed road refuses while planning, under the planner's heading.
    return ("refused", str(refused).removeprefix("unsupported expression: "))


def rows_of_several_kinds(engine, expression, items):
    """The answers of `expression` over x taking each of `items` in turn, in one column: from a
    list written out, from a parameter, and from a property stored beside the others."""
    tail = f" WITH x, 'a' AS k RETURN {expression} AS v"
    statements = {"unwound": (f"UNWIND [{', '.join(items)}] AS x" + tail, {})}
    plain = [engine.execute(f"RETURN {item} AS v").to_pylist()[0]["v"] for item in items]
    if not any("date(" in item for item in items):
        statements["parameter"] = ("UNWIND $xs AS x" + tail, {"xs": plain})
    # A map, or a list of maps, is no property value.
    if not any("{" in item for item in items):
        engine.execute("MATCH (s:Several) DELETE s")
        for k, item in enumerate(items):
            written = "" if item == "null" else f"p: {item}, "
            engine.execute(f"CREATE (:Several {{{written}k: {k}}})")
        statements["stored"] = (
            "MATCH (s:Several) WITH s.p AS x ORDER BY s.k" + tail, {})
    answers = {}
    for road, (statement, parameters) in statements.items():
        try:
            answers[road] = [row["v"] for row in engine.execute(statement, parameters).to_pylist()]
        except kw.KnotWrightError as refused:
            answers[road] = refusal_words(refused)
    return answers


SEVERAL_KINDS = [
    # (expression over x, the values x takes row by row)
    ("toUpper(x)", ["'ab'", "null", "'Cd'"]),
    ("toUpper(x)", ["'ab'", "null", "1"]),
    ("toLower(x)", ["'ab'", "[1]"]),
    ("trim(x)", ["' a '", "{a: 1}"]),
    ("toUpper(x)", ["'ab'", "date('2020-01-01')"]),
    ("ltrim(x)", ["' a'", "true"]),
    ("replace(x, 'a', 'b')", ["'ab'", "1"]),
    ("substring(x, 0)", ["'ab'", "null", "1"]),
    ("substring(x, 1, 1)", ["'abc'", "2.5"]),
    ("substring(x, 0)", ["'ab'", "[1]"]),
    ("split(x, ',')", ["'a,b'", "null", "1"]),
    ("split(x, ',')", ["'a,b'", "[1]"]),
    ("size(x)", ["'ab'", "null", "[1, 2]"]),
    ("x['a']", ["{a: 1}", "null", "1"]),
    ("x['a']", ["{a: 1}", "[1]"]),
    ("x['a']", ["{a: 1}", "'ab'"]),
    ("x[k]", ["{a: 1}", "{a: date('2020-01-01')}"]),
    ("x[k]", ["{a: 1}", "{a: 'b'}", "null"]),
    ("x['year']", ["{a: 1}", "date('2020-01-02')"]),
    ("x.year", ["{a: 1}", "date('2020-01-02')"]),
    ("x =~ 'a.*'", ["'ab'", "date('2020-01-02')"]),
    ("x =~ 'a.*'", ["'ab'", "1", "null", "'b'"]),
    ("head(x)", ["[1]", "'a'"]),
    ("last(x)", ["[1]", "null", "2"]),
    ("tail(x)", ["[1]", "{a: 1}"]),
    ("x[0..1]", ["[1]", "'a'"]),
    ("length(x)", ["[1]", "null"]),
    ("length(x)", ["[1]", "'a'"]),
    # A start or length of several kinds: each row as that number or text written out.
    ("substring('abc', x)", ["1", "'a'"]),
    ("substring('abc', x)", ["1", "null", "2"]),
    ("substring('abc', x)", ["2", "[1]"]),
    ("substring('abc', 0, x)", ["1", "'a'"]),
    ("split('a,b', x)", ["','", "1"]),
    # A refused list or map is named by what it holds, as written out.
    ("toUpper(x)", ["'ab'", "[1, 2]"]),
    ("toUpper(x)", ["'ab'", "[[1], [2]]"]),
    ("toUpper(x)", ["'ab'", "[1, 'a']"]),
    # Maps of other keys are still maps; of one key whose values differ in kind, any values.
    ("toUpper(x)", ["'ab'", "[{a: 1}, {b: 1}]"]),
    ("toUpper(x)", ["'ab'", "[{a: 1}, {a: 'b'}]"]),
    ("toString(x)", ["'ab'", "[{a: 1}, {b: 1}]"]),
    # Maps typed as the list written out types them: nested maps of other keys are any values,
    # keys in byte order, and a key one map lacks but another holds null makes any values.
    ("toString(x)", ["'ab'", "[{a: {c: 1}}, {a: {d: 2}}]"]),
    ("toUpper(x)", ["'ab'", "[{a: {c: 1}}, {a: {d: 2}}]"]),
    ("toString(x)", ["'ab'", "[{b: 1}, {a: 1}]"]),
    ("toString(x)", ["'ab'", "[{a: 1}, {a: null}, {b: 1}]"]),
    ("toUpper(x)", ["'ab'", "[{a: 1}, {a: null}, {b: 1}]"]),
    # An empty list, or one of nulls, is of the type of the lists beside it.
    ("toUpper(x)", ["'ab'", "[[], [1]]"]),
    ("toUpper(x)", ["'ab'", "[[null], [[]], [[1]]]"]),
    ("toUpper(x)", ["'ab'", "[[], ['a'], [1]]"]),
    ("trim(x)", ["'ab'", "[1.5]"]),
    ("toString(x)", ["'ab'", "[1]"]),
    ("toInteger(x)", ["'1'", "{a: [1]}"]),
    ("range(x, 1)", ["1", "[1]"]),
    ("reverse(x)", ["'ab'", "1"]),
    # A null row among lists of one type: the column is a plain list column.
    ("x + [1]", ["null", "[1, 2]"]),
    ("[1] + x", ["null", "[1, 2]"]),
    ("x + 1", ["null", "[1, 2]"]),
    ("'z' + x", ["null", "['a']"]),
]


@pytest.mark.parametrize("expression, items", SEVERAL_KINDS)
def test_rows_of_several_kinds_answer_each_as_typed(engine, expression, items):
    typed = [typed_answer(engine, expression, item) for item in items]
    refusals = [t for t in typed if isinstance(t, tuple)]
    # The column answers every row as written out, or is refused as the first row refused is.
    expected = refusals[0] if refusals else typed
    answers = rows_of_several_kinds(engine, expression, items)
    assert answers == {road: expected for road in answers}


def kept_rows_answers(engine, expression, kept, other):
    """The answers of `expression` over the rows of x that hold `kept`, from a column that also
    holds `other`: the rows that reach the function are of one kind only, kept by a filter or a
    limit, from a list written out and from a property stored beside the other."""
    tail = f" RETURN {expression} AS v"
    statements = {
        "filtered": f"UNWIND [{kept}, {other}] AS x WITH x WHERE x = {kept}" + tail,
        "limited": f"UNWIND [{kept}, {other}] AS x WITH x LIMIT 1" + tail,
    }
    engine.execute("MATCH (s:Kept) DELETE s")
    engine.execute(f"CREATE (:Kept {{p: {kept}, k: 0}}), (:Kept {{p: {other}, k: 1}})")
    statements["stored"] = "MATCH (s:Kept) WITH s.p AS x, s.k AS k WHERE k = 0" + tail
    answers = {}
    for road, statement in statements.items():
        try:
            answers[road] = [row["v"] for row in engine.execute(statement).to_pylist()]
        except kw.KnotWrightError as refused:
            answers[road] = refusal_words(refused)
    return answers


ONE_KIND_KEPT = [
    # (expression over x, the value kept, the value of another kind beside it)
    ("substring('abcdef', x)", "'2'", "5"),
    ("substring('abcdef', x)", "2.7", "'a'"),
    ("substring('abcdef', x)", "true", "'a'"),
    ("substring('abcdef', x)", "2", "'a'"),
    ("substring('abcdef', 0, x)", "'2'", "5"),
    ("split('a3b', x)", "3", "'a'"),
    ("split('a,b', x)", "','", "3"),
    ("split(x, ',')", "3", "'ab'"),
    ("split(x, 'r')", "true", "'ab'"),
    ("substring(x, 0)", "3", "'ab'"),
    ("toUpper(x)", "3", "'ab'"),
    ("toLower(x)", "2.5", "'ab'"),
    ("trim(x)", "true", "'ab'"),
    ("toUpper(x)", "'ab'", "3"),
    ("replace(x, 'a', 'b')", "1", "'ab'"),
]


@pytest.mark.parametrize("expression, kept, other", ONE_KIND_KEPT)
def test_rows_kept_of_one_kind_answer_as_typed(engine, expression, kept, other):
    typed = typed_answer(engine, expression, kept)
    expected = typed if isinstance(typed, tuple) else [typed]
    answers = kept_rows_answers(engine, expression, kept, other)
    assert answers == {road: expected for road in answers}


ENTITY_LIST_ROWS = [
    # (expression over x): x a list holding an entity, taken from a column that also holds a
    # text, answers as the same list written out
    "x + [1]",
    "[1] + x",
    "x[0]",
    "size(x)",
    "[y IN x | y]",
    "head(x)",
    "tail(x)",
    "last(x)",
    "x[0..1]",
    "reverse(x)",
    "x + x",
    "x + 1",
    "x + 'c'",
    "'c' + x",
]


@pytest.mark.parametrize("expression", ENTITY_LIST_ROWS)
@pytest.mark.parametrize("entity", ["n", "r", "p"])
def test_a_list_of_an_entity_beside_a_text_answers_as_written_out(expression, entity):
    db = kw.KnotWright()
    db.execute("CREATE (:P {x: 1})-[:R {w: 2}]->(:P {x: 2})")
    head = "MATCH p = (n:P {x: 1})-[r:R]->() "
    tail = f" RETURN {expression} AS v"
    [alone] = db.execute(head + f"WITH [{entity}] AS x" + tail).to_pylist()
    # The list row kept after the text, and before it.
    for kept in (f"UNWIND ['ab', [{entity}]] AS x WITH x SKIP 1",
                 f"UNWIND [[{entity}], 'ab'] AS x WITH x LIMIT 1"):
        assert db.execute(head + kept + tail).to_pylist() == [alone]


EVERY_ROW = [
    # (expression over x, the values x takes beside a list holding the entity): every row of the
    # column answers as its value written out does
    ("x + [1]", ["'ab'", "null", "2"]),
    ("[0] + x", ["'ab'", "1.5"]),
    ("x + x", ["'ab'", "null", "2"]),
    ("x + 1", ["'ab'", "null", "2", "1.5"]),
    ("x + 'c'", ["'ab'", "true"]),
    ("reverse(x)", ["'ab'", "null"]),
    ("size(x)", ["'ab'", "null"]),
    ("x + duration('P1D')", ["date('2020-01-01')", "duration('P2D')"]),
    ("x + date('2020-01-01')", ["duration('P2D')"]),
    ("localdatetime('2020-01-01T10:00') + x", ["duration('PT1H')"]),
]


@pytest.mark.parametrize("expression, others", EVERY_ROW, ids=[c[0] for c in EVERY_ROW])
@pytest.mark.parametrize("entity", ["n", "r", "p"])
def test_every_row_beside_a_list_of_an_entity_answers_as_written_out(expression, others, entity):
    db = kw.KnotWright()
    db.execute("CREATE (:P {x: 1})-[:R {w: 2}]->(:P {x: 2})")
    head = "MATCH p = (n:P {x: 1})-[r:R]->() "
    items = others[:1] + [f"[{entity}, {entity}]"] + others[1:]
    tail = f" RETURN {expression} AS v"
    written = [db.execute(head + f"WITH {item} AS x" + tail).to_pylist()[0]["v"] for item in items]
    mixed = db.execute(head + f"UNWIND [{', '.join(items)}] AS x" + tail).to_pylist()
    assert [row["v"] for row in mixed] == written


@pytest.mark.parametrize("expression", ["toString(x)", "toUpper(x)"])
@pytest.mark.parametrize("maps", ["[{a: n}, {b: 1}]", "[{a: [n]}, {b: 1}]", "[{a: n}, {a: 1}]",
                                  "[{a: n}, {a: n}]"])
def test_maps_holding_an_entity_beside_a_text_are_named_as_written_out(expression, maps):
    db = kw.KnotWright()
    db.execute("CREATE (:P {x: 1})")

    def refusal(statement):
        with pytest.raises(kw.KnotWrightError) as refused:
            db.execute(statement)
        return refusal_words(refused.value)
    tail = f" RETURN {expression} AS v"
    written = refusal(f"MATCH (n:P) WITH {maps} AS x" + tail)
    assert refusal(f"MATCH (n:P) UNWIND ['ab', {maps}] AS x WITH x SKIP 1" + tail) == written


@pytest.mark.parametrize("other", ["1", "true", "{a: 1}", "date('2020-01-01')"])
def test_reverse_refuses_a_row_of_another_kind_beside_a_list_of_an_entity(other):
    db = kw.KnotWright()
    db.execute("CREATE (:P {x: 1})")
    # The row that does not reverse may come after nulls, texts and lists.
    with pytest.raises(kw.ExecutionError) as refused:
        db.execute(f"MATCH (n:P) UNWIND ['ab', [n], null, {other}] AS x RETURN reverse(x) AS v")
    assert str(refused.value).startswith("reverse() expects a string or list, got ")


def test_a_text_and_a_list_of_an_entity_each_add_to_a_list_as_written_out():
    db = kw.KnotWright()
    db.execute("CREATE (:P {x: 1})")
    rows = db.execute("MATCH (n:P) UNWIND ['ab', [n]] AS x RETURN x + [1] AS v, [n] + [1] AS w")\
        .to_pylist()
    assert [row["v"] for row in rows] == [["ab", 1], rows[1]["w"]]
    # The node is held whole, not lost to a null.
    assert rows[1]["v"][0]["x"] == 1
