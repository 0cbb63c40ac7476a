import pytest

from knotwright import _knotwright_rs as native
from knowledge_project import STATUS_COLUMNS, Project, new_uuid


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


def test_a_closed_engine_refuses_before_converting(project):
    project.kw.close()
    calls = [
        lambda: project.kw.record_assertion_status(
            operation_uuid="x", status_event_uuid="x", assertion_uuid="x", status="x",
            provenance_uuid="x"),
        lambda: project.kw.assertion_status("x"),
    ]
    for call in calls:
        with pytest.raises(native.LifecycleError,
                           match="operation on a closed KnotWright instance"):
            call()
