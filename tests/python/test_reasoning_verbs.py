import pytest

from knotwright import _knotwright_rs as native
from knowledge_project import REASONING_COLUMNS, Project, new_uuid


@pytest.fixture
def project(tmp_path):
    return Project(tmp_path)


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("record_reasoning",
         "($self, *, operation_uuid, reasoning_uuid, assertion_uuid, kind, content_format, "
         "content, provenance_uuid, supersedes_reasoning_uuid=None, actor_uuid=None)",
         "Atomically append one immutable reasoning record."),
        ("reasoning", "($self, reasoning_uuid, *, cancellation=None)",
         "Return one exact immutable reasoning record."),
        ("list_reasoning",
         "($self, *, assertion_uuid=None, limit=100, after=None, cancellation=None)",
         "Return deterministic immutable reasoning history."),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(native.KnotWright, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc)


def test_content_is_stored_byte_for_byte(project):
    assertion_uuid, provenance_uuid = project.assertion()
    reasoning_uuid = new_uuid()
    content = bytes([0x7B, 0x7D, 0x0A])  # "{}\n", given as a list of integers
    recorded = project.kw.record_reasoning(
        operation_uuid=new_uuid(), reasoning_uuid=reasoning_uuid, assertion_uuid=assertion_uuid,
        kind="evidence_interpretation", content_format="application/json",
        content=list(content), provenance_uuid=provenance_uuid)
    assert recorded.column_names == REASONING_COLUMNS
    assert recorded.to_pylist()[0]["content"] == content
    assert project.kw.reasoning(reasoning_uuid).equals(recorded)
    amendment = project.kw.record_reasoning(
        operation_uuid=new_uuid(), reasoning_uuid=new_uuid(), assertion_uuid=assertion_uuid,
        kind="methodological_note", content_format="text/plain", content=bytearray(b"again"),
        provenance_uuid=provenance_uuid, supersedes_reasoning_uuid=reasoning_uuid)
    history = project.kw.list_reasoning(assertion_uuid=assertion_uuid)
    assert history.to_pylist() == recorded.to_pylist() + amendment.to_pylist()
    with pytest.raises(native.ValidationError, match="reasoning record was not found") as err:
        project.kw.reasoning(new_uuid())
    assert err.value.code == "KW_NOT_FOUND"


def test_conversion_orders(project):
    assertion_uuid, provenance_uuid = project.assertion()
    bad = "not-a-uuid"

    def record(**overrides):
        arguments = dict(operation_uuid=new_uuid(), reasoning_uuid=new_uuid(),
                         assertion_uuid=assertion_uuid, kind="Logical_inference",
                         content_format="text/PLAIN", content=b"x",
                         provenance_uuid=provenance_uuid)
        arguments.update(overrides)
        return project.kw.record_reasoning(**arguments)

    cases = [
        # UUIDs first (the provenance and amendment before the actor), then the kind, then the
        # content format.
        (lambda: record(provenance_uuid=bad, actor_uuid="bad-actor"), 'invalid UUID "not-a-uuid"'),
        (lambda: record(supersedes_reasoning_uuid=bad, actor_uuid="bad-actor"),
         'invalid UUID "not-a-uuid"'),
        (lambda: record(actor_uuid=bad), 'invalid UUID "not-a-uuid"'),
        (lambda: record(), "unknown reasoning kind"),
        (lambda: record(kind="logical_inference"), "unknown reasoning content format"),
        (lambda: project.kw.list_reasoning(assertion_uuid=bad, after="x"),
         'invalid UUID "not-a-uuid"'),
    ]
    for call, message in cases:
        with pytest.raises(native.ValidationError, match=message):
            call()
    with pytest.raises(TypeError, match="content"):
        record(kind="logical_inference", content_format="text/plain", content="text")
    with pytest.raises(OverflowError):
        project.kw.list_reasoning(limit=-1)


def test_the_actor_must_be_the_named_events_own(project):
    actor = new_uuid()
    assertion_uuid, provenance_uuid = project.assertion(actor_uuid=actor)

    def record(actor_uuid):
        return project.kw.record_reasoning(
            operation_uuid=new_uuid(), reasoning_uuid=new_uuid(), assertion_uuid=assertion_uuid,
            kind="logical_inference", content_format="text/plain", content=b"x",
            provenance_uuid=provenance_uuid, actor_uuid=actor_uuid)

    assert record(actor).num_rows == 1
    assert record(None).num_rows == 1
    with pytest.raises(native.ValidationError,
                       match="actor_uuid does not match the provenance event") as err:
        record(new_uuid())
    assert err.value.code == "KW_VALIDATION"
