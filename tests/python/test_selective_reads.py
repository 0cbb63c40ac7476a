"""A condition that bounds a node property by a constant is read through an index of the
property table, and the few matching nodes are looked up by UUID instead of joining every node
of the label. The answers (rows and their order) must be those of the same query written so
that no index can serve it."""

import pytest

from knotwright import _knotwright_rs as native

LOOKUP = "NodeLookupJoinExec"
INDEXED = "IndexedFilterExec"


@pytest.fixture(scope="module")
def graph():
    kw = native.KnotWright()
    kw.execute("UNWIND range(1, 300) AS i CREATE (:Person {id: i, name: 'p' + toString(i), "
               "band: i % 7})")
    # Nodes without the property, nodes with two labels, a node of another label with an id
    # that a Person also has, and relationships for patterns that start from a few nodes.
    kw.execute("CREATE (:Person {name: 'anonymous'}), (:Person {name: 'nameless'})")
    kw.execute("CREATE (:Person:Employee {id: 1001, name: 'e1'}), "
               "(:Employee:Person {id: 1002, name: 'e2'}), (:Robot {id: 5, name: 'r5'})")
    kw.execute("MATCH (a:Person), (b:Person) WHERE a.id < 20 AND b.id = a.id + 1 "
               "CREATE (a)-[:KNOWS]->(b)")
    # Deleted in a later generation: its property row must not bring it back.
    kw.execute("UNWIND [1, 2, 3] AS k CREATE (:Person {id: 5000, name: 'gone'})")
    kw.execute("MATCH (n:Person) WHERE n.id = 5000 DETACH DELETE n")
    return kw


def rows(kw, query, **params):
    return kw.execute(query, params=params).to_pylist() if params else kw.execute(query).to_pylist()


def physical(kw, query):
    return str(kw.explain(query)).split("PhysicalPlan")[-1]


# (name, query through the index, the same question no index can answer, route expected)
CASES = [
    ("equality", "MATCH (n:Person) WHERE n.id = 5 RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id + 0 = 5 RETURN n.name AS v", True),
    ("constant on the left", "MATCH (n:Person) WHERE 7 = n.id RETURN n.name AS v",
     "MATCH (n:Person) WHERE 7 = n.id + 0 RETURN n.name AS v", True),
    ("range with both ends", "MATCH (n:Person) WHERE n.id >= 10 AND n.id < 14 RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id + 0 >= 10 AND n.id + 0 < 14 RETURN n.name AS v", True),
    ("open range", "MATCH (n:Person) WHERE n.id > 295 RETURN n.id AS v",
     "MATCH (n:Person) WHERE n.id + 0 > 295 RETURN n.id AS v", True),
    ("range and another condition",
     "MATCH (n:Person) WHERE n.id <= 40 AND n.band = 3 RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id + 0 <= 40 AND n.band + 0 = 3 RETURN n.name AS v", True),
    ("string equality", "MATCH (n:Person) WHERE n.name = 'p42' RETURN n.id AS v",
     "MATCH (n:Person) WHERE n.name + '' = 'p42' RETURN n.id AS v", True),
    ("no match", "MATCH (n:Person) WHERE n.id = 999999 RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id + 0 = 999999 RETURN n.name AS v", True),
    ("empty range", "MATCH (n:Person) WHERE n.id > 10 AND n.id < 5 RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id + 0 > 10 AND n.id + 0 < 5 RETURN n.name AS v", True),
    ("nodes without the property never pass", "MATCH (n:Person) WHERE n.id < 3 RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id + 0 < 3 RETURN n.name AS v", True),
    ("a null constant matches nothing", "MATCH (n:Person) WHERE n.id = null RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id + 0 = null RETURN n.name AS v", None),
    ("first of two labels", "MATCH (n:Person) WHERE n.id = 1001 RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id + 0 = 1001 RETURN n.name AS v", True),
    ("second of two labels", "MATCH (n:Employee) WHERE n.id = 1002 RETURN n.name AS v",
     "MATCH (n:Employee) WHERE n.id + 0 = 1002 RETURN n.name AS v", True),
    ("the label is kept", "MATCH (n:Robot) WHERE n.id = 5 RETURN n.name AS v",
     "MATCH (n:Robot) WHERE n.id + 0 = 5 RETURN n.name AS v", None),
    ("deleted in a later generation", "MATCH (n:Person) WHERE n.id = 5000 RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id + 0 = 5000 RETURN n.name AS v", True),
    ("most rows pass", "MATCH (n:Person) WHERE n.id > 2 RETURN n.id AS v",
     "MATCH (n:Person) WHERE n.id + 0 > 2 RETURN n.id AS v", True),
    ("start of a pattern",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c) WHERE a.id < 4 RETURN c.name AS v",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c) WHERE a.id + 0 < 4 RETURN c.name AS v",
     True),
    ("count from a few start nodes",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.id < 6 "
     "RETURN count(*) AS v",
     "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.id + 0 < 6 "
     "RETURN count(*) AS v", True),
    # Conditions an index of one column cannot answer.
    ("arithmetic on the property", "MATCH (n:Person) WHERE n.id * 2 = 10 RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id * 2 + 0 = 10 RETURN n.name AS v", False),
    ("either of two conditions",
     "MATCH (n:Person) WHERE n.id = 5 OR n.name = 'p6' RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id + 0 = 5 OR n.name + '' = 'p6' RETURN n.name AS v", False),
    ("a prefix", "MATCH (n:Person) WHERE n.name STARTS WITH 'p29' RETURN n.name AS v",
     "MATCH (n:Person) WHERE (n.name + '') STARTS WITH 'p29' RETURN n.name AS v", False),
    ("two properties compared", "MATCH (n:Person) WHERE n.id = n.band RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.id + 0 = n.band RETURN n.name AS v", False),
    ("a string range", "MATCH (n:Person) WHERE n.name < 'p11' RETURN n.name AS v",
     "MATCH (n:Person) WHERE n.name + '' < 'p11' RETURN n.name AS v", False),
    ("an optional match keeps its rows",
     "MATCH (n:Person) WHERE n.id < 3 OPTIONAL MATCH (n)-[:KNOWS]->(m:Person) WHERE m.id = 2 "
     "RETURN n.name AS v, m.name AS w",
     "MATCH (n:Person) WHERE n.id + 0 < 3 OPTIONAL MATCH (n)-[:KNOWS]->(m:Person) "
     "WHERE m.id + 0 = 2 RETURN n.name AS v, m.name AS w", None),
]


@pytest.mark.parametrize("name,query,plain,route", CASES, ids=[c[0] for c in CASES])
def test_indexed_reads_answer_as_plain_reads(graph, name, query, plain, route):
    assert rows(graph, query) == rows(graph, plain)
    if route is not None:
        assert (LOOKUP in physical(graph, query)) == route
    assert LOOKUP not in physical(graph, plain)


def test_parameters_take_the_index(graph):
    for value in [1, 150, 300, 1001, 999999]:
        got = rows(graph, "MATCH (n:Person) WHERE n.id = $id RETURN n.name AS v", id=value)
        want = rows(graph, "MATCH (n:Person) WHERE n.id + 0 = $id RETURN n.name AS v", id=value)
        assert got == want
    # A parameter of another type than the column is compared as Cypher compares it.
    assert rows(graph, "MATCH (n:Person) WHERE n.id = $id RETURN n.name AS v", id=5.0) == \
        rows(graph, "MATCH (n:Person) WHERE n.id + 0 = $id RETURN n.name AS v", id=5.0)
    assert rows(graph, "MATCH (n:Person) WHERE n.id = $id RETURN n.name AS v", id="5") == []


# (list, expected to take the index): a property tested against a list of constants is looked
# up once for each value of the list; nulls in it match nothing, nor do items that equal no
# integer (2.5, a text, a boolean), and a float equal to an integer is looked up as it. A float
# past 2^53, which several integers equal, leaves the list to be checked row by row.
IN_LISTS = [
    ("[5]", True), ("[5, 9, 5, 300]", True), ("[300, 1, 2]", True), ("[7, null]", True),
    ("[null]", True), ("[]", True), ("[999999, 1001]", True), ("[5.0, 6]", True),
    ("[5, 'p6']", True), ("[1, 2, 3, 2.5]", True), ("[2.5, 'x', true]", True),
    ("[5, 2.5, null, -0.0]", True), ("[9007199254740993.0, 5]", False),
]


@pytest.mark.parametrize("listed,route", IN_LISTS, ids=[c[0] for c in IN_LISTS])
def test_lists_take_the_index(graph, listed, route):
    query = f"MATCH (n:Person) WHERE n.id IN {listed} RETURN n.name AS v"
    plain = f"MATCH (n:Person) WHERE n.id + 0 IN {listed} RETURN n.name AS v"
    negated = f"MATCH (n:Person) WHERE NOT n.id IN {listed} RETURN n.name AS v"
    # The first read of a file scans it, the later ones take its index.
    for _ in range(3):
        assert rows(graph, query) == rows(graph, plain)
    assert (LOOKUP in physical(graph, query)) == route
    assert rows(graph, negated) == rows(graph, negated.replace("n.id", "n.id + 0"))


def test_lists_of_names_and_parameters_take_the_index(graph):
    names = "MATCH (n:Person) WHERE n.name IN ['p3', 'nobody', 'p4', 'p3'] RETURN n.id AS v"
    for _ in range(2):
        assert rows(graph, names) == rows(graph, names.replace("n.name", "n.name + ''"))
    assert LOOKUP in physical(graph, names)
    for ids in ([1, 150], [], [300, None]):
        assert rows(graph, "MATCH (n:Person) WHERE n.id IN $ids RETURN n.name AS v", ids=ids) == \
            rows(graph, "MATCH (n:Person) WHERE n.id + 0 IN $ids RETURN n.name AS v", ids=ids)


def test_reads_follow_writes(graph):
    """Each file is scanned on its first read and indexed from the second; both must follow
    every write."""
    kw = native.KnotWright()
    kw.execute("UNWIND range(1, 50) AS i CREATE (:Person {id: i, name: 'n' + toString(i)})")

    def ids(query):
        answers = [rows(kw, query) for _ in range(3)]
        assert answers[0] == answers[1] == answers[2]
        return [r["v"] for r in answers[0]]

    by_id = "MATCH (n:Person) WHERE n.id = 7 RETURN n.id AS v"
    by_name = "MATCH (n:Person) WHERE n.name = 'n7' RETURN n.id AS v"
    assert ids(by_id) == [7] and ids(by_name) == [7]
    kw.execute("MATCH (n:Person) WHERE n.id = 7 SET n.id = 70")
    assert ids(by_id) == [] and ids(by_name) == [70]
    assert ids("MATCH (n:Person) WHERE n.id = 70 RETURN n.id AS v") == [70]
    kw.execute("CREATE (:Person {id: 7, name: 'again'})")
    assert ids(by_id) == [7]
    kw.execute("MATCH (n:Person) WHERE n.name = 'n7' DETACH DELETE n")
    assert ids(by_name) == [] and ids(by_id) == [7]
    assert ids("MATCH (n:Person) WHERE n.id > 45 RETURN n.id AS v") == [46, 47, 48, 49, 50]


def test_explain_names_the_index(graph):
    text = physical(graph, "MATCH (n:Person) WHERE n.id = 5 RETURN n.name")
    assert LOOKUP in text and INDEXED in text and "index=id in [5, 5]" in text
    text = physical(graph, "MATCH (n:Person) WHERE n.id IN [5, null, 9] RETURN n.name")
    assert "index=id among {5, 9}" in text


def test_two_engines_on_one_project(tmp_path):
    """Indexes are kept per file in the process: an engine must not answer from an index of a
    file another engine of the same project has since replaced."""
    writer = native.KnotWright(str(tmp_path))
    writer.execute("UNWIND range(1, 40) AS i CREATE (:Person {id: i})")
    reader = native.KnotWright(str(tmp_path))
    query = "MATCH (n:Person) WHERE n.id >= 7 AND n.id <= 9 RETURN n.id AS v"
    plain = "MATCH (n:Person) WHERE n.id + 0 >= 7 AND n.id + 0 <= 9 RETURN n.id AS v"
    for _ in range(3):
        assert rows(reader, query) == rows(reader, plain) == [{"v": 7}, {"v": 8}, {"v": 9}]
    writer.execute("MATCH (n:Person) WHERE n.id = 8 SET n.id = 80")
    writer.execute("MATCH (n:Person) WHERE n.id = 9 DETACH DELETE n")
    for kw in (reader, writer, native.KnotWright(str(tmp_path))):
        for _ in range(3):
            assert rows(kw, query) == rows(kw, plain)
    assert rows(native.KnotWright(str(tmp_path)), query) == [{"v": 7}]
