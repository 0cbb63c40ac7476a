import pytest

from knotwright import _knotwright_rs as native
from knowledge_project import ASSESSMENT_COLUMNS, INPUT_COLUMNS, Project, new_uuid, text_of


@pytest.fixture
def project(tmp_path):
    return Project(tmp_path)


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("assess_confidence",
         "($self, *, operation_uuid, confidence_uuid, assertion_uuid, policy, value=None, "
         "input_confidence_uuids=None, actor_uuid=None)",
         "Atomically record one immutable confidence assessment."),
        ("confidence_assessment", "($self, confidence_uuid, *, cancellation=None)",
         "Return one exact immutable confidence assessment."),
        ("list_confidence_assessments",
         "($self, *, assertion_uuid=None, limit=100, after=None, cancellation=None)",
         "Return one deterministic generation-bound confidence page."),
        ("confidence_inputs",
         "($self, confidence_uuid, *, limit=100, after=None, cancellation=None)",
         "Return one assessment's immutable normalized input snapshot."),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(native.KnotWright, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc)


def test_conservative_minimum_over_committed_assessments(project):
    assertion_uuid, _ = project.assertion()
    low, high = sorted([new_uuid(), new_uuid()])
    for confidence_uuid, value in ((low, 0.4), (high, 0.7)):
        project.kw.assess_confidence(operation_uuid=new_uuid(), confidence_uuid=confidence_uuid,
                                     assertion_uuid=assertion_uuid, policy="explicit",
                                     value=value)
    combined = new_uuid()
    table = project.kw.assess_confidence(
        operation_uuid=new_uuid(), confidence_uuid=combined, assertion_uuid=assertion_uuid,
        policy="conservative_min", input_confidence_uuids=(high, low))
    assert table.column_names == ASSESSMENT_COLUMNS
    assert table.to_pylist()[0]["value"] == 0.4
    assert project.kw.confidence_assessment(combined).equals(table)
    inputs = project.kw.confidence_inputs(combined)
    assert inputs.column_names == INPUT_COLUMNS
    assert [(text_of(r["input_confidence_uuid"]), r["ordinal"]) for r in inputs.to_pylist()] == \
        [(low, 0), (high, 1)]
    explicit_inputs = project.kw.confidence_inputs(low)
    assert explicit_inputs.num_rows == 0 and explicit_inputs.column_names == INPUT_COLUMNS
    # An explicit assessment ignores the inputs it is given, even malformed ones.
    ignored = project.kw.assess_confidence(
        operation_uuid=new_uuid(), confidence_uuid=new_uuid(), assertion_uuid=assertion_uuid,
        policy="explicit", value=0.5, input_confidence_uuids=["not a uuid"])
    assert ignored.to_pylist()[0]["policy"] == "explicit"
    assert project.kw.list_confidence_assessments(assertion_uuid=assertion_uuid).num_rows == 4
    empty = project.kw.assess_confidence(
        operation_uuid=new_uuid(), confidence_uuid=new_uuid(), assertion_uuid=assertion_uuid,
        policy="conservative_min")
    assert empty.to_pylist()[0]["value"] is None


def test_conversion_orders(project):
    assertion_uuid, _ = project.assertion()
    bad = "not-a-uuid"

    def assess(**overrides):
        arguments = dict(operation_uuid=new_uuid(), confidence_uuid=new_uuid(),
                         assertion_uuid=assertion_uuid, policy="Explicit")
        arguments.update(overrides)
        return project.kw.assess_confidence(**arguments)

    cases = [
        # UUIDs (the actor last among them) before the policy.
        (lambda: assess(confidence_uuid=bad, actor_uuid="bad-actor"), 'invalid UUID "not-a-uuid"'),
        (lambda: assess(actor_uuid=bad), 'invalid UUID "not-a-uuid"'),
        (lambda: assess(), "unknown confidence policy"),
        (lambda: assess(policy="explicit", input_confidence_uuids=[bad]),
         "explicit requires value"),
        (lambda: assess(policy="conservative_min", value=0.5),
         "conservative_min does not accept explicit value"),
        (lambda: assess(policy="conservative_min", input_confidence_uuids=[new_uuid(), bad]),
         'invalid UUID "not-a-uuid"'),
        (lambda: project.kw.confidence_inputs(bad, after="x"), 'invalid UUID "not-a-uuid"'),
        (lambda: project.kw.confidence_inputs(new_uuid(), after="x"), "invalid page token"),
        (lambda: project.kw.list_confidence_assessments(limit=0),
         "page limit must be in 1..=10000"),
    ]
    for call, message in cases:
        with pytest.raises(native.ValidationError, match=message):
            call()
    # A bare text is no list of UUIDs, whatever the policy.
    with pytest.raises(TypeError, match="input_confidence_uuids"):
        assess(policy="explicit", value=0.5, input_confidence_uuids=new_uuid())
    with pytest.raises(native.ValidationError, match="confidence assessment was not found"):
        project.kw.confidence_inputs(new_uuid())
