"""Relationships created between nodes matched by the caller's keys, many rows in one statement:
whatever road the engine takes for so many rows, the relationships, their stored values, the
rows the statement answers and its counters are those of the same rows written a thousand at a
time, in memory and on a project read back after reopening, into an empty graph and over stored
relationships."""

import datetime

import pytest

from knotwright import _knotwright_rs as native

N = 5000
MATCHED = "UNWIND $rows AS r MATCH (a:L {id: r.src}), (b:L {id: r.dst}) "
PLAIN = MATCHED + "CREATE (a)-[:R {w: r.w}]->(b)"
DAY = datetime.date(2020, 1, 1)

# (rows, statement)
CASES = [
    pytest.param([{"src": i, "dst": (i * 7 + 1) % N, "w": i * 0.5} for i in range(N)], PLAIN,
                 id="float"),
    pytest.param([{"src": i, "dst": i, "w": i} for i in range(N)], PLAIN, id="int-self-edges"),
    pytest.param([{"src": i, "dst": i % 10, "w": str(i)} for i in range(N)], PLAIN, id="text"),
    pytest.param([{"src": i, "dst": (i + 1) % N, "w": [i, i + 1]} for i in range(N)], PLAIN,
                 id="list"),
    pytest.param([{"src": i, "dst": (i + 1) % N,
                   "w": (DAY + datetime.timedelta(days=i)).isoformat()} for i in range(N)],
                 MATCHED + "CREATE (a)-[:R {w: date(r.w)}]->(b)", id="date"),
    pytest.param([{"src": i if i % 5 else N + i, "dst": i, "w": 1.0} for i in range(N + 1000)],
                 PLAIN, id="missing-keys"),
    pytest.param([{"src": i, "dst": i, "w": None if i % 2 else 1.5} for i in range(N)], PLAIN,
                 id="null-on-some-rows"),
    pytest.param([{"src": i, "dst": i, "w": i, "v": None if i == 0 else "x"} for i in range(N)],
                 MATCHED + "CREATE (a)-[:R {w: r.w, v: r.v}]->(b)", id="name-missing-first"),
    pytest.param([{"src": i, "dst": (i + 3) % N, "w": i} for i in range(N)],
                 MATCHED + "CREATE (b)<-[:R {w: r.w, k: 'lit'}]-(a)", id="reversed-literal"),
    pytest.param([{"src": i, "dst": i, "w": {"a": i}} for i in range(N)], PLAIN,
                 id="map-refused"),
    pytest.param([{"src": i, "dst": (i + 3) % N, "w": i} for i in range(N)],
                 MATCHED + "CREATE (a)-[e:R {w: r.w}]->(b) "
                 "RETURN a.id AS s, b.id AS d, e.w AS w, type(e) AS t", id="returned"),
]


# Relationships written over stored ones: (rows written before, their statement, rows, statement).
# Each side writes the earlier rows its own way first, so the later rows meet stored tables.
FLOATS = [{"src": i, "dst": (i * 7 + 1) % N, "w": i * 0.5} for i in range(N)]
OVER_STORED = [
    pytest.param(FLOATS, PLAIN, [{"src": i, "dst": (i + 2) % N, "w": -i * 0.5} for i in range(N)],
                 PLAIN, id="same-type-again"),
    pytest.param(FLOATS[:100], PLAIN, FLOATS, PLAIN, id="over-a-few-rows"),
    pytest.param(FLOATS, PLAIN, [{"src": i, "dst": i, "w": i} for i in range(N)], PLAIN,
                 id="int-over-float"),
    pytest.param(FLOATS, PLAIN, [{"src": i, "dst": (i + 1) % N, "w": i, "v": str(i)}
                                 for i in range(N)],
                 MATCHED + "CREATE (a)-[:R {v: r.v, w: r.w}]->(b)", id="new-property"),
    pytest.param(FLOATS, PLAIN, [{"src": i, "dst": i, "w": None if i % 2 else 1.5}
                                 for i in range(N)], PLAIN, id="nulls-over-values"),
    pytest.param(FLOATS, MATCHED + "CREATE (a)-[:S {w: r.w}]->(b)", FLOATS, PLAIN,
                 id="after-another-type"),
    pytest.param([{"src": i, "dst": (i + 1) % N, "w": [i]} for i in range(N)], PLAIN,
                 [{"src": i, "dst": i, "w": [i, -i]} for i in range(N)], PLAIN, id="lists"),
    pytest.param([{"src": i, "dst": (i + 1) % N,
                   "w": (DAY + datetime.timedelta(days=i)).isoformat()} for i in range(N)],
                 MATCHED + "CREATE (a)-[:R {w: date(r.w)}]->(b)",
                 [{"src": i, "dst": i, "w": (DAY - datetime.timedelta(days=i)).isoformat()}
                  for i in range(N)],
                 MATCHED + "CREATE (b)<-[:R {w: date(r.w)}]-(a)", id="dates-reversed"),
    pytest.param(FLOATS, PLAIN, [{"src": i if i % 5 else N + i, "dst": i, "w": 1.0}
                                 for i in range(N + 1000)], PLAIN, id="missing-keys"),
    pytest.param(FLOATS, PLAIN, [{"src": i, "dst": (i + 3) % N, "w": i} for i in range(N)],
                 MATCHED + "CREATE (a)-[e:R {w: r.w}]->(b) "
                 "RETURN a.id AS s, b.id AS d, e.w AS w, type(e) AS t", id="returned"),
]


def written(kind, tmp_path, rows, statement, chunk, before=()):
    folder = tmp_path / f"{kind}-{chunk}"
    folder.mkdir()
    engine = native.KnotWright() if kind == "memory" else native.KnotWright(str(folder))
    engine.execute(f"UNWIND range(0, {N - 1}) AS i CREATE (:L {{id: i}})")
    # A key held by two nodes: a row meeting it makes one relationship per node.
    engine.execute("CREATE (:L {id: 3})")
    for earlier_rows, earlier in before:
        for start in range(0, len(earlier_rows), chunk):
            engine.execute(earlier, {"rows": earlier_rows[start:start + chunk]})
    if kind == "indexed-project":
        # The later relationships reach the index as its additions.
        engine.index_adjacency()
    answered = []
    for start in range(0, len(rows), chunk):
        try:
            answered += engine.execute(statement, {"rows": rows[start:start + chunk]}).to_pylist()
        except native.KnotWrightError as refused:
            answered.append({"refused": f"{type(refused).__name__}: {refused}"})
    if kind != "memory":
        del engine
        engine = native.KnotWright(str(folder))
    stored = engine.execute("MATCH (a:L)-[r]->(b:L) "
                            "RETURN a.id AS s, b.id AS d, type(r) AS t, properties(r) AS p")
    return answered, stored.to_pylist()


def in_order(rows):
    return sorted(rows, key=repr)


def same_writes(kind, tmp_path, rows, statement, before=()):
    whole_answer, whole = written(kind, tmp_path, rows, statement, len(rows), before)
    parts_answer, parts = written(kind, tmp_path, rows, statement, 1000, before)
    assert in_order(whole) == in_order(parts)
    if "RETURN" in statement:
        assert in_order(whole_answer) == in_order(parts_answer)
    elif "refused" in whole_answer[0]:
        assert whole_answer == parts_answer[:1]
    else:
        (summary,) = whole_answer
        for counter in ("edges_created", "properties_set"):
            assert summary[counter] == sum(part[counter] for part in parts_answer)


@pytest.mark.parametrize("kind", ["memory", "project"])
@pytest.mark.parametrize(("rows", "statement"), CASES)
def test_one_statement_writes_what_smaller_ones_write(kind, tmp_path, rows, statement):
    same_writes(kind, tmp_path, rows, statement)


@pytest.mark.parametrize("kind", ["memory", "project", "indexed-project"])
@pytest.mark.parametrize(("earlier_rows", "earlier", "rows", "statement"), OVER_STORED)
def test_over_stored_relationships_too(kind, tmp_path, earlier_rows, earlier, rows, statement):
    same_writes(kind, tmp_path, rows, statement, [(earlier_rows, earlier)])


# Closing CREATE clauses that read a matched node as well as connect it: what the node holds
# reaches the relationship, a later clause and the rows answered.
ONE_TWO = "MATCH (a:L {id: 1}), (b:L {id: 2}) "
READ_NODES = [
    pytest.param(ONE_TWO + "CREATE (a)-[:R {w: a.name}]->(b)",
                 "MATCH ()-[r:R]->() RETURN r.w AS v", [{"v": "n1"}], id="property-of-an-end"),
    pytest.param(ONE_TWO + "CREATE (a)-[:R {w: labels(b)[0], d: b.id + 1}]->(b)",
                 "MATCH ()-[r:R]->() RETURN r.w AS v, r.d AS d", [{"v": "L", "d": 3}],
                 id="labels-of-an-end"),
    pytest.param(ONE_TWO + "CREATE (a)-[:R]->(b) CREATE (:M {v: b.name})",
                 "MATCH (m:M) RETURN m.v AS v", [{"v": "n2"}], id="read-by-a-later-clause"),
    pytest.param(ONE_TWO + "CREATE (a)-[:R]->(b), (b)-[:S {w: a.name}]->(a)",
                 "MATCH (x)-[s:S]->(y) RETURN x.id AS x, y.id AS y, s.w AS v",
                 [{"x": 2, "y": 1, "v": "n1"}], id="read-by-another-pattern"),
    pytest.param("MATCH (a:L {id: 1}) CREATE (a)-[:R]->(a)",
                 "MATCH (x)-[:R]->(y) RETURN x.name AS x, y.name AS y", [{"x": "n1", "y": "n1"}],
                 id="a-loop"),
]


@pytest.mark.parametrize(("statement", "query", "expected"), READ_NODES)
def test_created_relationships_read_their_matched_nodes(tmp_path, statement, query, expected):
    engine = native.KnotWright(str(tmp_path))
    engine.execute("UNWIND range(0, 9) AS i CREATE (:L {id: i, name: 'n' + toString(i)})")
    (summary,) = engine.execute(statement).to_pylist()
    assert summary["edges_created"] >= 1
    del engine
    assert native.KnotWright(str(tmp_path)).execute(query).to_pylist() == expected
