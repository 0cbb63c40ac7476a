"""Aggregates grouped by the start node of one expansion are computed in one pass over the
adjacency; each answer must be, bit for bit and in the same group order, the one the same
aggregation gives over the expansion's rows (forced here by a filter on the destination that
keeps every row), with and without a built adjacency index, in a process held to one core and
in one using all of them."""

import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

from expansion_patterns import ONE_HOP_PATTERNS

CHILD = textwrap.dedent("""
    import json, shutil, sys, tempfile
    import knotwright
    graph, where, queries = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    folder = tempfile.mkdtemp() if where == "indexed" else None
    kw = knotwright.KnotWright(folder)
    kw.execute(graph)
    if where == "indexed":
        kw.index_adjacency()
    out = []
    for query in queries:
        one_pass = "ExpandAggregateExec" in str(kw.explain(query))
        try:
            out.append([one_pass, "rows", kw.execute(query).to_pylist()])
        except knotwright.KnotWrightError as refused:
            out.append([one_pass, "error", type(refused).__name__, str(refused)])
    kw.close()
    if folder is not None:
        shutil.rmtree(folder)
    print(json.dumps(out, allow_nan=True))
""")


def hop_graph():
    """Keys with nulls and two key columns; values with nulls, a NaN, -0.0 and magnitudes whose
    sum depends on the order of the additions; a start node nothing leaves, one whose only
    relationship reaches a node without values, self-loops, parallel relationships, nodes
    without the label, a second relationship type, and an integer whose sum overflows in the
    one group that reaches it."""
    rng = random.Random(79)
    nodes = []
    for i in range(400):
        props = [f"id: {i}", f"name: 'n{i % 13}'"]
        if i % 11:
            props.append(f"age: {i % 9}")
        if i % 3:
            props.append(f"k: '{'xyz'[i % 3]}'")
        if i % 5:
            props.append(f"score: {rng.choice(['0.5', '-2.25', '3.0', '1e16', '7.75', '-0.0'])}")
        if i % 4 == 1:
            props.append(f"n: {rng.randrange(-50, 50)}")
        labels = ":P" if i % 17 else ""
        nodes.append(f"(n{i}{labels} {{{', '.join(props)}}})")
    nodes.append("(nan:P {id: 400, age: 2, score: 0.0 / 0.0})")
    nodes.append("(big:P {id: 401, age: 20, m: 4611686018427387904})")
    nodes.append("(lonely:P {id: 402, age: 21})")
    edges = [f"(n{rng.randrange(400)})-[:R]->(n{rng.randrange(400)})" for _ in range(2500)]
    edges += [f"(n{i})-[:R]->(n{i})" for i in range(0, 400, 37)]
    edges += ["(n3)-[:R]->(nan)", "(n5)-[:R]->(n5)", "(n5)-[:R]->(n5)", "(n6)-[:R]->(n7)",
              "(n6)-[:R]->(n7)", "(n0)-[:S]->(n1)", "(n1)-[:S]->(n1)"]
    edges += ["(big)-[:R]->(big)", "(big)-[:R]->(big)", "(lonely)-[:R]->(n40)"]
    return f"CREATE {', '.join(nodes)}, {', '.join(edges)}"


AGGREGATES = ("count(*) AS c, count(y.score) AS cs, sum(y.score) AS s, avg(y.score) AS v, "
              "min(y.score) AS lo, max(y.score) AS hi, sum(y.n) AS sn, avg(y.n) AS vn, "
              "min(y.name) AS first, max(x.score) AS own, sum(x.n) AS own_n")
KEYS = ["x.age AS g", "x.k AS k, x.age AS g"]


def queries():
    out = []
    for pattern in ONE_HOP_PATTERNS:
        for keys in KEYS:
            query = f"MATCH {pattern} RETURN {keys}, {AGGREGATES}"
            out.append(query)
            out.append(f"MATCH {pattern} WHERE y.id >= 0 RETURN {keys}, {AGGREGATES}")
    # Nothing of the destination read, or only the destination itself.
    for pattern in ONE_HOP_PATTERNS:
        for aggregates in ("count(*) AS c, sum(x.n) AS sn, max(x.score) AS m",
                           "count(y) AS c, avg(x.score) AS v"):
            out.append(f"MATCH {pattern} RETURN x.age AS g, {aggregates}")
            out.append(f"MATCH {pattern} WHERE y.id >= 0 RETURN x.age AS g, {aggregates}")
    # A filter on the start node only; keys of floats (-0.0, 0.5 ...) and texts.
    for where, keys in [("WHERE x.id % 3 <> 1", "x.age AS g"), ("", "x.score AS g, x.name AS h")]:
        both = f"{where} AND y.id >= 0" if where else "WHERE y.id >= 0"
        out.append(f"MATCH (x:P)-[:R]->(y) {where} RETURN {keys}, {AGGREGATES}")
        out.append(f"MATCH (x:P)-[:R]->(y) {both} RETURN {keys}, {AGGREGATES}")
    # The integer sum overflows in the group of `big` only, which reaches itself twice.
    for where in ("", "WHERE y.id >= 0"):
        out.append(f"MATCH (x:P)-[:R]->(y:P) {where} RETURN x.age AS g, sum(y.m) AS sm")
    return out


def run_child(graph, where, cores, texts):
    def hold():
        os.sched_setaffinity(0, cores)

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, graph, where, json.dumps(texts)],
                          capture_output=True, text=True, env=env, preexec_fn=hold, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture(scope="module", params=["memory", "indexed"])
def answers(request):
    texts = queries()
    graph = hop_graph()
    everything = set(range(os.cpu_count() or 1)) & os.sched_getaffinity(0)
    return (texts, run_child(graph, request.param, {min(everything)}, texts),
            run_child(graph, request.param, everything, texts))


def test_one_pass_answers_equal_the_rows_aggregated(answers):
    texts, one, _ = answers
    for k in range(0, len(texts), 2):
        fast, rows = one[k], one[k + 1]
        assert fast[0], texts[k]  # the one-pass form answered
        assert not rows[0], texts[k + 1]  # the rows were aggregated
        # Floats compared through their shortest round-trip text: equal bits, NaN aside.
        assert json.dumps(fast[1:]) == json.dumps(rows[1:]), texts[k]


def test_answers_are_the_same_at_one_core_and_at_all(answers):
    _, one, many = answers
    assert json.dumps(one) == json.dumps(many)


def test_the_overflowing_sum_is_refused_in_both_forms(answers):
    _, one, _ = answers
    for answer in one[-2:]:
        assert answer[1:] == ["error", "ExecutionError", "integer overflow in sum"], answer


def test_groups_hold_what_the_fixture_promises(answers):
    """The fixture's cases are really met: a null key, groups only reached through a self-loop,
    a group whose values are all null, a NaN."""
    texts, one, _ = answers
    rows = one[0][2]
    assert texts[0].startswith("MATCH (x)-[:R]->(y) RETURN x.age AS g,")
    by_key = {r["g"]: r for r in rows}
    assert None in by_key
    assert by_key[21]["c"] == 1 and by_key[21]["cs"] == 0 and by_key[21]["v"] is None
    assert any(r["v"] != r["v"] for r in rows if r["v"] is not None)


OTHER = [
    # Keys of the destination, a computed key, a DISTINCT aggregate, a computed argument, no
    # keys, an optional match and a variable-length step keep aggregating rows.
    "MATCH (x)-[:R]->(y) RETURN y.age AS g, avg(y.score) AS v",
    "MATCH (x)-[:R]->(y) RETURN x.age + 1 AS g, avg(y.score) AS v",
    "MATCH (x)-[:R]->(y) RETURN x.age AS g, count(DISTINCT y.score) AS v",
    "MATCH (x)-[:R]->(y) RETURN x.age AS g, sum(y.score * 2) AS v",
    "MATCH (x)-[:R]->(y) RETURN avg(y.score) AS v",
    "MATCH (x:P) OPTIONAL MATCH (x)-[:R]->(y) RETURN x.age AS g, avg(y.score) AS v",
    "MATCH (x)-[:R*1..2]->(y) RETURN x.age AS g, avg(y.score) AS v",
    "MATCH (x)-[r:R]->(y) RETURN x.age AS g, count(r) AS c, collect(y.id) AS v",
]


def test_other_shapes_aggregate_rows():
    import knotwright

    kw = knotwright.KnotWright()
    kw.execute(hop_graph())
    for query in OTHER:
        assert "ExpandAggregateExec" not in str(kw.explain(query)), query
        kw.execute(query)


def test_one_pass_on_a_larger_graph_with_skewed_degrees():
    """Hubs and many sources, so that the sources' degrees and the groups are split over tasks;
    keys with many groups (one per node) and few; values whose sum depends on their order."""
    import pyarrow as pa
    import knotwright

    from test_bulk import uuid7

    rng = random.Random(5)
    n = 6000
    kw = knotwright.KnotWright()
    receipt = kw.add_nodes("Person", pa.table({
        "id": list(range(n)),
        "grp": [None if i % 13 == 0 else (i * 7) % 23 for i in range(n)],
        "score": [None if i % 29 == 0 else rng.choice([1e16, 0.1, -3.5, 2.0 ** -30])
                  for i in range(n)],
    }), operation_uuid=uuid7())
    uuids = receipt.column("entity_uuid")
    src = [min(int(rng.paretovariate(1.2)) - 1, n - 1) for _ in range(60000)]
    dst = [rng.randrange(n) for _ in range(60000)]
    kw.add_edges("KNOWS", pa.table({"src_id": uuids.take(pa.array(src)),
                                    "dst_id": uuids.take(pa.array(dst))}),
                 operation_uuid=uuid7())
    kw.index_adjacency()
    for pattern in ("(a:Person)-[:KNOWS]->(b:Person)", "(a)<-[:KNOWS]-(b)", "(a)-[]-(b)"):
        for key in ("a.grp AS g", "a.id AS g"):
            aggregates = "count(*) AS c, sum(b.score) AS s, avg(b.score) AS v, max(a.score) AS m"
            query = f"MATCH {pattern} RETURN {key}, {aggregates}"
            rows = f"MATCH {pattern} WHERE b.id >= 0 RETURN {key}, {aggregates}"
            assert "ExpandAggregateExec" in str(kw.explain(query))
            assert "ExpandAggregateExec" not in str(kw.explain(rows))
            assert json.dumps(kw.execute(query).to_pylist()) == \
                json.dumps(kw.execute(rows).to_pylist()), query
