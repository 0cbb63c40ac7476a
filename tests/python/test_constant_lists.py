"""A list literal of constants is one constant however it is written: `-1.5` is the negation of a
literal, yet a list of such items answers as the same values do when passed as a parameter or
lifted out of a plain read, past the bound on lists built item by item at run time too."""

import uuid

import pytest

import knotwright

ITEMS = [1, "a", -1.5, 2.0, -7] * 36  # 180 items of mixed kinds
WRITTEN = "[" + ", ".join(["1", "'a'", "-1.5", "2.0", "-7"] * 36) + "]"

# (statement with LIST standing for the list, its one row)
FORMS = [
    ("RETURN size(LIST) AS v", {"v": 180}),
    ("RETURN 1 IN LIST AS v", {"v": True}),
    ("RETURN -1.5 IN LIST AS v", {"v": True}),
    ("RETURN 1.5 IN LIST AS v", {"v": False}),
    ("RETURN LIST[2] AS v, LIST[-2] AS w", {"v": -1.5, "w": 2.0}),
    ("MATCH (n:N) WHERE n.x IN LIST RETURN n.id AS v", {"v": 1}),
    ("MATCH (n:N) WHERE n.id IN LIST RETURN n.id AS v", {"v": 1}),
    ("MATCH (n:N) RETURN size([x IN LIST WHERE x = n.x]) AS v", {"v": 36}),
    ("WITH LIST AS l UNWIND l AS x WITH x WHERE x = -7 RETURN count(x) AS v", {"v": 36}),
    ("CREATE (m:Q {l: LIST}) RETURN size(m.l) AS v, m.l[2] AS w", {"v": 180, "w": -1.5}),
    ("MATCH (n:N) SET n.l = LIST RETURN n.l[4] AS v", {"v": -7}),
]

ONTOLOGY = """\
ontology_id: lists
version: '1'
entity_types:
  - name: N
properties:
  - {owner: N, name: id, type: int64}
  - {owner: N, name: x, type: float64}
"""


def engine(tmp_path, ontology):
    root = tmp_path / "p"
    root.mkdir()
    kw = knotwright.KnotWright(str(root))
    if ontology:
        (tmp_path / "o.yaml").write_text(ONTOLOGY)
        kw.adopt_ontology(str(tmp_path / "o.yaml"), "advisory", operation_uuid=str(uuid.uuid4()))
    kw.execute("CREATE (:N {id: 1, x: -1.5})")
    return kw


@pytest.mark.parametrize("ontology", [False, True], ids=["plain", "advisory"])
@pytest.mark.parametrize("form,row", FORMS, ids=[f for f, _ in FORMS])
def test_a_constant_list_answers_alike_written_and_passed(tmp_path, form, row, ontology):
    kw = engine(tmp_path, ontology)
    written = kw.execute(form.replace("LIST", WRITTEN)).to_pylist()
    passed = kw.execute(form.replace("LIST", "$l"), {"l": ITEMS}).to_pylist()
    assert (written, passed) == ([row], [row])
