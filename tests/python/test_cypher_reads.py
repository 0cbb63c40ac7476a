import uuid

import pytest

from knotwright import _knotwright_rs as native


@pytest.fixture(scope="module")
def graph():
    kw = native.KnotWright()
    kw.execute(
        "CREATE (:P {name: 'Ann', age: 30})-[:R {name: 'r1', since: 2001}]->"
        "(:P {name: 'Bob', age: 40})"
    )
    return kw


# A scalar named like a property of an entity matched later keeps its own value, and the
# property keeps its own.
SCALAR_NAMED_LIKE_A_PROPERTY = [
    (
        "WITH 'Bob' AS name MATCH (a:P {name: 'Ann'}) RETURN a.name AS p, name AS s",
        [{"p": "Ann", "s": "Bob"}],
    ),
    (
        "UNWIND ['x', 'y'] AS name MATCH (a:P {name: 'Ann'}) RETURN a.name AS p, name AS s "
        "ORDER BY s",
        [{"p": "Ann", "s": "x"}, {"p": "Ann", "s": "y"}],
    ),
    (
        "WITH 'Bob' AS name MATCH (a:P) WHERE a.name = name RETURN a.age AS age",
        [{"age": 40}],
    ),
    (
        "WITH 35 AS age MATCH (a:P) WHERE a.age > age RETURN a.name AS p, age",
        [{"p": "Bob", "age": 35}],
    ),
    (
        "WITH 'zz' AS name, 2000 AS since MATCH (a:P)-[r:R]->(b:P) "
        "WHERE r.since > since RETURN r.name AS rn, a.name AS an, name, since",
        [{"rn": "r1", "an": "Ann", "name": "zz", "since": 2000}],
    ),
    (
        "WITH 'Ann' AS name MATCH (a:P {name: name}) WITH a, name "
        "MATCH (a)-[r:R]->(b) RETURN b.name AS b, name",
        [{"b": "Bob", "name": "Ann"}],
    ),
    (
        "MATCH (a:P {name: 'Ann'}) WITH a.name AS name MATCH (b:P) WHERE b.name <> name "
        "RETURN b.name AS b, name",
        [{"b": "Bob", "name": "Ann"}],
    ),
    (
        "WITH 'q' AS name OPTIONAL MATCH (a:P {name: 'Nobody'}) RETURN a.name AS p, name",
        [{"p": None, "name": "q"}],
    ),
]


@pytest.mark.parametrize("query,expected", SCALAR_NAMED_LIKE_A_PROPERTY)
def test_scalar_named_like_a_property_of_a_later_match(graph, query, expected):
    assert graph.execute(query).to_pylist() == expected


def test_text_forms_of_a_node_uuid_are_canonical(graph):
    raw = graph.execute("MATCH (a:P {name: 'Ann'}) RETURN a.node_uuid AS u").column("u")[0].as_py()
    text = str(uuid.UUID(bytes=raw))
    rows = graph.execute(
        "MATCH (a:P {name: 'Ann'}) WITH a.node_uuid AS u RETURN toString(u) AS t, "
        "substring(toString(u), 8, 1) = '-' AS hyphenated"
    ).to_pylist()
    assert rows == [{"t": text, "hyphenated": True}]


def test_scalar_named_like_a_property_before_a_match_that_writes():
    kw = native.KnotWright()
    kw.execute("CREATE (:P {name: 'Ann'})")
    query = (
        "WITH 'Bob' AS name MATCH (a:P {name: 'Ann'}) SET a.x = name "
        "RETURN a.name AS p, name, a.x AS x"
    )
    assert kw.execute(query).to_pylist() == [{"p": "Ann", "name": "Bob", "x": "Bob"}]


# Expansions keep what they read of the stored tables for one statement only: every statement
# after a write sees the new relationships, their properties and the nodes they reach, whatever
# columns it reads of them.
def test_expansions_follow_writes_between_statements():
    kw = native.KnotWright()
    kw.execute("CREATE (:P {name: 'a'})-[:R {w: 1}]->(:P {name: 'b'})")
    count = "MATCH (x:P)-[:R]->(y:P) RETURN count(*) AS c"
    props = "MATCH (x:P)-[r:R]->(y:P) RETURN x.name AS x, r.w AS w, y.name AS y ORDER BY w"
    ends = "MATCH (x:P)-[r:R]->(y) RETURN type(r) AS t, y.name AS y ORDER BY y"
    assert kw.execute(count).to_pylist() == [{"c": 1}]
    assert kw.execute(props).to_pylist() == [{"x": "a", "w": 1, "y": "b"}]
    kw.execute("MATCH (x:P {name: 'b'}) CREATE (x)-[:R {w: 2}]->(:P {name: 'c'})")
    kw.execute("MATCH (:P)-[r:R]->(:P {name: 'b'}) SET r.w = 5")
    assert kw.execute(count).to_pylist() == [{"c": 2}]
    assert kw.execute(props).to_pylist() == [
        {"x": "b", "w": 2, "y": "c"},
        {"x": "a", "w": 5, "y": "b"},
    ]
    assert kw.execute(ends).to_pylist() == [{"t": "R", "y": "b"}, {"t": "R", "y": "c"}]


# A small graph with parallel relationships, a self-loop, a cycle, nodes of one, two and no
# listed labels and a node without a name; every count is checked against a count over the
# relationship list itself.
HOPS_NODES = {"a": ["P"], "b": ["P"], "c": ["Q"], "d": ["P", "Q"], "e": ["P"]}
HOPS_EDGES = [("a", "b"), ("a", "b"), ("b", "b"), ("b", "c"), ("c", "a"), ("a", "d"), ("d", "e")]


@pytest.fixture(scope="module")
def hops():
    kw = native.KnotWright()
    nodes = ", ".join(
        f"({n}:{':'.join(labels)}" + (f" {{name: '{n}'}})" if n != "e" else ")")
        for n, labels in HOPS_NODES.items()
    )
    edges = ", ".join(f"({s})-[:R]->({d})" for s, d in HOPS_EDGES)
    kw.execute(f"CREATE {nodes}, {edges}")
    return kw


def steps(undirected: bool) -> list[tuple[int, str, str]]:
    """(relationship, from, to) for every way a step can take a relationship; a self-loop once."""
    out = [(k, s, d) for k, (s, d) in enumerate(HOPS_EDGES)]
    if undirected:
        out += [(k, d, s) for k, (s, d) in enumerate(HOPS_EDGES) if s != d]
    return out


def two_hop_count(undirected: bool, label: str | None) -> int:
    ok = lambda n: label is None or label in HOPS_NODES[n]  # noqa: E731
    return sum(
        1
        for r1, x, y in steps(undirected)
        for r2, y2, z in steps(undirected)
        if y2 == y and r2 != r1 and ok(x) and ok(y) and ok(z)
    )


@pytest.mark.parametrize(
    "pattern,undirected,label",
    [
        ("(x)-[r1:R]->(y)-[r2:R]->(z)", False, None),
        ("(x)-[r1:R]-(y)-[r2:R]-(z)", True, None),
        ("(x:P)-[r1:R]->(y:P)-[r2:R]->(z:P)", False, "P"),
        ("(x:Q)-[r1:R]-(y:Q)-[r2:R]-(z:Q)", True, "Q"),
    ],
)
def test_two_hops_repeat_no_relationship(hops, pattern, undirected, label):
    rows = hops.execute(f"MATCH {pattern} RETURN count(*) AS c").to_pylist()
    assert rows == [{"c": two_hop_count(undirected, label)}]


def test_one_hop_labels_and_destination_properties(hops):
    pairs = hops.execute(
        "MATCH (x:P)-[:R]->(y:P) RETURN x.name AS x, y.name AS y ORDER BY x, y"
    ).to_pylist()
    expected = sorted(
        ((s, d) for s, d in HOPS_EDGES if "P" in HOPS_NODES[s] and "P" in HOPS_NODES[d]),
        key=lambda p: (p[0], p[1] == "e", p[1]),
    )
    name = lambda n: None if n == "e" else n  # noqa: E731
    assert pairs == [{"x": s, "y": name(d)} for s, d in expected]
    grouped = hops.execute(
        "MATCH (x)-[:R]->(y) RETURN y.name AS y, count(*) AS c ORDER BY y"
    ).to_pylist()
    counts: dict = {}
    for _, d in HOPS_EDGES:
        counts[name(d)] = counts.get(name(d), 0) + 1
    assert grouped == [{"y": y, "c": counts[y]} for y in sorted(counts, key=lambda y: (y is None, y or ""))]


@pytest.fixture(scope="module")
def mixed_relationships():
    kw = native.KnotWright()
    kw.execute(
        "CREATE (a:P {id: 1})-[:R {w: 1, only_r: true}]->(b:P {id: 2}), "
        "(b)-[:S {w: 'x', k: 2}]->(a), (a)-[:T {k: 1}]->(b)"
    )
    return kw


# Relationship types that hold one property with different kinds (or only one of them holds
# it) meet in patterns over all of them: every row reads its own value, null where absent.
MIXED_RELATIONSHIP_PROPERTIES = [
    ("MATCH ()-[r]->() RETURN count(*) AS n", [{"n": 3}]),
    ("MATCH ()-[r]->() RETURN r.w AS w ORDER BY w", [{"w": "x"}, {"w": 1}, {"w": None}]),
    ("MATCH ()-[r]->() WHERE r.w = 1 RETURN type(r) AS t", [{"t": "R"}]),
    ("MATCH ()-[r]->() WHERE r.w = 'x' RETURN type(r) AS t", [{"t": "S"}]),
    ("MATCH ()-[r]->() WHERE r.w IS NULL RETURN type(r) AS t", [{"t": "T"}]),
    ("MATCH ()-[r]->() RETURN r.k AS k, r.w AS w ORDER BY k, w",
     [{"k": 1, "w": None}, {"k": 2, "w": "x"}, {"k": None, "w": 1}]),
    ("MATCH ()-[r]->() RETURN r.w AS w, count(*) AS n ORDER BY w",
     [{"w": "x", "n": 1}, {"w": 1, "n": 1}, {"w": None, "n": 1}]),
    ("MATCH ()-[r]->() RETURN type(r) AS t, r.only_r AS o ORDER BY t",
     [{"t": "R", "o": True}, {"t": "S", "o": None}, {"t": "T", "o": None}]),
    ("MATCH ()-[r:R|S]->() RETURN r.w AS w ORDER BY w", [{"w": "x"}, {"w": 1}]),
    ("MATCH ()-[r]-() RETURN r.w AS w ORDER BY w",
     [{"w": "x"}, {"w": "x"}, {"w": 1}, {"w": 1}, {"w": None}, {"w": None}]),
    ("MATCH ()-[r]->() WITH r MATCH ()-[r]->() RETURN r.w AS w ORDER BY w",
     [{"w": "x"}, {"w": 1}, {"w": None}]),
    ("MATCH ()-[r]->() WITH collect(r) AS rs UNWIND rs AS r RETURN r.w AS w ORDER BY w",
     [{"w": "x"}, {"w": 1}, {"w": None}]),
    ("MATCH (:P {id: 1})-[rs*2..2]->(:P {id: 1}) RETURN [x IN rs | x.w] AS ws ORDER BY ws",
     [{"ws": [1, "x"]}, {"ws": [None, "x"]}]),
    ("MATCH (a) WHERE exists { (a)-[r]->() WHERE r.w = 'x' } RETURN a.id AS id", [{"id": 2}]),
    ("MATCH (a) RETURN a.id AS id, [(a)-[r:R|S]->() | r.w] AS ws ORDER BY id",
     [{"id": 1, "ws": [1]}, {"id": 2, "ws": ["x"]}]),
    ("MATCH (a {id: 1}) OPTIONAL MATCH (a)<-[r]-() RETURN r.w AS w", [{"w": "x"}]),
]


@pytest.mark.parametrize("query,expected", MIXED_RELATIONSHIP_PROPERTIES)
def test_relationship_property_of_mixed_kinds_across_types(mixed_relationships, query, expected):
    assert mixed_relationships.execute(query).to_pylist() == expected


# A scalar named like a property stays apart from the properties of nodes, relationships and
# paths unwound from a collected list.
SCALAR_NAMED_LIKE_A_PROPERTY_OF_UNWOUND_ENTITIES = [
    ("MATCH (a:P)-[:R]->(b) WITH a.name AS name, collect(b) AS bs UNWIND bs AS b "
     "RETURN name, count(b.age) AS n ORDER BY name",
     [{"name": "Ann", "n": 1}]),
    ("MATCH (a:P) WITH 'zz' AS name, collect(a) AS ns UNWIND ns AS n "
     "RETURN name, n.name AS p ORDER BY p",
     [{"name": "zz", "p": "Ann"}, {"name": "zz", "p": "Bob"}]),
    ("MATCH (a:P) WITH a.age AS age, collect(a) AS ns UNWIND ns AS n WITH age, n "
     "WHERE n.age = age RETURN age, n.name AS p ORDER BY age",
     [{"age": 30, "p": "Ann"}, {"age": 40, "p": "Bob"}]),
    ("MATCH ()-[r:R]->() WITH 1999 AS since, collect(r) AS rs UNWIND rs AS r "
     "RETURN since, r.since AS s",
     [{"since": 1999, "s": 2001}]),
    ("MATCH (a:P) WITH a.name AS name, collect(a) AS ns UNWIND ns AS n "
     "MATCH (n)-[:R]->(m) RETURN name, m.name AS m",
     [{"name": "Ann", "m": "Bob"}]),
]


@pytest.mark.parametrize("query,expected", SCALAR_NAMED_LIKE_A_PROPERTY_OF_UNWOUND_ENTITIES)
def test_scalar_named_like_a_property_of_unwound_entities(graph, query, expected):
    assert graph.execute(query).to_pylist() == expected
