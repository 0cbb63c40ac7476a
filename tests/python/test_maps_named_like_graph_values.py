"""A user's map is a map whatever its keys: one with keys named like the fields of a path, a node
or a relationship is refused by the functions of those values, never read as one of them."""

import pytest

import knotwright as kw

PATH_LIKE = {"nodes": [1, 2], "relationships": [3]}
NODE_LIKE = {"labels": ["A"], "node_uuid": "x"}
RELATIONSHIP_LIKE = {"rel_type": "T", "edge_uuid": "x", "src_uuid": "a", "dst_uuid": "b"}

CASES = [
    # (statement, parameters, the refusal's class, its message)
    ("RETURN length({nodes: [1, 2], relationships: [3]}) AS v", {}, kw.PlanError,
     "invalid argument type: length() requires a path or a list"),
    ("WITH $m AS m RETURN length(m) AS v", {"m": PATH_LIKE}, kw.PlanError,
     "invalid argument type: length() requires a path or a list"),
    ("RETURN nodes({nodes: [1, 2], relationships: [3]}) AS v", {}, kw.PlanError,
     "invalid argument type: nodes() expects one path argument"),
    ("RETURN relationships($m) AS v", {"m": PATH_LIKE}, kw.PlanError,
     "invalid argument type: relationships() expects one path argument"),
    ("RETURN labels({labels: ['A'], node_uuid: 'x'}) AS v", {}, kw.PlanError,
     "invalid argument type: labels() cannot be called with (Map)"),
    ("UNWIND [$m] AS m RETURN labels(m) AS v", {"m": NODE_LIKE}, kw.PlanError,
     "invalid argument type: labels() cannot be called with (Map)"),
    ("RETURN type($m) AS v", {"m": RELATIONSHIP_LIKE}, kw.PlanError,
     "invalid argument type: type() cannot be called with (Map)"),
    ("WITH {start: 1, end: 2, type: 'x'} AS m RETURN type(m) AS v", {}, kw.PlanError,
     "invalid argument type: type() cannot be called with (Map)"),
    # Known only per row, a map among other kinds is refused as the row is read.
    ("UNWIND [$m, 1] AS m RETURN labels(m) AS v", {"m": NODE_LIKE}, kw.ExecutionError,
     "invalid argument type: labels() cannot be called with (Map)"),
    ("UNWIND [$m, 1] AS m RETURN type(m) AS v", {"m": RELATIONSHIP_LIKE}, kw.ExecutionError,
     "invalid argument type: type() cannot be called with (Map)"),
]


@pytest.mark.parametrize("statement, parameters, refusal, message", CASES)
def test_graph_value_functions_refuse_a_map(statement, parameters, refusal, message):
    with pytest.raises(refusal) as refused:
        kw.KnotWright().execute(statement, parameters)
    assert str(refused.value) == message
