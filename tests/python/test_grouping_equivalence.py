"""Values that Cypher holds equal are one group and one DISTINCT row: an integer and the float of
the same value, -0.0 and 0.0, and maps whatever order their keys came in, also inside lists,
maps and columns of mixed kinds."""

import pytest

import knotwright as kw

CASES = [
    # (statement, parameters, the answer)
    ("UNWIND [1, 1.0] AS x RETURN count(DISTINCT x) AS n", {}, [{"n": 1}]),
    ("UNWIND [1, 1.0] AS x WITH DISTINCT x RETURN count(*) AS n", {}, [{"n": 1}]),
    ("UNWIND [[1], [1.0]] AS x RETURN count(*) AS n, x", {}, [{"n": 2, "x": [1]}]),
    ("UNWIND [{a: 1}, {a: 1.0}] AS x RETURN count(*) AS n, x", {}, [{"n": 2, "x": {"a": 1}}]),
    ("UNWIND [0.0, -0.0] AS x RETURN count(DISTINCT x) AS n", {}, [{"n": 1}]),
    ("UNWIND [0.0, -0.0] AS x RETURN x, count(*) AS n", {}, [{"x": 0.0, "n": 2}]),
    ("UNWIND [$m, {a: 2, b: 1}] AS x RETURN DISTINCT x", {"m": {"b": 1, "a": 2}},
     [{"x": {"b": 1, "a": 2}}]),
    ("UNWIND [[$m], [{a: 2, b: 1}]] AS x RETURN count(DISTINCT x) AS n",
     {"m": {"b": 1, "a": 2}}, [{"n": 1}]),
]


@pytest.mark.parametrize("statement, parameters, expected", CASES)
def test_equal_values_group_as_one(statement, parameters, expected):
    assert kw.KnotWright().execute(statement, parameters).to_pylist() == expected



@pytest.mark.parametrize("statement", [
    "MATCH (x:P)-[:R]->() RETURN x.score AS g, count(*) AS n",
    "MATCH (x:P)-[:R]->(y) RETURN x.score AS g, count(*) AS n, count(y.score) AS m",
    "MATCH (x:P) RETURN x.score AS g, count(*) AS n",
])
def test_signed_zero_scores_are_one_group(statement):
    engine = kw.KnotWright()
    engine.execute("CREATE (:P {score: 0.0})-[:R]->(:Q {score: 1.0}), "
                   "(:P {score: -0.0})-[:R]->(:Q {score: 2.0})")
    assert [row["n"] for row in engine.execute(statement).to_pylist()] == [2]


# collect(DISTINCT) keeps one of each value that DISTINCT and count(DISTINCT) count once, also
# lists and maps built over properties some nodes lack: the nulls inside them are alike.
@pytest.mark.parametrize("value", ["[p.name, p.age]", "{name: p.name, age: p.age}", "[[p.age]]",
                                   "p.score"])
def test_collect_distinct_keeps_what_distinct_counts_once(value):
    engine = kw.KnotWright()
    engine.execute("CREATE (:P {name: 'a'}), (:P {name: 'a'}), (:P {name: 'b', age: 3}), "
                   "(:P {name: 'b', age: 3.0, score: 0.0}), (:P {name: 'c', score: -0.0}), "
                   "(:P {name: 'c', score: 1})")
    collected, counted = engine.execute(
        f"MATCH (p:P) RETURN collect(DISTINCT {value}) AS c, count(DISTINCT {value}) AS n"
    ).to_pylist()[0].values()
    rows = engine.execute(f"MATCH (p:P) WITH DISTINCT {value} AS v RETURN collect(v) AS c")
    assert len(collected) == counted == len(rows.to_pylist()[0]["c"])
    assert len(collected) == {"p.score": 2, "[[p.age]]": 2}.get(value, 3)
