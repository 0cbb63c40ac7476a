"""Validity events, the epistemic snapshot and valid time from Python: signatures, argument
forms, and the tables a program gets back."""
import uuid

import pyarrow as pa
import pytest

from knotwright import _knotwright_rs as native
from knowledge_project import NIL, TOKEN_KEY, Project, current_generation, new_uuid, text_of, \
    token_of

VALIDITY_COLUMNS = ["validity_event_uuid", "assertion_uuid", "valid_from", "valid_to",
                    "reasoning_uuid", "provenance_uuid", "recorded_at", "contract_version"]
SNAPSHOT_COLUMNS = ["entity_kind", "assertion_uuid", "group_uuid", "question_key", "status",
                    "status_event_uuid", "reasoning_history_uuids", "reasoning_leaf_uuids",
                    "superseded_by_assertion_uuids", "current_member_assertion_uuids",
                    "selected_assertion_uuid", "source_record_uuids", "transaction_cutoff",
                    "resolution_policy", "snapshot_fingerprint"]
VALID_TIME_COLUMNS = ["assertion_uuid", "validity_event_uuid", "interpretation", "is_valid",
                      "transaction_cutoff", "valid_time", "policy_version", "result_fingerprint"]
LATE = 4_000_000_000_000_000  # in 2096


@pytest.fixture
def project(tmp_path):
    p = Project(tmp_path)
    p.kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="valid_time",
                           capability_version=1)
    return p


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("record_assertion_validity",
         "($self, *, operation_uuid, validity_event_uuid, assertion_uuid, provenance_uuid, "
         "valid_from=None, valid_to=None, reasoning_uuid=None, actor_uuid=None)",
         "Append one immutable assertion valid-time event."),
        ("list_assertion_validity",
         "($self, *, assertion_uuid=None, limit=100, after=None, cancellation=None)",
         "Return deterministic append-only assertion validity history."),
        ("epistemic_snapshot", "($self, *, transaction_cutoff)",
         "Reconstruct one deterministic transaction-time snapshot"),
        ("apply_valid_time", "($self, *, transaction_cutoff, valid_time)",
         "Apply valid time after resolving the mandatory transaction-time cutoff."),
        ("provenance_event", "($self, provenance_uuid, *, cancellation=None)",
         "Return one exact provenance event as a `pyarrow.Table`."),
        ("list_provenance_history",
         "($self, *, subject_uuid=None, operation_uuid=None, limit=100, after=None, "
         "cancellation=None)",
         "Return one deterministic generation-bound provenance history page."),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(native.KnotWright, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc)


def record(project, assertion, provenance, **kwargs):
    event = new_uuid()
    table = project.kw.record_assertion_validity(
        operation_uuid=new_uuid(), validity_event_uuid=event, assertion_uuid=assertion,
        provenance_uuid=provenance, **kwargs)
    return event, table


def test_record_list_and_apply(project, tmp_path):
    a, a_event = project.assertion()
    b, _ = project.assertion()
    event, row = record(project, a, a_event, valid_from=100, valid_to=200)
    assert row.column_names == VALIDITY_COLUMNS and row.num_rows == 1
    stored = row.to_pylist()[0]
    assert (text_of(stored["validity_event_uuid"]), stored["valid_to"].timestamp()) == \
        (event, 200 / 1e6)
    published = current_generation(tmp_path)
    replay = project.kw.record_assertion_validity(
        operation_uuid=new_uuid(), validity_event_uuid=event, assertion_uuid=a,
        provenance_uuid=a_event, valid_from=100, valid_to=200)
    assert replay.equals(row) and current_generation(tmp_path) == published
    with pytest.raises(native.KnotWrightError) as reused:
        project.kw.record_assertion_validity(
            operation_uuid=new_uuid(), validity_event_uuid=event, assertion_uuid=a,
            provenance_uuid=a_event, valid_from=100, valid_to=201)
    assert reused.value.code == "KW_IDEMPOTENCY_CONFLICT"
    assert str(reused.value) == "validity event UUID was reused for different content"

    listed = project.kw.list_assertion_validity(assertion_uuid=a)
    assert listed.equals(row) and TOKEN_KEY not in (listed.schema.metadata or {})
    empty = project.kw.list_assertion_validity(assertion_uuid=b)
    assert empty.num_rows == 0 and empty.column_names == VALIDITY_COLUMNS

    judged = project.kw.apply_valid_time(transaction_cutoff=LATE, valid_time=150)
    assert judged.column_names == VALID_TIME_COLUMNS
    assert judged.schema.metadata == {b"knotwright.valid_time.policy": b"half-open/1",
                                      b"knotwright.base_snapshot_unchanged": b"true"}
    rows = {text_of(r["assertion_uuid"]): r for r in judged.to_pylist()}
    assert (rows[a]["interpretation"], rows[a]["is_valid"]) == ("interpreted", True)
    assert (rows[b]["interpretation"], rows[b]["is_valid"], rows[b]["validity_event_uuid"]) == \
        ("uninterpreted", None, None)
    assert len({r["result_fingerprint"] for r in rows.values()}) == 1
    assert project.kw.apply_valid_time(transaction_cutoff=LATE, valid_time=150).equals(judged)
    outside = project.kw.apply_valid_time(transaction_cutoff=LATE, valid_time=200)
    assert {text_of(r["assertion_uuid"]): r["is_valid"] for r in outside.to_pylist()}[a] is False


def test_argument_forms(project):
    a, a_event = project.assertion()
    kw = project.kw
    base = dict(operation_uuid=new_uuid(), validity_event_uuid=new_uuid(), assertion_uuid=a,
                provenance_uuid=a_event)
    for bad in ({"valid_from": 2.5}, {"valid_to": "10"}):
        with pytest.raises(TypeError, match=next(iter(bad))):
            kw.record_assertion_validity(**base, **bad)
    with pytest.raises(OverflowError):
        kw.record_assertion_validity(**base, valid_from=2 ** 63)
    with pytest.raises(TypeError, match="reasoning_uuid"):
        kw.record_assertion_validity(**base, reasoning_uuid=uuid.UUID(new_uuid()))
    # UUIDs convert in order: the actor's text before the event's.
    with pytest.raises(native.ValidationError, match="invalid UUID \"bad-actor\""):
        kw.record_assertion_validity(**{**base, "validity_event_uuid": "bad-event"},
                                     actor_uuid="bad-actor")
    with pytest.raises(native.ValidationError) as nil:
        kw.record_assertion_validity(**{**base, "operation_uuid": NIL})
    assert str(nil.value) == "operation_uuid must not be nil"
    with pytest.raises(native.ValidationError) as reversed_interval:
        kw.record_assertion_validity(**base, valid_from=5, valid_to=4)
    assert reversed_interval.value.code == "KW_VALIDATION"
    with pytest.raises(native.ValidationError) as page:
        kw.list_assertion_validity(limit=0)
    assert str(page.value) == "page limit must be in 1..=10000"
    with pytest.raises(TypeError, match="transaction_cutoff"):
        kw.epistemic_snapshot(transaction_cutoff=1.0)
    with pytest.raises(OverflowError):
        kw.epistemic_snapshot(transaction_cutoff=2 ** 63)
    with pytest.raises(TypeError):
        kw.apply_valid_time(transaction_cutoff=0)
    assert kw.apply_valid_time(transaction_cutoff=-(2 ** 63), valid_time=-1).num_rows == 0
    kw.close()
    for call in (lambda: kw.epistemic_snapshot(transaction_cutoff=0),
                 lambda: kw.apply_valid_time(transaction_cutoff=0, valid_time=0),
                 lambda: kw.record_assertion_validity(**base),
                 lambda: kw.list_assertion_validity()):
        with pytest.raises(native.LifecycleError):
            call()


def test_snapshot_follows_the_cutoff(project):
    a, a_event = project.assertion()
    reasoning = project.reasoning(a, a_event)
    rows = project.kw.list_reasoning(assertion_uuid=a).to_pylist()
    recorded = int(rows[0]["recorded_at"].timestamp() * 1e6)
    snapshot = project.kw.epistemic_snapshot(transaction_cutoff=LATE)
    assert snapshot.column_names == SNAPSHOT_COLUMNS
    meta = snapshot.schema.metadata
    assert meta[b"knotwright.snapshot_policy"] == b"knotwright-epistemic-snapshot/1"
    row = snapshot.to_pylist()[0]
    assert row["entity_kind"] == "assertion" and text_of(row["assertion_uuid"]) == a
    assert [text_of(u) for u in row["reasoning_history_uuids"]] == [reasoning]
    assert meta[b"knotwright.snapshot_fingerprint"] == row["snapshot_fingerprint"].hex().encode()
    assert project.kw.epistemic_snapshot(transaction_cutoff=LATE).equals(snapshot)
    # Before the reasoning record, the assertion has no history yet.
    earlier = project.kw.epistemic_snapshot(transaction_cutoff=recorded - 1).to_pylist()
    assert [r["reasoning_history_uuids"] for r in earlier] in ([[]], [])
    empty = project.kw.epistemic_snapshot(transaction_cutoff=-1)
    assert empty.num_rows == 0 and empty.column_names == SNAPSHOT_COLUMNS
    assert b"knotwright.snapshot_fingerprint" in empty.schema.metadata
    assert isinstance(snapshot, pa.Table)
