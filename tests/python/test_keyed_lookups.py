"""Point lookups by a key property and grouped aggregates over one hop, each against the rows a
plain scan gives: keys sorted and shuffled, missing and repeated, of another type, before and
after a write; aggregates with nulls, NaN, groups nothing reaches and an overflowing sum. Every
answer must be the same in a process held to one core as in one using all of them."""

import json
import math
import os
import random
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import knotwright
from test_bulk import uuid7

ROWS = 6000
LOOKUP = "MATCH (n:P {id: $id}) RETURN n.name AS name, n.score AS score"
SCAN = "MATCH (n:P) RETURN n.id AS id, n.name AS name, n.score AS score"


def people(order):
    """Ids 0..ROWS-1 in `order`, with every 97th id missing (null) and 41 and 4000 repeated."""
    ids = [None if i % 97 == 13 else i for i in order] + [41, 4000]
    return pa.table({
        "id": pa.array(ids, pa.int64()),
        "name": [f"p{i}" for i in range(len(ids))],
        "score": [float(i % 17) / 4 for i in range(len(ids))],
    })


def loaded(path, order):
    engine = knotwright.KnotWright(str(path)) if path else knotwright.KnotWright()
    engine.add_nodes("P", people(order), operation_uuid=uuid7())
    return engine


def scanned(engine, key):
    """The lookup's rows as a scan in Cypher's equality gives them: an integer key equals the
    same number of another numeric type, never a string, and null equals nothing."""
    rows = engine.execute(SCAN).to_pylist()
    numeric = isinstance(key, (int, float)) and not isinstance(key, bool)
    return [{"name": r["name"], "score": r["score"]} for r in rows
            if numeric and r["id"] is not None and r["id"] == key]


ORDERS = {
    "sorted": list(range(ROWS)),
    "shuffled": random.Random(79).sample(range(ROWS), ROWS),
}
KEYS = [0, 5, 13, 41, 4000, ROWS - 1, ROWS, -1, 5.0, 5.5, "5", None]


@pytest.mark.parametrize("where", ["memory", "project"])
@pytest.mark.parametrize("order", ORDERS)
def test_a_lookup_returns_the_rows_a_scan_finds(tmp_path, where, order):
    engine = loaded(tmp_path if where == "project" else None, ORDERS[order])
    for key in KEYS:
        expected = scanned(engine, key)
        assert engine.execute(LOOKUP, {"id": key}).to_pylist() == expected, key
        literal = "null" if key is None else repr(key).replace('"', "'")
        text = f"MATCH (n:P {{id: {literal}}}) RETURN n.name AS name, n.score AS score"
        assert engine.execute(text).to_pylist() == expected, key
    assert len(scanned(engine, 41)) == 2
    assert scanned(engine, 13) == []
    engine.close()


@pytest.mark.parametrize("where", ["memory", "project"])
def test_a_write_between_two_lookups_is_seen_by_the_second(tmp_path, where):
    engine = loaded(tmp_path if where == "project" else None, ORDERS["shuffled"])
    assert engine.execute(LOOKUP, {"id": 7}).to_pylist() == scanned(engine, 7)
    engine.execute("MATCH (n:P {id: 7}) SET n.score = 100.5")
    engine.execute("CREATE (:P {id: 13, name: 'new', score: 1.5})")
    engine.execute("MATCH (n:P {id: 41}) WITH n LIMIT 1 DELETE n")
    for key, rows in [(7, 1), (13, 1), (41, 1)]:
        found = engine.execute(LOOKUP, {"id": key}).to_pylist()
        assert found == scanned(engine, key) and len(found) == rows, key
    assert engine.execute(LOOKUP, {"id": 7}).to_pylist()[0]["score"] == 100.5
    engine.close()


# Ages with a null; scores with nulls, a NaN and values past any float's exact integers; a start
# node whose only relationship reaches a node without a score, and one nothing leaves.
HOP_CHILD = textwrap.dedent("""
    import json, sys
    import knotwright
    kw = knotwright.KnotWright()
    kw.execute(sys.argv[1])
    out = []
    for query in json.loads(sys.argv[2]):
        try:
            out.append(["rows", kw.execute(query).to_pylist()])
        except knotwright.KnotWrightError as refused:
            out.append(["error", type(refused).__name__, str(refused)])
    print(json.dumps(out, allow_nan=True))
""")


def hop_graph():
    rng = random.Random(7)
    nodes = []
    for i in range(300):
        props = [f"id: {i}"]
        if i % 11:
            props.append(f"age: {i % 7}")
        if i % 5:
            props.append(f"score: {rng.choice([0.5, -2.25, 3.0, 1e16, 7.75])}")
        if i % 5 == 1:
            props.append(f"n: {i}")
        nodes.append(f"(n{i}:P {{{', '.join(props)}}})")
    nodes.append("(nan:P {id: 300, age: 2, score: 0.0 / 0.0})")
    nodes.append("(big:P {id: 301, age: 3, n: 4611686018427300000})")
    edges = [f"(n{rng.randrange(300)})-[:R]->(n{rng.randrange(300)})" for _ in range(1500)]
    edges += ["(n3)-[:R]->(nan)", "(n4)-[:R]->(big)", "(n4)-[:R]->(big)", "(n8)-[:R]->(n8)",
              "(n0)-[:S]->(n1)"]
    return f"CREATE {', '.join(nodes)}, {', '.join(edges)}"


AGGREGATES = ["count(*)", "count(b.score)", "sum(b.score)", "avg(b.score)", "min(b.score)",
              "max(b.score)", "sum(b.n)", "min(b.n)", "max(b.n)", "avg(b.n)"]
HOP = "MATCH (a:P)-[:R]->(b:P)"


def aggregate(name, values):
    """One aggregate over one group's values, as Cypher gives it."""
    kind, column = name.split("(")[0], name[name.index("(") + 1:-1]
    if column == "*":
        return len(values)
    present = [v for v in values if v is not None]
    if kind == "count":
        return len(present)
    if not present:
        return None
    if kind == "sum":
        return math.fsum(present) if any(isinstance(v, float) for v in present) else sum(present)
    if kind == "avg":
        return math.fsum(present) / len(present)
    # NaN orders above every number.
    numbers = [v for v in present if not (isinstance(v, float) and math.isnan(v))]
    if kind == "min":
        return min(numbers) if numbers else math.nan
    return max(numbers) if len(numbers) == len(present) else math.nan


def same(left, right):
    if isinstance(left, float) and isinstance(right, float):
        return (math.isnan(left) and math.isnan(right)) or left == pytest.approx(right, rel=1e-12)
    return left == right


def run_child(cores, queries):
    def hold():
        os.sched_setaffinity(0, cores)

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", HOP_CHILD, hop_graph(), json.dumps(queries)],
                          capture_output=True, text=True, env=env, preexec_fn=hold, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def hop_answers():
    queries = [f"{HOP} RETURN a.age AS g, {agg} AS v ORDER BY g" for agg in AGGREGATES]
    queries.append(f"{HOP} RETURN a.age AS g, count(*) AS c, avg(b.score) AS v")
    queries.append(f"{HOP} RETURN a.age AS g, b.score AS score, b.n AS n")
    queries.append(f"{HOP} RETURN a.age AS g, sum(b.n * 2) AS v")
    everything = set(range(os.cpu_count() or 1)) & os.sched_getaffinity(0)
    return queries, run_child({min(everything)}, queries), run_child(everything, queries)


def test_hop_aggregates_are_the_same_at_one_core_and_at_all(hop_answers):
    _, one, many = hop_answers
    assert json.dumps(one) == json.dumps(many)


def test_hop_aggregates_equal_the_rows_grouped(hop_answers):
    queries, answers, _ = hop_answers
    kind, rows = answers[len(AGGREGATES) + 1]
    assert kind == "rows"
    groups = {}
    for row in rows:
        groups.setdefault(row["g"], []).append(row)
    assert None in groups and len(groups) == 8
    for agg, (kind, found) in zip(AGGREGATES, answers):
        assert kind == "rows", (agg, found)
        column = agg[agg.index("(") + 1:-1].removeprefix("b.")
        expected = {g: aggregate(agg, [r.get(column) for r in members])
                    for g, members in groups.items()}
        assert [r["g"] for r in found] == sorted(expected, key=lambda g: (g is None, g))
        for row in found:
            assert same(row["v"], expected[row["g"]]), (agg, row)
    kind, found = answers[len(AGGREGATES)]
    assert kind == "rows" and {r["g"] for r in found} == set(groups)
    for row in found:
        assert row["c"] == len(groups[row["g"]])


def test_an_overflowing_sum_over_a_hop_is_refused(hop_answers):
    _, answers, _ = hop_answers
    kind, *refusal = answers[-1]
    # In the engine's own words, as any other integer overflow.
    assert kind == "error" and refusal == ["ExecutionError", "integer overflow in sum"], refusal
