import uuid

import pytest

from knotwright import _knotwright_rs as native
from knowledge_project import (EVIDENCE_COLUMNS, Project, current_generation, new_uuid, text_of,
                               token_of)


@pytest.fixture
def project(tmp_path):
    return Project(tmp_path)


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("attach_evidence",
         "($self, *, operation_uuid, evidence_uuid, assertion_uuid, source_uuid, source_kind, "
         "role, weight=None, actor_uuid=None)",
         "Atomically attach one immutable evidence link."),
        ("create_assertion_with_evidence",
         "($self, *, operation_uuid, assertion_uuid, claim, graph_refs, evidence, "
         "actor_uuid=None)",
         "Atomically create one assertion and a non-empty evidence bundle."),
        ("evidence_link", "($self, evidence_uuid, *, cancellation=None)",
         "Return one exact immutable evidence link."),
        ("list_evidence_links",
         "($self, *, assertion_uuid=None, source_uuid=None, limit=100, after=None, "
         "cancellation=None)",
         "Return one deterministic generation-bound evidence page."),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(native.KnotWright, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc)


def test_attached_evidence_is_one_row_of_the_evidence_table(project, tmp_path):
    assertion_uuid, _ = project.assertion()
    evidence_uuid, op = new_uuid(), new_uuid()
    table = project.kw.attach_evidence(operation_uuid=op, evidence_uuid=evidence_uuid,
                                       assertion_uuid=assertion_uuid, source_uuid=project.ada,
                                       source_kind="graph_node", role="supports", weight=0.8)
    assert table.column_names == EVIDENCE_COLUMNS
    row = table.to_pylist()[0]
    assert row["weight"] == 0.8 and row["source_kind"] == "graph_node"
    assert project.kw.evidence_link(evidence_uuid).equals(table)
    generation = current_generation(tmp_path)
    # A replay under another operation answers the first row and publishes nothing.
    again = project.kw.attach_evidence(operation_uuid=new_uuid(), evidence_uuid=evidence_uuid,
                                       assertion_uuid=assertion_uuid, source_uuid=project.ada,
                                       source_kind="graph_node", role="supports", weight=0.8)
    assert again.equals(table)
    assert current_generation(tmp_path) == generation


def test_a_bundle_is_paged_with_generation_bound_tokens(project):
    evidence = [{"evidence_uuid": new_uuid(), "source_uuid": str(uuid.uuid4()),
                 "source_kind": "document", "role": "context"} for _ in range(250)]
    evidence[0]["weight"] = None
    evidence[1]["weight"] = 1
    created = project.kw.create_assertion_with_evidence(
        operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="a bundle",
        graph_refs=project.refs(), evidence=evidence)
    assertion_uuid = text_of(created.to_pylist()[0]["assertion_uuid"])
    sizes, tokens, after = [], [], None
    while True:
        page = project.kw.list_evidence_links(assertion_uuid=assertion_uuid, limit=100,
                                              after=after)
        sizes.append(page.num_rows)
        after = token_of(page)
        tokens.append(after)
        if after is None:
            break
    assert sizes == [100, 100, 50]
    assert tokens[0] is not None and tokens[1] is not None
    project.assertion()
    with pytest.raises(native.ValidationError,
                       match="page token belongs to a different generation") as err:
        project.kw.list_evidence_links(after=tokens[0])
    assert err.value.code == "KW_PAGE_SNAPSHOT_GONE"


@pytest.mark.parametrize(
    "edit,error,message",
    [
        (lambda e: ["not a dict"], TypeError, "evidence entries must be dictionaries"),
        (lambda e: [{k: v for k, v in e.items() if k != "role"}], TypeError,
         "evidence entry requires role"),
        (lambda e: [dict(e, source_kind="graph-node")], TypeError,
         "unknown evidence source kind"),
        (lambda e: [dict(e, role="Supports")], TypeError, "unknown evidence role"),
        (lambda e: [dict(e, weight="heavy")], TypeError, None),
        (lambda e: [dict(e, source_uuid=e["source_uuid"].upper())], native.ValidationError,
         "invalid UUID"),
        (lambda e: [], native.ValidationError, "assertion evidence bundle must not be empty"),
        (lambda e: (e,), TypeError, "evidence"),
    ],
)
def test_evidence_entries_are_converted_strictly(project, tmp_path, edit, error, message):
    entry = {"evidence_uuid": new_uuid(), "source_uuid": project.ada,
             "source_kind": "graph_node", "role": "supports"}
    generation = current_generation(tmp_path)
    with pytest.raises(error, match=message):
        project.kw.create_assertion_with_evidence(
            operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="c",
            graph_refs=project.refs(), evidence=edit(entry))
    assert current_generation(tmp_path) == generation


def test_conversion_orders(project):
    assertion_uuid, _ = project.assertion()
    bad = "not-a-uuid"
    cases = [
        # UUIDs before the enumerations, the source kind before the role.
        (lambda: project.kw.attach_evidence(
            operation_uuid=new_uuid(), evidence_uuid=new_uuid(), assertion_uuid=assertion_uuid,
            source_uuid=project.ada, source_kind="Document", role="x", actor_uuid=bad),
         'invalid UUID "not-a-uuid"'),
        (lambda: project.kw.attach_evidence(
            operation_uuid=new_uuid(), evidence_uuid=new_uuid(), assertion_uuid=assertion_uuid,
            source_uuid=project.ada, source_kind="Document", role="x"),
         "unknown evidence source kind"),
        (lambda: project.kw.attach_evidence(
            operation_uuid=new_uuid(), evidence_uuid=new_uuid(), assertion_uuid=assertion_uuid,
            source_uuid=project.ada, source_kind="document", role="Supports"),
         "unknown evidence role"),
        # The graph references after the actor, the evidence entries after the references.
        (lambda: project.kw.create_assertion_with_evidence(
            operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="c",
            graph_refs=[{"graph_kind": "node"}], evidence=["x"], actor_uuid=bad),
         'invalid UUID "not-a-uuid"'),
        (lambda: project.kw.list_evidence_links(assertion_uuid=new_uuid(), source_uuid=bad,
                                                after="x"),
         'invalid UUID "not-a-uuid"'),
        (lambda: project.kw.list_evidence_links(after=""), "invalid page token"),
    ]
    for call, message in cases:
        with pytest.raises(native.ValidationError, match=message):
            call()
    with pytest.raises(TypeError, match="graph_refs entry requires graph_uuid"):
        project.kw.create_assertion_with_evidence(
            operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="c",
            graph_refs=[{"graph_kind": "node"}], evidence=["x"])
    with pytest.raises(native.ValidationError, match="page limit must be in 1..=10000"):
        project.kw.list_evidence_links(limit=0)


def test_a_closed_engine_refuses_before_converting(project):
    project.kw.close()
    with pytest.raises(native.LifecycleError, match="operation on a closed KnotWright instance"):
        project.kw.attach_evidence(operation_uuid="x", evidence_uuid="x", assertion_uuid="x",
                                   source_uuid="x", source_kind="x", role="x")
    with pytest.raises(native.LifecycleError):
        project.kw.list_evidence_links(assertion_uuid="x", after="x")
