"""A node or relationship refused as an operand or argument is named as the query knows it, Node
or Relationship, whatever the engine carries it as (its bare identity); never as the bytes of
that identity."""

import pytest

import knotwright as kw

GRAPH = "CREATE (:P {x: 1})-[:R {w: 2}]->(:P {x: 2})"
NODE = "MATCH (n:P) WITH n LIMIT 1 RETURN "
EDGE = "MATCH ()-[r:R]->() RETURN "

CASES = [
    # (statement, the refusal's message)
    (NODE + "n + 1", "unsupported expression: + cannot be applied to Node and Integer"),
    (NODE + "1 - n", "unsupported expression: - cannot be applied to Integer and Node"),
    (NODE + "n * n", "unsupported expression: * cannot be applied to Node and Node"),
    (NODE + "n / 2.5", "unsupported expression: / cannot be applied to Node and Float"),
    (NODE + "n + 'a'", "unsupported expression: + cannot be applied to Node and String"),
    (NODE + "n.x + n", "unsupported expression: + cannot be applied to Integer and Node"),
    (NODE + "n + duration('P1D')", "unsupported expression: + cannot be applied to Node and Duration"),
    (EDGE + "r + 1", "unsupported expression: + cannot be applied to Relationship and Integer"),
    (EDGE + "r * 2", "unsupported expression: * cannot be applied to Relationship and Integer"),
    (NODE + "abs(n)", "unsupported expression: abs() requires a number, got Node"),
    (NODE + "sqrt(n)", "unsupported expression: sqrt() requires a number, got Node"),
    (NODE + "toUpper(n)", "unsupported expression: upper() requires a string, got Node"),
    (EDGE + "abs(r)", "unsupported expression: abs() requires a number, got Relationship"),
    # Entities the query writes other than as a bare variable, and aggregates of them.
    (NODE + "abs(coalesce(n, n))", "unsupported expression: abs() requires a number, got Node"),
    (NODE + "CASE WHEN true THEN n END + 1",
     "unsupported expression: + cannot be applied to Node and Integer"),
    (EDGE + "2 * coalesce(r, r)",
     "unsupported expression: * cannot be applied to Integer and Relationship"),
    (EDGE + "sum(r)", "unsupported expression: sum() requires numbers, got Relationship"),
    (NODE + "avg(n)", "unsupported expression: avg() requires numbers, got Node"),
    # Text functions of several arguments, and temporal constructors, would read the identity's
    # bytes as a text.
    (NODE + "split(n, 'a')", "unsupported expression: split() requires a string, got Node"),
    (NODE + "substring(n, 1)", "unsupported expression: substring() requires a string, got Node"),
    (EDGE + "replace(r, 'a', 'b')",
     "unsupported expression: replace() requires a string, got Relationship"),
    (NODE + "trim(coalesce(n, n))", "unsupported expression: trim() requires a string, got Node"),
    (NODE + "date(n)", "invalid argument type: date() cannot be called with (Node)"),
    (EDGE + "localdatetime(coalesce(r, r))",
     "invalid argument type: localdatetime() cannot be called with (Relationship)"),
    (NODE + "datetime(CASE WHEN true THEN n END)",
     "invalid argument type: datetime() cannot be called with (Node)"),
]


@pytest.mark.parametrize("statement, message", CASES, ids=[c[0].split("RETURN ")[1] for c in CASES])
def test_an_entity_refused_as_an_operand_is_named_by_its_kind(statement, message):
    db = kw.KnotWright()
    db.execute(GRAPH)
    with pytest.raises(kw.PlanError) as refused:
        db.execute(statement + " AS v")
    assert str(refused.value) == message


PATH = "MATCH p = (:P)-[:R]->() RETURN "

PER_ROW = [
    # (statement, the refusal met per row): the value's kind, as for a node taken from a list,
    # never the columns the engine lays the entity out in nor its 16-byte identity
    (NODE + "range(n, 3)", "range start must be an integer, got Node"),
    (NODE + "range(1, coalesce(n, n))", "range end must be an integer, got Node"),
    (EDGE + "toInteger(r)", "toInteger() cannot convert value of type Relationship"),
    (NODE + "toFloat(n)", "toFloat() cannot convert value of type Node"),
    (NODE + "toBoolean(n)", "toBoolean() cannot convert value of type Node"),
    (NODE + "toString(n)", "toString() cannot convert value of type Node"),
    (NODE + "reverse(n)", "reverse() expects a string or list, got Node"),
    (NODE + "reverse(CASE WHEN true THEN n END)", "reverse() expects a string or list, got Node"),
    (EDGE + "toString(coalesce(r, r))", "toString() cannot convert value of type Relationship"),
    (PATH + "toString(p)", "toString() cannot convert value of type Path"),
    (PATH + "toInteger(p)", "toInteger() cannot convert value of type Path"),
    (PATH + "reverse(p)", "reverse() expects a string or list, got Path"),
    (PATH + "range(p, 1)", "range start must be an integer, got Path"),
]


@pytest.mark.parametrize("statement, message", PER_ROW, ids=[c[0].split("RETURN ")[1] for c in PER_ROW])
def test_an_entity_refused_per_row_names_its_value_type_not_its_identity(statement, message):
    db = kw.KnotWright()
    db.execute(GRAPH)
    with pytest.raises(kw.ExecutionError) as refused:
        db.execute(statement + " AS v")
    assert str(refused.value) == message
    # A missing entity is still null, not refused.
    missing = statement.replace("MATCH (n:P) WITH n LIMIT 1", "OPTIONAL MATCH (n:Absent)") \
        .replace("MATCH ()-[r:R]->()", "OPTIONAL MATCH ()-[r:Absent]->()") \
        .replace("MATCH p = (:P)-[:R]->()", "OPTIONAL MATCH p = (:Absent)-[:R]->()")
    assert db.execute(missing + " AS v").to_pylist() == [{"v": None}]


HELD_IN_A_LIST = [
    # (statement, the refusal): an entity inside a list is named by its kind in the list's type
    (NODE + "toString([n])", "toString() cannot convert value of type List(Node)"),
    (EDGE + "toBoolean([r])", "toBoolean() cannot convert value of type List(Relationship)"),
    (PATH + "toInteger([p, p])", "toInteger() cannot convert value of type List(Path)"),
    (NODE + "toString([n, 1])", "toString() cannot convert value of type List(Any)"),
]


@pytest.mark.parametrize("statement, message", HELD_IN_A_LIST,
                         ids=[c[0].split("RETURN ")[1] for c in HELD_IN_A_LIST])
def test_an_entity_held_in_a_refused_list_is_named_by_its_kind(statement, message):
    db = kw.KnotWright()
    db.execute(GRAPH)
    with pytest.raises(kw.ExecutionError) as refused:
        db.execute(statement + " AS v")
    assert str(refused.value) == message


def test_an_entity_added_to_a_list_is_held_whole_and_its_identity_still_answers():
    db = kw.KnotWright()
    db.execute(GRAPH)
    rows = db.execute("MATCH (n:P {x: 1}) RETURN n + [1] AS l, [0] + n AS m, n.node_uuid AS id,"
                      " coalesce(n, n) = n AS kept").to_pylist()
    [row] = rows
    assert row["l"][0]["x"] == 1 and row["l"][1] == 1
    assert row["m"][0] == 0 and row["m"][1]["labels"] == ["P"]
    # The node held in the list is the one matched, not another of the same label.
    assert row["l"][0]["node_uuid"] == row["id"] == row["m"][1]["node_uuid"]
    assert row["kept"] is True


HELD_WHOLE = [
    # (an entity added to a list other than as a bare variable, the same list written out)
    ("coalesce(n, n) + [1]", "[n, 1]"),
    ("CASE WHEN n.x = 1 THEN n END + [1]", "[n, 1]"),
    ("[0] + coalesce(n, null)", "[0, n]"),
    ("[1] + coalesce(r, r)", "[1, r]"),
    ("startNode(r) + [1]", "[startNode(r), 1]"),
]


@pytest.mark.parametrize("added, written", HELD_WHOLE, ids=[c[0] for c in HELD_WHOLE])
def test_an_entity_chosen_by_an_expression_is_added_to_a_list_whole(added, written):
    db = kw.KnotWright()
    db.execute(GRAPH)
    [row] = db.execute(f"MATCH (n:P {{x: 1}})-[r:R]->() RETURN {added} AS l, {written} AS w")\
        .to_pylist()
    assert row["l"] == row["w"]
    # None of the items is an identity's bare bytes.
    assert not any(isinstance(item, bytes) for item in row["l"])


KEYED = [
    # (the values x takes, the key): each row answers, or is refused, as its value alone does
    (["n", "{x: 7}"], "'x'"),
    (["{x: 7}", "n", "null"], "'x'"),
    (["n", "[5]"], "0"),
    (["[5]", "n"], "0"),
    (["r", "{w: 3}"], "'w'"),
]


def keyed_answers(db, statement):
    try:
        return [row["v"] for row in db.execute(statement).to_pylist()]
    except kw.KnotWrightError as refused:
        return str(refused).removeprefix("unsupported expression: ")


@pytest.mark.parametrize("items, key", KEYED, ids=[" ".join(c[0]) for c in KEYED])
def test_a_key_read_of_an_entity_beside_other_kinds_answers_as_the_entity_alone(items, key):
    db = kw.KnotWright()
    db.execute(GRAPH)
    head = "MATCH (n:P {x: 1})-[r:R]->() "
    alone = []
    for item in items:
        answer = keyed_answers(db, head + f"WITH {item} AS x, {key} AS k RETURN x[k] AS v")
        if isinstance(answer, str):
            alone = answer
            break
        alone += answer
    mixed = keyed_answers(
        db, head + f"UNWIND [{', '.join(items)}] AS x WITH x, {key} AS k RETURN x[k] AS v")
    assert mixed == alone
    assert "FixedSizeBinary" not in str(mixed)


@pytest.mark.parametrize("call", ["reverse(x)", "toString(x)", "toInteger(x)", "range(x, 2)"])
@pytest.mark.parametrize("entity", ["n", "r"])
def test_an_entity_beside_other_kinds_is_refused_as_the_entity_alone(call, entity):
    db = kw.KnotWright()
    db.execute(GRAPH)
    head = "MATCH (n:P {x: 1})-[r:R]->() "
    with pytest.raises(kw.KnotWrightError) as alone:
        db.execute(head + f"WITH {entity} AS x RETURN {call} AS v")
    with pytest.raises(kw.KnotWrightError) as beside:
        db.execute(head + f"UNWIND [null, {entity}, 'ab', 1] AS x RETURN {call} AS v")
    assert str(beside.value) == str(alone.value)


ENTITY_ADDED = [
    # (expression over x, the value kept beside an entity in a list the entity was added to)
    ("substring('abcdef', x)", "2"),
    ("substring('abcdef', 1, x)", "2"),
    ("substring('abcdef', x)", "'2'"),
    ("split('a3b', x)", "3"),
    ("toUpper(x)", "3"),
    ("toUpper(x)", "'ab'"),
    ("split(x, ',')", "'a,b'"),
]


@pytest.mark.parametrize("expression, kept", ENTITY_ADDED, ids=[" ".join(c) for c in ENTITY_ADDED])
@pytest.mark.parametrize("entity", ["n", "r"])
def test_a_value_kept_of_a_list_an_entity_was_added_to_answers_as_written_out(
        expression, kept, entity):
    db = kw.KnotWright()
    db.execute(GRAPH)
    head = "MATCH (n:P {x: 1})-[r:R]->() "
    answers = []
    for statement in (f"RETURN {expression.replace('x', kept)} AS v",
                      head + f"UNWIND [{entity}] + [{kept}] AS x WITH x WHERE x = {kept} "
                      f"RETURN {expression} AS v"):
        try:
            answers.append(db.execute(statement).to_pylist())
        except kw.KnotWrightError as refused:
            answers.append(str(refused).removeprefix("unsupported expression: "))
    assert answers[1] == answers[0]


@pytest.mark.parametrize("entity, others", [
    # (the entity, the values beside it in one column): keys() answers the entity's row with
    # its property keys, as keys() of the entity itself does, a property it lacks left out
    ("n", ["{a: 1}"]),
    ("n", ["{a: 1}", "null"]),
    ("r", ["{a: 1}"]),
])
def test_keys_of_an_entity_beside_a_map_in_one_column_are_its_property_keys(entity, others):
    db = kw.KnotWright()
    db.execute("CREATE (:P {x: 1, y: 2})-[:R {w: 2}]->(:P {x: 2})")
    head = "MATCH (n:P)-[r:R]->() "
    items = [entity] + others
    written = [db.execute(head + f"WITH {item} AS m RETURN keys(m) AS v").to_pylist()[0]["v"]
               for item in items]
    mixed = db.execute(head + f"UNWIND [{', '.join(items)}] AS m RETURN keys(m) AS v").to_pylist()
    assert [row["v"] for row in mixed] == written


@pytest.mark.parametrize("statement, message", [
    # A value of another kind beside a map is named by its kind, not by its layout's fields.
    ("UNWIND [{a: 1}, date('2020-01-01')] AS m RETURN properties(m) AS v",
     "properties() requires a map, node, relationship, or null, got Date"),
    ("UNWIND [{a: 1}, [date('2020-01-01')]] AS m RETURN properties(m) AS v",
     "properties() requires a map, node, relationship, or null, got List(Date)"),
])
def test_properties_of_another_kind_beside_a_map_names_its_kind(statement, message):
    with pytest.raises(kw.ExecutionError) as refused:
        kw.KnotWright().execute(statement)
    assert str(refused.value) == message
