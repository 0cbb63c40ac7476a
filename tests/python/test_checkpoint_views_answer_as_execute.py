"""A checkpoint view, from Python and from the command line, hands out values of mixed kinds
as `execute` does (a union of plain values, a map as a dict), never the engine's own layout of
such values."""

import json
import uuid

import pytest

import knotwright
from knotwright import _knotwright_rs as native

STATEMENTS = [
    "UNWIND [1, 'a', 2.5, true, null] AS x RETURN x",
    "UNWIND [1, {k: 'v'}] AS x RETURN x",
    "RETURN [1, 'a', [2, 'b']] AS x",
    "MATCH (n:Doc) RETURN n.value AS x ORDER BY n.order",
    "UNWIND [1, {b: {y: 1, x: [2, {q: 'z'}]}, a: 'v'}] AS x RETURN x",
]


@pytest.fixture(scope="module")
def viewed(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("viewed"))
    kw = knotwright.KnotWright(path)
    kw.execute("CREATE (:Doc {order: 1, value: 3}), (:Doc {order: 2, value: 'three'})")
    kw.checkpoint(name="c", idempotency_key=uuid.uuid4())
    return path, kw, kw.open_checkpoint("c")


@pytest.mark.parametrize("statement", STATEMENTS)
def test_a_checkpoint_view_answers_mixed_values_as_execute_does(viewed, statement):
    _, kw, view = viewed
    seen, expected = view.execute(statement), kw.execute(statement)
    assert seen.schema.remove_metadata() == expected.schema.remove_metadata()
    assert seen.to_pylist() == expected.to_pylist()


# The rows of each statement above as the envelope prints them; a map as an object, as a
# column of maps alone prints it.
PRINTED = [
    [[1], ["a"], [2.5], [True], [None]],
    [[1], [{"k": "v"}]],
    [[[1, "a", [2, "b"]]]],
    [[3], ["three"]],
    [[1], [{"a": "v", "b": {"x": [2, {"q": "z"}], "y": 1}}]],
]


@pytest.mark.parametrize("statement, printed", list(zip(STATEMENTS, PRINTED)))
def test_the_command_line_prints_mixed_values_as_plain_json(viewed, statement, printed):
    path, _, _ = viewed
    code, out, err = native._cli_execute(
        ["knotwright", "--json", "--project", path, "checkpoint", "open", "c", "--", statement])
    assert code == 0, err
    envelope = json.loads(out)
    assert envelope["rows"] == printed
    assert "__het" not in envelope["columns"][0]["data_type"]
    assert "union" not in envelope["columns"][0]["data_type"]
