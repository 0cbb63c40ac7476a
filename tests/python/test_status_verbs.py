import pytest

from knotwright import _knotwright_rs as native
from knowledge_project import (STATUS_COLUMNS, SUPERSESSION_COLUMNS, Project, current_generation,
                               new_uuid, text_of)


@pytest.fixture
def project(tmp_path):
    return Project(tmp_path)


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("record_assertion_status",
         "($self, *, operation_uuid, status_event_uuid, assertion_uuid, status, provenance_uuid, "
         "confidence_uuid=None, reasoning_uuid=None, actor_uuid=None)",
         "Append one explicit assertion-status event."),
        ("create_assertion_with_status",
         "($self, *, operation_uuid, assertion_uuid, claim, graph_refs, status_event_uuid, "
         "status, actor_uuid=None)",
         "Atomically create one assertion and its first explicit status."),
        ("assertion_status", "($self, assertion_uuid)",
         "Return the current explicit status or an empty Arrow table when statusless."),
        ("list_assertion_status",
         "($self, *, assertion_uuid=None, limit=100, after=None, cancellation=None)",
         "Return deterministic append-only assertion-status history."),
        ("supersede_assertion",
         "($self, *, operation_uuid, supersession_uuid, prior_assertion_uuid, "
         "replacement_assertion_uuid, status_event_uuid, reasoning_uuid, provenance_uuid, "
         "actor_uuid=None)",
         "Atomically append one assertion supersession and paired terminal status."),
        ("list_assertion_supersessions",
         "($self, *, prior_assertion_uuid=None, replacement_assertion_uuid=None, limit=100, "
         "after=None, cancellation=None)",
         "Return deterministic branch-preserving assertion-supersession history."),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(native.KnotWright, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc)


def test_current_status_and_the_bundle(project):
    actor = new_uuid()
    prior, prior_event = project.assertion(actor_uuid=actor)
    statusless = project.kw.assertion_status(prior)
    assert statusless.num_rows == 0 and statusless.column_names == STATUS_COLUMNS
    recorded = project.kw.record_assertion_status(
        operation_uuid=new_uuid(), status_event_uuid=new_uuid(), assertion_uuid=prior,
        status="supported", provenance_uuid=prior_event, actor_uuid=actor)
    assert project.kw.assertion_status(prior).equals(recorded)
    with pytest.raises(native.ValidationError,
                       match="actor_uuid does not match the provenance event"):
        project.kw.record_assertion_status(
            operation_uuid=new_uuid(), status_event_uuid=new_uuid(), assertion_uuid=prior,
            status="refuted", provenance_uuid=prior_event, actor_uuid=new_uuid())
    with pytest.raises(native.ValidationError,
                       match="superseded status requires the atomic supersession API"):
        project.kw.record_assertion_status(
            operation_uuid=new_uuid(), status_event_uuid=new_uuid(), assertion_uuid=new_uuid(),
            status="superseded", provenance_uuid=prior_event)
    with pytest.raises(native.ValidationError, match="assertion was not found") as err:
        project.kw.assertion_status(new_uuid())
    assert err.value.code == "KW_NOT_FOUND"

    arguments = dict(operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="bundled",
                     graph_refs=project.refs(), status_event_uuid=new_uuid(),
                     status="hypothesis")
    bundled = project.kw.create_assertion_with_status(**arguments)
    assert bundled.column_names == STATUS_COLUMNS
    assert project.kw.create_assertion_with_status(**arguments).equals(bundled)
    with pytest.raises(native.StorageError,
                       match="assertion-status bundle identity was reused") as err:
        project.kw.create_assertion_with_status(**dict(arguments, claim="other"))
    assert err.value.code == "KW_IDEMPOTENCY_CONFLICT"


def test_supersession_with_its_paired_status(project, tmp_path):
    prior, prior_event = project.assertion()
    recorded = project.kw.record_assertion_status(
        operation_uuid=new_uuid(), status_event_uuid=new_uuid(), assertion_uuid=prior,
        status="supported", provenance_uuid=prior_event)
    replacement, _ = project.assertion()
    reasoning_uuid = project.reasoning(prior, prior_event)
    supersession = project.kw.supersede_assertion(
        operation_uuid=new_uuid(), supersession_uuid=new_uuid(), prior_assertion_uuid=prior,
        replacement_assertion_uuid=replacement, status_event_uuid=new_uuid(),
        reasoning_uuid=reasoning_uuid, provenance_uuid=prior_event)
    assert supersession.column_names == SUPERSESSION_COLUMNS
    assert project.kw.assertion_status(prior).to_pylist()[0]["status"] == "superseded"
    assert project.kw.list_assertion_status(assertion_uuid=prior).num_rows == 2
    listed = project.kw.list_assertion_supersessions(prior_assertion_uuid=prior,
                                                     replacement_assertion_uuid=replacement)
    assert listed.equals(supersession)
    with pytest.raises(native.ValidationError, match="cycle detected"):
        project.kw.supersede_assertion(
            operation_uuid=new_uuid(), supersession_uuid=new_uuid(),
            prior_assertion_uuid=replacement, replacement_assertion_uuid=prior,
            status_event_uuid=new_uuid(),
            reasoning_uuid=project.reasoning(replacement, prior_event),
            provenance_uuid=prior_event)
    generation = current_generation(tmp_path)
    with pytest.raises(native.StorageError,
                       match="status event UUID was reused outside the supersession relation"):
        project.kw.supersede_assertion(
            operation_uuid=new_uuid(), supersession_uuid=new_uuid(), prior_assertion_uuid=prior,
            replacement_assertion_uuid=replacement,
            status_event_uuid=text_of(recorded.to_pylist()[0]["status_event_uuid"]),
            reasoning_uuid=reasoning_uuid, provenance_uuid=prior_event)
    assert current_generation(tmp_path) == generation


def test_conversion_orders(project):
    assertion_uuid, provenance_uuid = project.assertion()
    bad = "not-a-uuid"
    cases = [
        # The status before the actor; the graph references last.
        (lambda: project.kw.create_assertion_with_status(
            operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="c",
            graph_refs=[{"graph_kind": "node"}], status_event_uuid=new_uuid(),
            status="Supported", actor_uuid=bad),
         "unknown assertion status"),
        (lambda: project.kw.create_assertion_with_status(
            operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="c",
            graph_refs=[{"graph_kind": "node"}], status_event_uuid=new_uuid(),
            status="supported", actor_uuid=bad),
         'invalid UUID "not-a-uuid"'),
        # The actor right after the operation.
        (lambda: project.kw.record_assertion_status(
            operation_uuid=new_uuid(), status_event_uuid="also-bad", assertion_uuid=assertion_uuid,
            status="Supported", provenance_uuid=provenance_uuid, actor_uuid=bad),
         'invalid UUID "not-a-uuid"'),
        (lambda: project.kw.record_assertion_status(
            operation_uuid=new_uuid(), status_event_uuid=new_uuid(),
            assertion_uuid=assertion_uuid, status=" supported", provenance_uuid=bad),
         "unknown assertion status"),
        (lambda: project.kw.supersede_assertion(
            operation_uuid=new_uuid(), supersession_uuid="also-bad",
            prior_assertion_uuid=assertion_uuid, replacement_assertion_uuid=new_uuid(),
            status_event_uuid=new_uuid(), reasoning_uuid=new_uuid(),
            provenance_uuid=provenance_uuid, actor_uuid=bad),
         'invalid UUID "not-a-uuid"'),
        # Supersession pages check the token before the filters; status pages after.
        (lambda: project.kw.list_assertion_supersessions(prior_assertion_uuid=bad, after="x"),
         "invalid page token"),
        (lambda: project.kw.list_assertion_status(assertion_uuid=bad, after="x"),
         'invalid UUID "not-a-uuid"'),
    ]
    for call, message in cases:
        with pytest.raises(native.ValidationError, match=message):
            call()
    with pytest.raises(TypeError, match="graph_refs entry requires graph_uuid"):
        project.kw.create_assertion_with_status(
            operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="c",
            graph_refs=[{"graph_kind": "node"}], status_event_uuid=new_uuid(), status="supported")
    with pytest.raises(TypeError, match="reasoning_uuid"):
        project.kw.supersede_assertion(
            operation_uuid=new_uuid(), supersession_uuid=new_uuid(),
            prior_assertion_uuid=assertion_uuid, replacement_assertion_uuid=new_uuid(),
            status_event_uuid=new_uuid(), reasoning_uuid=None, provenance_uuid=provenance_uuid)


def test_a_closed_engine_refuses_before_converting(project):
    project.kw.close()
    calls = [
        lambda: project.kw.record_assertion_status(
            operation_uuid="x", status_event_uuid="x", assertion_uuid="x", status="x",
            provenance_uuid="x"),
        lambda: project.kw.supersede_assertion(
            operation_uuid="x", supersession_uuid="x", prior_assertion_uuid="x",
            replacement_assertion_uuid="x", status_event_uuid="x", reasoning_uuid="x",
            provenance_uuid="x"),
        lambda: project.kw.assertion_status("x"),
        lambda: project.kw.list_assertion_supersessions(after="x"),
    ]
    for call in calls:
        with pytest.raises(native.LifecycleError,
                           match="operation on a closed KnotWright instance"):
            call()
