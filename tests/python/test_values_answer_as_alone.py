"""A node, relationship, path or map read from a list, a map, a coalesce or a held list answers
as the same value does alone: its rows, or the refusal the value alone gets, never a text that
names the engine's own columns or layouts."""

import re

import pytest

import knotwright as kw

GRAPH = ("CREATE (:P {name: 'a'})-[:K {w: 1}]->(:P {name: 'b'})-[:K {w: 2}]->"
         "(:P {name: 'c'})")
FIRST = "MATCH p = (a:P {name: 'a'})-[r:K]->(b) "
CHAIN = "MATCH ()-[r1:K]->()-[r2:K]->() "

# Texts that would give the engine's layout away in an answer meant for the user.
INTERNAL = re.compile(r"uuid|Schema error|No field|var_\d|__kw|__het|FixedSize|get_field|"
                      r"Internal|incompatible types Map and Map")


class Refused:
    """The engine's refusal: its exception class, stable code and words."""

    def __init__(self, error, code, message):
        self.error, self.code, self.message = error, code, message


PLAN = ("PlanError", "KW_PLAN")
EXECUTION = ("ExecutionError", "KW_EXECUTION")
PATH_PROPERTY = "property access is not valid on a path value"
TEXT_INDEX = "invalid argument type: list subscript index must be an integer or null"
NOT_A_PATH = "invalid argument type: nodes() expects one path argument"
NOT_A_NODE = "variable `m` is bound as a value but used here as a node"
MIXED_KEY = "unsupported expression: property `k` has incompatible graph-value types {}"
# Parameters are values the caller passes: never a node, whatever keys they hold.
PARAMS = {"ps": ["a"], "pm": {"node_uuid": "zz", "name": "q", "m": {"name": "a"}}}

# (statement, expected): the rows, a refusal, or the statement giving the same value alone,
# whose rows or refusal words the first must repeat.
CASES = [
    # A relationship list a WITH holds is walked as that list, whatever its bounds.
    (CHAIN + "WITH [r1, r2] AS x MATCH (s)-[x*1..1]->(t) RETURN s.name AS s", []),
    (CHAIN + "WITH [r1, r2] AS x MATCH (s)-[x*2..2]->(t) RETURN s.name AS s, t.name AS t",
     [{"s": "a", "t": "c"}]),
    (CHAIN + "WITH [r1] AS x MATCH (s)-[x*1..1]->(t) RETURN s.name AS s, t.name AS t",
     CHAIN + "MATCH (s)-[r1]->(t) RETURN s.name AS s, t.name AS t"),
    (CHAIN + "WITH [r2] AS x MATCH (s)-[x*1]-(t) RETURN s.name AS s, t.name AS t ORDER BY s",
     [{"s": "b", "t": "c"}, {"s": "c", "t": "b"}]),
    # ... and read back after the walk as that list, not as one relationship.
    (CHAIN + "WITH [r1] AS x MATCH (s)-[x*1..1]->(t) RETURN x AS v", CHAIN + "RETURN [r1] AS v"),
    (CHAIN + "WITH [r1] AS x MATCH (s)-[x*1..1]->(t) RETURN size(x) AS v, x[0].w AS w",
     [{"v": 1, "w": 1}]),
    (CHAIN + "WITH [r1] AS x MATCH p = (s)-[x*1..1]->(t) RETURN length(p) AS v", [{"v": 1}]),
    (CHAIN + "WITH [r2] AS x MATCH p = (s)-[x*1..1]->(t) RETURN p AS v",
     CHAIN + "MATCH p = (s)-[r2]->(t) RETURN p AS v"),
    # A path beside a null, or alone in a list, still has no properties.
    (FIRST + "UNWIND [p, null] AS x RETURN x.a AS v", Refused(*PLAN, PATH_PROPERTY)),
    (FIRST + "UNWIND [p] AS x RETURN x.nodes AS v", FIRST + "RETURN p.nodes AS v"),
    # A map beside a path answers its own key, which the path's layout also names.
    (FIRST + "UNWIND [{nodes: 1}, p] AS m WITH m LIMIT 1 RETURN m.nodes AS v", [{"v": 1}]),
    (FIRST + "UNWIND [p, null] AS x RETURN length(x) AS v", [{"v": 1}, {"v": None}]),
    (FIRST + "UNWIND [a, null] AS x RETURN x.name AS v", [{"v": "a"}, {"v": None}]),
    (FIRST + "UNWIND [r, null] AS x RETURN x.w AS v", [{"v": 1}, {"v": None}]),
    # An element that holds a node is a node a later pattern may start from.
    ("MATCH (a:P {name: 'b'}) WITH collect(a) AS x MATCH (c:P {name: 'c'}) "
     "WITH coalesce(x[0], c) AS m MATCH (m)-->(o) RETURN o.name AS v", [{"v": "c"}]),
    ("MATCH (a:P {name: 'b'}) WITH collect(a) AS x MATCH (c:P {name: 'a'}) "
     "WITH coalesce(x[3], c) AS m MATCH (m)-->(o) RETURN o.name AS v", [{"v": "b"}]),
    ("MATCH (a:P {name: 'a'}) WITH collect(a) AS x WITH x[0] AS m MATCH (m)-->(o) "
     "RETURN o.name AS v", [{"v": "b"}]),
    ("MATCH (a:P {name: 'a'}) WITH collect(a) AS x WITH head(x) AS m MATCH (m)-->(o) "
     "RETURN o.name AS v", [{"v": "b"}]),
    ("MATCH (a:P {name: 'a'}) WITH {k: a} AS x WITH x.k AS m MATCH (m)-->(o) "
     "RETURN o.name AS v", [{"v": "b"}]),
    ("MATCH (a:P {name: 'a'}) WITH collect(a) AS x, a MATCH (n) WHERE n = coalesce(x[0], a) "
     "RETURN n.name AS v", [{"v": "a"}]),
    # An element known to hold no node, written out or passed in, is refused in the same words
    # whether the binder or the plan finds it out.
    *[(f"{FIRST}WITH {held} AS m MATCH (m)-->(o) RETURN o.name AS v", Refused(*PLAN, NOT_A_NODE))
      for held in ["[1][0]", "{k: 'a'}.k", "$ps[0]", "[a, 1][1]", "[[a]][0]", "{k: {z: a}}.k",
                   "{m: $pm}.m", "[$pm][0]", "coalesce($pm.m, a)"]],
    ("WITH [1, 2] AS x WITH x[0] AS m MATCH (m)-->(o) RETURN o.name AS v",
     Refused(*PLAN, NOT_A_NODE)),
    # Maps of different keys that hold an entity: the one chosen, as written.
    (FIRST + "RETURN coalesce({k: a}, {}) AS v", FIRST + "RETURN {k: a} AS v"),
    (FIRST + "RETURN coalesce(null, {k: a}, {k: 1}) AS v", FIRST + "RETURN {k: a} AS v"),
    (FIRST + "RETURN coalesce({}, {k: a}) AS v", [{"v": {}}]),
    (FIRST + "RETURN coalesce({k: a}, {j: r}).k.name AS v", FIRST + "RETURN a.name AS v"),
    (FIRST + "RETURN CASE WHEN a.name = 'z' THEN {k: a} ELSE {} END AS v", [{"v": {}}]),
    # A key held as an entity by one member and as another kind by the next is refused, naming
    # the kinds.
    ("MATCH (a:P) WITH a, CASE a.name WHEN 'a' THEN {k: a} ELSE {k: 1} END AS x RETURN x.k AS v",
     Refused(*PLAN, MIXED_KEY.format("Node and Integer"))),
    ("MATCH (a:P)-[r]->() WITH a, CASE a.name WHEN 'a' THEN {k: a} ELSE {k: r} END AS x "
     "RETURN x.k AS v", Refused(*PLAN, MIXED_KEY.format("Node and Relationship"))),
    # A map literal's entry read back is the entity it holds, not its identity.
    (FIRST + "RETURN {m: a}.m AS v", FIRST + "RETURN a AS v"),
    (FIRST + "RETURN {m: a}['m'] AS v", FIRST + "RETURN a AS v"),
    (FIRST + "RETURN {m: r}.m.w AS v", FIRST + "RETURN r.w AS v"),
    (FIRST + "RETURN labels({m: a}.m) AS v", FIRST + "RETURN labels(a) AS v"),
    # A text key on a list among other values: refused as the list alone is.
    (FIRST + "UNWIND [a, [1]] AS x WITH x, 'k' AS k RETURN x[k] AS v",
     Refused(*EXECUTION, TEXT_INDEX)),
    (FIRST + "UNWIND [[1], {k: 3}] AS x WITH x, 'k' AS k RETURN x[k] AS v",
     "WITH [1] AS x, 'k' AS k RETURN x[k] AS v"),
    (FIRST + "UNWIND [a, [1]] AS x WITH x, 'name' AS k WHERE x <> [1] RETURN x[k] AS v",
     [{"v": "a"}]),
    # Text of a node's properties among other values: as of the node's alone.
    (FIRST + "UNWIND [a, {k: 1}] AS x WITH x WHERE x.k IS NULL RETURN toString(properties(x))",
     FIRST + "RETURN toString(properties(a))"),
    # A path's lists are a path's only.
    (FIRST + "RETURN nodes(a) AS v", Refused(*PLAN, NOT_A_PATH)),
    (FIRST + "RETURN relationships(r) AS v",
     Refused(*PLAN, "invalid argument type: relationships() expects one path argument")),
    ("RETURN nodes(1) AS v", Refused(*PLAN, NOT_A_PATH)),
    (FIRST + "UNWIND [a, 1] AS x RETURN nodes(x) AS v", Refused(*EXECUTION, NOT_A_PATH)),
    (FIRST + "UNWIND [p, null, 1] AS x RETURN size(nodes(x)) AS v",
     Refused(*EXECUTION, NOT_A_PATH)),
    (FIRST + "UNWIND [p, 1][0..1] AS x RETURN size(nodes(x)) AS n, relationships(x)[0].w AS w",
     [{"n": 2, "w": 1}]),
    (FIRST + "RETURN startNode(a) AS v",
     Refused(*PLAN, "invalid argument type: startNode() cannot be called with (Node)")),
]


@pytest.fixture(scope="module", params=["memory", "project"])
def db(request, tmp_path_factory):
    engine = (kw.KnotWright() if request.param == "memory"
              else kw.KnotWright(str(tmp_path_factory.mktemp("values"))))
    engine.execute(GRAPH)
    return engine


def outcome(db, statement):
    try:
        return db.execute(statement, PARAMS).to_pylist()
    except kw.KnotWrightError as e:
        return e


@pytest.mark.parametrize("statement, expected", CASES, ids=[c[0] for c in CASES])
def test_a_value_answers_as_it_does_alone(db, statement, expected):
    got = outcome(db, statement)
    if isinstance(got, Exception):
        assert not INTERNAL.search(str(got)), str(got)
    if isinstance(expected, Refused):
        assert isinstance(got, getattr(kw, expected.error)), got
        assert (got.code, str(got)) == (expected.code, expected.message)
    elif isinstance(expected, str):
        alone = outcome(db, expected)
        if isinstance(alone, Exception):
            assert isinstance(got, Exception), got
            assert str(got) == str(alone)
        else:
            assert [list(row.values()) for row in got] == [list(row.values()) for row in alone]
    else:
        assert got == expected
