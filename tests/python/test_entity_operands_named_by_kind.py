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
]


@pytest.mark.parametrize("statement, message", CASES, ids=[c[0].split("RETURN ")[1] for c in CASES])
def test_an_entity_refused_as_an_operand_is_named_by_its_kind(statement, message):
    db = kw.KnotWright()
    db.execute(GRAPH)
    with pytest.raises(kw.PlanError) as refused:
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
