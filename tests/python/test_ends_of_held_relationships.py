"""startNode and endNode of a relationship held as a value (a path's relationships, a
variable-length relationship list, a collected list, a CASE of relationships) answer the node
its stored start or end names: the same node value startNode and endNode of a bound
relationship answer, whichever way round the pattern met it."""

import json
import os
import subprocess
import sys

import pytest

import knotwright as kw

# k 1 (A) -> k 2 (B) -> k 3 (A:C); the labels hold different properties.
GRAPH = ("CREATE (:A {k: 1, name: 'a'})-[:R {w: 1}]->(:B {k: 2, extra: true})"
         "-[:R {w: 2}]->(:A:C {k: 3})")

CASES = [
    # (statement, the answer)
    ("MATCH p=(:A {k: 1})-[:R*1..2]->() UNWIND relationships(p) AS r "
     "RETURN length(p) AS n, startNode(r).k AS s, endNode(r).k AS t ORDER BY n, s",
     [{"n": 1, "s": 1, "t": 2}, {"n": 2, "s": 1, "t": 2}, {"n": 2, "s": 2, "t": 3}]),
    ("MATCH p=(:A {k: 1})-[:R*2]->() RETURN [r IN relationships(p) | endNode(r).k] AS t, "
     "[r IN relationships(p) | labels(startNode(r))] AS l",
     [{"t": [2, 3], "l": [["A"], ["B"]]}]),
    ("MATCH (:A {k: 1})-[rs:R*2]->() RETURN [r IN rs | startNode(r).k] AS s, "
     "[r IN rs | properties(endNode(r))] AS p, [r IN rs | keys(startNode(r))] AS ks",
     [{"s": [1, 2], "p": [{"k": 2, "extra": True}, {"k": 3}],
       "ks": [["k", "name"], ["k", "extra"]]}]),
    ("MATCH ()-[e:R]->() WITH collect(e) AS es UNWIND es AS x "
     "RETURN startNode(x).k AS s, endNode(x).name AS t ORDER BY s",
     [{"s": 1, "t": None}, {"s": 2, "t": None}]),
    # Met the other way round, a relationship still starts where it is stored as starting.
    ("MATCH p=(:C)-[:R*2]-() UNWIND relationships(p) AS r "
     "RETURN startNode(r).k AS s, endNode(r).k AS t ORDER BY s",
     [{"s": 1, "t": 2}, {"s": 2, "t": 3}]),
    ("MATCH (:C)-[rs:R*2]-() RETURN [r IN rs | [startNode(r).k, endNode(r).k]] AS e",
     [{"e": [[2, 3], [1, 2]]}]),
    # Compared with bound nodes, and asked of a null
    ("MATCH p=(a:A {k: 1})-[:R*2]->(b) UNWIND relationships(p) AS r "
     "RETURN startNode(r) = a AS sa, endNode(r) = b AS tb ORDER BY sa DESC",
     [{"sa": True, "tb": False}, {"sa": False, "tb": True}]),
    ("MATCH (a:A {k: 1}) OPTIONAL MATCH p=(a)<-[:R*]-() "
     "RETURN [r IN relationships(p) | startNode(r)] AS s, startNode(relationships(p)[0]) AS f",
     [{"s": None, "f": None}]),
    ("UNWIND [null] AS r RETURN startNode(r) AS s", [{"s": None}]),
    # Among values of other kinds, each row's relationship answers.
    ("MATCH (:A {k: 1})-[e]->() UNWIND [e, null] AS x RETURN endNode(x).k AS t",
     [{"t": 2}, {"t": None}]),
    ("MATCH (:A {k: 1})-[e]->() WITH [e, 1] AS xs RETURN startNode(xs[0]).k AS s", [{"s": 1}]),
    # A CASE or coalesce of bound relationships gives the relationship, whose ends it reads.
    ("MATCH (a:A {k: 1})-[e]->(b)-[f]->(c) "
     "RETURN startNode(CASE WHEN a.k = 1 THEN f ELSE e END).k AS s, endNode(coalesce(e, f)).k AS t",
     [{"s": 2, "t": 2}]),
    # An end the statement deleted is still there to be tested, and the other end answers (its
    # properties are refused as on the bound form: see test_deleted_entity_reads.py).
    ("MATCH (:A {k: 1})-[r:R]->(y) WITH [r] AS rs, y DETACH DELETE y "
     "RETURN endNode(rs[0]) IS NULL AS t, startNode(rs[0]).k AS s",
     [{"t": False, "s": 1}]),
]

# The value form against the bound form of the same question: equal rows.
SAME_AS_BOUND = [
    ("MATCH p=()-[e:R]->() UNWIND relationships(p) AS r "
     "RETURN startNode(r) AS s, endNode(r) AS t ORDER BY s.k",
     "MATCH ()-[e:R]->() RETURN startNode(e) AS s, endNode(e) AS t ORDER BY s.k"),
    ("MATCH p=()-[e:R]-() UNWIND relationships(p) AS r "
     "RETURN startNode(r) AS s, labels(endNode(r)) AS l, endNode(r) = endNode(e) AS same "
     "ORDER BY s.k",
     "MATCH ()-[e:R]-() RETURN startNode(e) AS s, labels(endNode(e)) AS l, true AS same "
     "ORDER BY s.k"),
]


# A write statement's own writes, as a row after them sees them: the held form against its twin
# that reads the same ends through the bound relationship, each on a graph of its own.
AFTER_OWN_WRITES = [
    ("CREATE (x:N {a: 99})-[r:R]->(:D {b: 7}) WITH [r] AS rs "
     "RETURN startNode(rs[0]).a AS s, endNode(rs[0]).b AS t, labels(startNode(rs[0])) AS l",
     "CREATE (x:N {a: 99})-[r:R]->(:D {b: 7}) "
     "RETURN startNode(r).a AS s, endNode(r).b AS t, labels(startNode(r)) AS l"),
    ("MATCH (x:A {k: 1})-[r:R]->() SET x.k = 5 WITH collect(r) AS rs UNWIND rs AS e "
     "RETURN startNode(e).k AS s",
     "MATCH (x:A {k: 1})-[r:R]->() SET x.k = 5 RETURN startNode(r).k AS s"),
    ("MATCH (x:A {k: 1})-[r:R]->() REMOVE x.name SET x:Z WITH [r] AS rs "
     "RETURN startNode(rs[0]).name AS n, labels(startNode(rs[0])) AS l",
     "MATCH (x:A {k: 1})-[r:R]->() REMOVE x.name SET x:Z "
     "RETURN startNode(r).name AS n, labels(startNode(r)) AS l"),
    ("MERGE (x:M {k: 4}) CREATE (x)-[r:R]->(:D) WITH [r] AS rs RETURN startNode(rs[0]).k AS s",
     "MERGE (x:M {k: 4}) CREATE (x)-[r:R]->(:D) RETURN startNode(r).k AS s"),
    ("MATCH ()-[r:R {w: 1}]->(y) SET y.extra = false WITH {e: r} AS m "
     "RETURN endNode(m.e).extra AS x",
     "MATCH ()-[r:R {w: 1}]->(y) SET y.extra = false RETURN endNode(r).extra AS x"),
    ("MATCH (a)-[e:R {w: 1}]->(b)-[f:R]->(c) SET c.k = 30 "
     "WITH CASE WHEN a.k = 1 THEN f ELSE e END AS g RETURN endNode(g).k AS t",
     "MATCH (a)-[e:R {w: 1}]->(b)-[f:R]->(c) SET c.k = 30 RETURN endNode(f).k AS t"),
    ("MATCH p=(:A {k: 1})-[:R*2]->(c) SET c.k = 30 WITH [p] AS ps "
     "RETURN [n IN nodes(ps[0]) | n.k] AS ks",
     "MATCH p=(:A {k: 1})-[:R*2]->(c) SET c.k = 30 RETURN [n IN nodes(p) | n.k] AS ks"),
    # Read between two write clauses, and passed on to the second.
    ("CREATE (x:N {a: 99})-[r:R]->(:D) WITH [r] AS rs WITH startNode(rs[0]).a AS v "
     "CREATE (:E {v: v}) RETURN v",
     "CREATE (x:N {a: 99})-[r:R]->(:D) WITH startNode(r).a AS v CREATE (:E {v: v}) RETURN v"),
    ("CREATE (x:N {a: 99})-[r:R]->(:D) WITH [r] AS rs CREATE (e:E {v: startNode(rs[0]).a}) "
     "RETURN e.v AS v",
     "CREATE (x:N {a: 99})-[r:R]->(:D) WITH r CREATE (e:E {v: startNode(r).a}) RETURN e.v AS v"),
    # A SET and a MERGE after a write store what they read of the held ends.
    ("MATCH (x:A {k: 1})-[r:R]->() SET x.k = 5 WITH x, [r] AS rs "
     "SET x.j = startNode(rs[0]).k RETURN x.j AS j",
     "MATCH (x:A {k: 1})-[r:R]->() SET x.k = 5 WITH x, r SET x.j = startNode(r).k RETURN x.j AS j"),
    ("MATCH (x:A {k: 1})-[r:R]->(y) SET y.k = 20 WITH [r] AS rs "
     "MERGE (e:E {v: endNode(rs[0]).k}) RETURN e.v AS v",
     "MATCH (x:A {k: 1})-[r:R]->(y) SET y.k = 20 WITH r MERGE (e:E {v: endNode(r).k}) "
     "RETURN e.v AS v"),
    # A SET after a SET stores, and counts, what it read of the held ends: values of several
    # kinds, a null that removes, rows without an end, an end that is also a start.
    ("MATCH (s)-[r:R]->(e) WITH s, e, collect(r) AS rs UNWIND rs AS r "
     "SET e.k = e.k * 10 SET s.j = endNode(r).k + 1, s.name = null, s.l = [endNode(r).k, 'x']",
     "MATCH (s)-[r:R]->(e) SET e.k = e.k * 10 SET s.j = e.k + 1, s.name = null, s.l = [e.k, 'x']"),
    ("MATCH ()-[r:R]->() WITH collect(r) AS rs UNWIND rs AS r WITH r, endNode(r) AS e "
     "SET e.k = e.k * 10 SET e.t = endNode(r).k + startNode(r).k, r.w = startNode(r).k "
     "RETURN e.t AS t, r.w AS w ORDER BY t",
     "MATCH (s)-[r:R]->(e) SET e.k = e.k * 10 SET e.t = e.k + s.k, r.w = s.k "
     "RETURN e.t AS t, r.w AS w ORDER BY t"),
    ("MATCH (a:A) OPTIONAL MATCH (a)-[r:R]->(c) SET a.z = 1 WITH a, [r] AS rs "
     "SET a.w = endNode(rs[0]).k, a.v = endNode(rs[0]).extra RETURN a.k AS k, a.w AS w ORDER BY k",
     "MATCH (a:A) OPTIONAL MATCH (a)-[r:R]->(c) SET a.z = 1 "
     "SET a.w = c.k, a.v = c.extra RETURN a.k AS k, a.w AS w ORDER BY k"),
    # The MERGE finds the node an earlier clause made, reading through a view of its own while
    # the clause reads the held end through another; the rows after it still read the ends.
    ("MATCH (x:A {k: 1})-[r:R]->(y) SET x.k = 5 CREATE (y)-[:M]->(:E {v: 5}) WITH y, [r] AS rs "
     "MERGE (y)-[:M]->(e:E {v: startNode(rs[0]).k}) ON MATCH SET e.seen = true "
     "RETURN e.v AS v, e.seen AS seen, startNode(rs[0]).name AS n",
     "MATCH (x:A {k: 1})-[r:R]->(y) SET x.k = 5 CREATE (y)-[:M]->(:E {v: 5}) WITH y, r "
     "MERGE (y)-[:M]->(e:E {v: startNode(r).k}) ON MATCH SET e.seen = true "
     "RETURN e.v AS v, e.seen AS seen, startNode(r).name AS n"),
]


def graph(in_project, at):
    at.mkdir(exist_ok=True)
    engine = kw.KnotWright(str(at)) if in_project else kw.KnotWright()
    engine.execute(GRAPH)
    return engine


@pytest.fixture(params=[False, True], ids=["memory", "project"])
def db(request, tmp_path):
    return graph(request.param, tmp_path)


@pytest.mark.parametrize("statement, expected", CASES)
def test_ends_of_a_held_relationship(db, statement, expected):
    assert db.execute(statement).to_pylist() == expected


@pytest.mark.parametrize("held, bound", SAME_AS_BOUND)
def test_a_held_relationship_ends_where_a_bound_one_does(db, held, bound):
    assert db.execute(held).to_pylist() == db.execute(bound).to_pylist()


@pytest.mark.parametrize("in_project", [False, True], ids=["memory", "project"])
@pytest.mark.parametrize("held, twin", AFTER_OWN_WRITES)
def test_held_ends_see_the_statements_own_writes(in_project, tmp_path, held, twin):
    held_db, twin_db = graph(in_project, tmp_path / "held"), graph(in_project, tmp_path / "twin")
    assert held_db.execute(held).to_pylist() == twin_db.execute(twin).to_pylist()
    # and the writes are kept alike
    def stored(engine):
        return sorted(map(repr, engine.execute(
            "MATCH (n) RETURN labels(n) AS l, properties(n) AS p").to_pylist()))
    assert stored(held_db) == stored(twin_db)


@pytest.mark.parametrize("statement, message", [
    ("MATCH p=()-[:R]->() UNWIND nodes(p) AS n RETURN startNode(n) AS s",
     "startNode() cannot be called with (Node)"),
    ("WITH {src_uuid: 1, dst_uuid: 2} AS m RETURN endNode(m) AS s",
     "endNode() cannot be called with (Map)"),
    ("RETURN startNode(1) AS s", "startNode() cannot be called with (Integer)"),
])
def test_ends_of_what_is_no_relationship_are_refused(db, statement, message):
    with pytest.raises(kw.PlanError) as refused:
        db.execute(statement)
    assert str(refused.value) == "invalid argument type: " + message


def test_a_row_that_holds_no_relationship_is_refused(db):
    with pytest.raises(kw.ExecutionError) as refused:
        db.execute("MATCH (a:A {k: 1})-[e]->() UNWIND [e, a] AS x RETURN endNode(x) AS t")
    assert str(refused.value) == "invalid argument type: endNode() cannot be called with (Node)"


# Over enough relationships for several batches, read side by side, and nodes of two labels
# whose properties lie in two tables: each row's ends are its own nodes.
# Streamed, the batches of one run share what they read.
@pytest.mark.parametrize("road", ["execute", "execute_stream"])
def test_held_relationships_of_many_batches_end_where_bound_ones_do(tmp_path, road):
    engine = kw.KnotWright(str(tmp_path))
    engine.execute("UNWIND range(1, 5000) AS i "
                   "CREATE (:A {k: i, name: 'a' + toString(i)})-[:R]->(:B {k: -i, b: i % 7})")
    answer = getattr(engine, road)(
        "MATCH ()-[e]->() WITH [e] AS es RETURN startNode(es[0]).name AS s, "
        "endNode(es[0]).b AS b, labels(endNode(es[0])) AS l")
    held = answer.to_pylist() if road == "execute" else answer.read_all().to_pylist()
    held.sort(key=lambda row: row["s"])
    bound = engine.execute(
        "MATCH (x)-[e]->(y) RETURN x.name AS s, y.b AS b, labels(y) AS l ORDER BY s").to_pylist()
    assert len(held) == 5000
    assert held == bound


# A process killed while a statement read through a view leaves the view inside its graph
# workspace, so that the next engine to reclaim that workspace reclaims the view with it.
KILLED_MID_STATEMENT = r"""
import json, os, signal, sys
import knotwright as kw
base, root, graph, statement = sys.argv[1:]
engine = kw.KnotWright(root)
engine.execute(graph)
rows = engine.execute(statement).to_pylist()
(workspace,) = [n for n in os.listdir(base)
                if n.startswith("knotwright-graph-workspace-") and "." not in n]
workspace = os.path.join(base, workspace)
left = {"rows": rows, "workspace": workspace, "names": sorted(os.listdir(base)),
        "inside": sorted(os.listdir(workspace))}
# What a kill between a view's links and its removal leaves.
view = os.path.join(workspace, ".kw-pending-views", f"{os.getpid()}.0", "topology")
os.makedirs(view)
os.link(os.path.join(workspace, "topology", "nodes.parquet"), os.path.join(view, "nodes.parquet"))
print(json.dumps(left), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_killed_process_leaves_its_views_where_its_workspace_is_reclaimed(tmp_path):
    base, root = tmp_path / "tmp", tmp_path / "project"
    base.mkdir()
    root.mkdir()
    env = dict(os.environ, TMPDIR=str(base))
    statement, _ = AFTER_OWN_WRITES[-1]
    child = subprocess.run([sys.executable, "-c", KILLED_MID_STATEMENT, str(base), str(root),
                            GRAPH, statement], env=env, capture_output=True, text=True)
    assert child.returncode == -9, child.stderr
    left = json.loads(child.stdout)
    assert left["rows"] == [{"v": 5, "seen": True, "n": "a"}]
    # The statement's views went with it, from beside the workspace and from inside it.
    assert not [n for n in left["names"] if ".pending" in n]
    assert ".kw-pending-views" not in left["inside"]
    assert os.path.isdir(os.path.join(left["workspace"], ".kw-pending-views"))
    # The next engine reclaims the dead process's workspace, and so its view.
    reopen = subprocess.run([sys.executable, "-c",
                             "import sys, knotwright as kw; kw.KnotWright(sys.argv[1]).close()",
                             str(root)], env=env, capture_output=True, text=True)
    assert reopen.returncode == 0, reopen.stderr
    assert not os.path.exists(left["workspace"])
    assert not [n for n in os.listdir(base) if ".pending" in n]
