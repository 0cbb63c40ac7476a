"""An adopted ontology changes which names a statement may use, never what a pattern reads: an
unlabelled node or untyped relationship reads the properties of whatever label or type it has,
as it does without an ontology."""

import uuid

import pytest

import knotwright

ONTOLOGY = """\
ontology_id: reads
version: '1'
entity_types:
  - name: L
  - name: M
relation_types:
  - {name: R, src: L, dst: M}
properties:
  - {owner: L, name: a, type: int64}
  - {owner: L, name: s, type: utf8}
  - {owner: M, name: b, type: utf8}
  - {owner: R, name: w, type: int64}
"""

GRAPH = "CREATE (:L {a: 1, s: 'x'})-[:R {w: 5}]->(:M {b: 'y'}), (:L {a: 2})"

STATEMENTS = [
    "MATCH (n) RETURN n.a AS v",
    "MATCH (n) RETURN properties(n) AS v",
    "MATCH (n) RETURN keys(n) AS v",
    "MATCH (n) WHERE n.a = 1 RETURN count(*) AS v",
    "MATCH (n) RETURN count(DISTINCT n.s) AS v",
    "MATCH (n) WITH n RETURN n.a AS v",
    "MATCH (n:L) RETURN n.a AS v",
    "MATCH (a)-[r]->(b) RETURN a.a AS x, r.w AS y, b.b AS z",
    "MATCH (a)<--(b) RETURN a.b AS x, b.s AS y",
    "MATCH ()-[r]->() RETURN properties(r) AS v",
    "MATCH ()-[r]->() WHERE r.w = 5 RETURN count(*) AS v",
    "MATCH (a)-[*1..2]->(b) RETURN a.s AS x, b.b AS y",
    "MATCH (a:L)-[r:R]->(b:M) RETURN a.a AS x, r.w AS y, b.b AS z",
    "MATCH (a:L)-[r]->(b) RETURN properties(r) AS x, properties(b) AS y",
]

# (mode, when the ontology is adopted, whether it is cleared before the reads)
SETTINGS = [
    ("advisory", "before writes", False),
    ("advisory", "after writes", False),
    ("advisory", "before writes", True),
    ("strict", "before writes", False),
    ("strict", "after writes", False),
    ("strict", "after writes", True),
]


def answers(kw, statements):
    return {q: sorted(map(repr, kw.execute(q).to_pylist())) for q in statements}


def project(tmp_path, name, graph, setting=None, ontology=ONTOLOGY):
    (tmp_path / "o.yaml").write_text(ontology)
    root = tmp_path / name
    root.mkdir()
    kw = knotwright.KnotWright(str(root))
    if setting is None:
        kw.execute(graph)
        return kw
    mode, when, cleared = setting

    def adopt():
        kw.adopt_ontology(str(tmp_path / "o.yaml"), mode, operation_uuid=str(uuid.uuid4()))

    if when == "before writes":
        adopt()
    kw.execute(graph)
    if when == "after writes":
        adopt()
    if cleared:
        kw.clear_ontology(operation_uuid=str(uuid.uuid4()))
    return kw


@pytest.fixture(scope="module")
def unconstrained(tmp_path_factory):
    return answers(project(tmp_path_factory.mktemp("plain"), "p", GRAPH), STATEMENTS)


@pytest.mark.parametrize("setting", SETTINGS, ids=["-".join(map(str, s)) for s in SETTINGS])
def test_patterns_read_as_without_an_ontology(tmp_path, unconstrained, setting):
    kw = project(tmp_path, "p", GRAPH, setting)
    got = answers(kw, STATEMENTS)
    wrong = {q: (got[q], unconstrained[q]) for q in STATEMENTS if got[q] != unconstrained[q]}
    assert not wrong


def test_one_property_of_two_kinds_reads_both(tmp_path):
    # A property that two labels hold with different kinds, in their own tables; `c` is declared
    # for neither.
    graph = "CREATE (:L {a: 1, c: 2}), (:M {a: 'text', c: 2}), (:M {b: 'y'})"
    statements = ["MATCH (n) RETURN n.a AS v", "MATCH (n) WHERE n.a = 'text' RETURN count(*) AS v",
                  "MATCH (n) RETURN properties(n) AS v", "MATCH (n) RETURN count(DISTINCT n.c) AS v"]
    want = answers(project(tmp_path, "plain", graph), statements)
    kw = project(tmp_path, "typed", graph, ("advisory", "before writes", False))
    assert answers(kw, statements) == want


# A node of two labels keeps its properties in one table; every read through either label, and
# every write through the second, must answer as the same graph does without an ontology.
def with_declared(extra):
    # ONTOLOGY with one more property declared.
    return ONTOLOGY + f"  - {extra}\n"


TWO_LABELS = with_declared("{owner: M, name: a, type: int64}")

TWO_LABEL_READS = [
    "MATCH (n:M) RETURN n.a AS x, n.b AS y",
    "MATCH (n:L) RETURN n.a AS x",
    "MATCH (n:M) WHERE n.a = 1 RETURN count(*) AS v",
    "MATCH (n:M) WHERE n.b = 'x' RETURN n.a AS v",
    "MATCH (n:M {b: 'x'}) RETURN n.a AS v",
    "MATCH (n:L {a: 1}) RETURN n.a AS v",
    "MATCH (n:M) RETURN properties(n) AS v",
    "MATCH (n:L) RETURN keys(n) AS v",
    "MATCH (n:M) RETURN n AS v",
    "MATCH (n:M) RETURN n.b AS v ORDER BY n.a DESC",
    "MATCH (n:M) RETURN sum(n.a) AS x, max(n.b) AS y, count(n.b) AS z",
    "MATCH (n:L) RETURN n.a AS k, count(*) AS v",
    "MATCH (n:M) WITH n RETURN n.b AS v",
    "MATCH (n:L) OPTIONAL MATCH (n)-[:R]->(m:M) RETURN n.a AS x, m.b AS y",
    "MATCH (a:L)-[r:R]->(b:M) RETURN a.a AS x, r.w AS y, b.b AS z",
    "MATCH p = (:L)-[:R*1..2]->(:M) RETURN [v IN nodes(p) | v.a] AS v",
    "MATCH p = (:L)-[:R]->(:M) RETURN p AS v",
]

TWO_LABEL_WRITES = [
    "MATCH (n:M {a: 1}) SET n.b = 'w'",
    "MATCH (n:M) WHERE n.a = 1 SET n.a = 10",
    "MATCH (n:M {b: 'x'}) SET n += {a: 7}",
    "MATCH (n:M {a: 1}) REMOVE n.b",
    "MERGE (n:M {b: 'x'}) ON MATCH SET n.a = 4",
]


def two_label_graph(first, second):
    return (f"CREATE (p:{first}:{second} {{a: 1, b: 'x'}}), (q:L {{a: 2, s: 'z'}}), "
            "(r:M {a: 3, b: 'y'}), (q)-[:R {w: 1}]->(p), (p)-[:R {w: 2}]->(r)")


def without_identities(value):
    # Identities differ from one project to the other, the order of a map's keys follows the
    # tables' columns, and a node value shows the properties its scan could hold as nulls: what
    # is compared is what was written.
    if isinstance(value, dict):
        node = "labels" in value
        return {k: without_identities(value[k]) for k in sorted(value)
                if not k.endswith("_uuid") and not (node and value[k] is None)}
    if isinstance(value, list) and value and all(isinstance(v, tuple) for v in value):
        return without_identities(dict(value))  # a map read as its entries
    if isinstance(value, list):
        return [without_identities(v) for v in value]
    return value


def read_answers(kw, statements):
    return {q: sorted(repr(without_identities(r)) for r in kw.execute(q).to_pylist())
            for q in statements}


def labelled_project(tmp_path, name, ontology, mode, graph):
    setting = None if mode is None else (mode, "before writes", False)
    return project(tmp_path, name, graph, setting, ontology)


LABEL_ORDERS = [("L", "M"), ("M", "L")]
LABEL_CASES = [(mode, order, write) for mode in ("advisory", "strict") for order in LABEL_ORDERS
               for write in [None] + TWO_LABEL_WRITES]


@pytest.mark.parametrize("mode,order,write", LABEL_CASES,
                         ids=[f"{m}-{''.join(o)}-{w}" for m, o, w in LABEL_CASES])
def test_a_node_of_two_labels_reads_through_either(tmp_path, mode, order, write):
    graph = two_label_graph(*order)
    projects = [labelled_project(tmp_path, n, TWO_LABELS, m, graph)
                for n, m in (("plain", None), ("typed", mode))]
    if write is not None:
        summaries = [kw.execute(write).to_pylist() for kw in projects]
        assert summaries[0] == summaries[1]
    want, got = (read_answers(kw, TWO_LABEL_READS) for kw in projects)
    wrong = {q: (got[q], want[q]) for q in TWO_LABEL_READS if got[q] != want[q]}
    assert not wrong


# `K` is declared nowhere: advisory mode lets a node carry it, first or second.
UNDECLARED_CASES = [
    ("CREATE (:L:K {a: 1, k: 'u'})", None),
    ("CREATE (:K:L {a: 1, k: 'u'})", None),
    ("CREATE (:K:L {a: 1, k: 'u'})", "MATCH (n:K) SET n.k = 'v', n.a = 2"),
    ("CREATE (:L:K {a: 1, k: 'u'})", "MATCH (n:K) SET n.k = 'v', n.a = 2"),
    ("CREATE (:K:L {a: 1, k: 'u'})", "MATCH (n:L) REMOVE n.k"),
]


@pytest.mark.parametrize("graph,write", UNDECLARED_CASES)
def test_an_undeclared_label_reads_what_its_nodes_hold(tmp_path, graph, write):
    reads = ["MATCH (n:K) RETURN n.a AS x, n.k AS y", "MATCH (n:L) RETURN properties(n) AS v",
             "MATCH (n:K) WHERE n.a > 0 RETURN count(*) AS v", "MATCH (n) RETURN n.k AS v"]
    projects = [labelled_project(tmp_path, n, TWO_LABELS, m, graph)
                for n, m in (("plain", None), ("typed", "advisory"))]
    if write is not None:
        for kw in projects:
            kw.execute(write)
    assert read_answers(projects[1], reads) == read_answers(projects[0], reads)


# Values written before an ontology is adopted, or after it is cleared, sit in another table than
# those written under it; a later SET or REMOVE must leave no older value for a read to find.
ACROSS_ADOPTION = [
    ("after writes", False, "MATCH (n:L) SET n.a = 2"),
    ("after writes", False, "MATCH (n:L) REMOVE n.a"),
    ("after writes", False, "MATCH (n:L) SET n = {s: 't'}"),
    ("before writes", True, "MATCH (n:L) SET n.a = 2"),
    ("before writes", True, "MATCH (n:L) REMOVE n.a"),
    ("before writes", True, "MATCH (n) SET n.a = n.a + 5"),
]


@pytest.mark.parametrize("when,cleared,write", ACROSS_ADOPTION)
def test_writes_across_an_ontology_change_leave_no_older_value(tmp_path, when, cleared, write):
    reads = ["MATCH (n:L) RETURN n.a AS x, n.s AS y", "MATCH (n) RETURN properties(n) AS v",
             "MATCH (n:M) RETURN n.a AS v"]
    graph = "CREATE (:L {a: 1, s: 'x'}), (:L:M {a: 3})"
    plain = project(tmp_path, "plain", graph, None, TWO_LABELS)
    kw = project(tmp_path, "typed", graph, ("advisory", when, cleared), TWO_LABELS)
    assert kw.execute(write).to_pylist() == plain.execute(write).to_pylist()
    assert read_answers(kw, reads) == read_answers(plain, reads)


MIXED_KINDS = with_declared("{owner: M, name: a, type: utf8}")

PATH_READS = [
    "MATCH p = (x)-[*1..2]->(y) RETURN [v IN nodes(p) | v.a] AS v",
    "MATCH p = (x)-[*1..2]->(y) RETURN p AS v",
    "MATCH p = (x)-->(y) RETURN nodes(p) AS v",
    "MATCH p = (x:L)-[:R*1..2]->(y) RETURN [v IN nodes(p) WHERE v.a = 'text' | v.a] AS v",
    "MATCH (n:M) RETURN n.a AS v",
    "MATCH p = (x:L)-[:R]->(y:M) RETURN p AS v",
    "MATCH p = (:L)-[:R]->(:M) RETURN [v IN nodes(p) | v.a] AS v",
]

# (mode, cleared afterwards, a later write)
PATH_SETTINGS = [("advisory", False, None), ("strict", False, None), ("advisory", True, None),
                 ("strict", True, "MATCH (n:M) SET n.a = 'other'"),
                 ("advisory", True, "MATCH (n:L) SET n.a = 5")]


@pytest.mark.parametrize("mode,cleared,write", PATH_SETTINGS)
def test_path_nodes_read_a_property_of_two_kinds(tmp_path, mode, cleared, write):
    graph = "CREATE (:L {a: 1})-[:R]->(:M {a: 'text'})-[:R]->(:L:M {a: 2})"
    plain = labelled_project(tmp_path, "plain", MIXED_KINDS, None, graph)
    kw = labelled_project(tmp_path, "typed", MIXED_KINDS, mode, graph)
    if cleared:
        kw.clear_ontology(operation_uuid=str(uuid.uuid4()))
    if write is not None:
        plain.execute(write)
        kw.execute(write)
    assert read_answers(kw, PATH_READS) == read_answers(plain, PATH_READS)
