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


def project(tmp_path, name, graph, setting=None):
    (tmp_path / "o.yaml").write_text(ONTOLOGY)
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
