"""A refusal in the knowledge, ontology, checkpoint and descriptor verbs keeps its fixed text and
tells the caller, in a note, the values the argument takes or where the value it wants comes
from."""

import datetime
import time

import pytest

from knowledge_project import Project, new_uuid

NOW = datetime.datetime(2026, 1, 2, tzinfo=datetime.timezone.utc)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    folder = tmp_path_factory.mktemp("knowledge")
    (folder / "project").mkdir()
    project = Project(folder / "project")
    project.folder = folder
    project.kw.enable_capability(operation_uuid=new_uuid(), capability_id="valid_time",
                                 capability_version=1)
    project.assertion_uuid, project.provenance_uuid = project.assertion()
    project.kw.checkpoint(name="first", idempotency_key=new_uuid())
    return project


def evidence(p, **changed):
    args = dict(operation_uuid=new_uuid(), evidence_uuid=new_uuid(),
                assertion_uuid=p.assertion_uuid, source_uuid=new_uuid(), source_kind="document",
                role="supports")
    return p.kw.attach_evidence(**(args | changed))


def reasoning(p, **changed):
    args = dict(operation_uuid=new_uuid(), reasoning_uuid=new_uuid(),
                assertion_uuid=p.assertion_uuid, kind="logical_inference",
                content_format="text/plain", content=b"because",
                provenance_uuid=p.provenance_uuid)
    return p.kw.record_reasoning(**(args | changed))


def status(p, **changed):
    args = dict(operation_uuid=new_uuid(), status_event_uuid=new_uuid(),
                assertion_uuid=p.assertion_uuid, status="supported",
                provenance_uuid=p.provenance_uuid)
    return p.kw.record_assertion_status(**(args | changed))


def confidence(p, **changed):
    args = dict(operation_uuid=new_uuid(), confidence_uuid=new_uuid(),
                assertion_uuid=p.assertion_uuid, policy="explicit", value=0.5)
    return p.kw.assess_confidence(**(args | changed))


def assertion(p, refs):
    return p.kw.create_assertion(operation_uuid=new_uuid(), assertion_uuid=new_uuid(),
                                 claim="x", graph_refs=refs)


def belief(p, **changed):
    args = dict(transaction_cutoff=time.time_ns() // 1000, included_statuses=["supported"],
                statusless="exclude", supersession_branches="reject",
                hypotheses="exclude_unselected_group")
    return p.kw.resolve_belief_projection(**(args | changed))


def validity(p, **changed):
    args = dict(operation_uuid=new_uuid(), validity_event_uuid=new_uuid(),
                assertion_uuid=p.assertion_uuid, provenance_uuid=p.provenance_uuid)
    return p.kw.record_assertion_validity(**(args | changed))


def group(p):
    group_uuid = new_uuid()
    p.kw.create_hypothesis_group(operation_uuid=new_uuid(), group_uuid=group_uuid,
                                 question_key="who", provenance_uuid=p.provenance_uuid)
    return group_uuid


def stale_descriptor(p):
    descriptor = p.kw.prepare_rank_invocation("Person", by="pagerank")
    p.kw.execute("CREATE (:Person)")
    return p.kw.invoke_descriptor(descriptor)


def suggested(p):
    return p.kw.suggest_ontology("social", "1")


MICROS = "takes a time as an int of microseconds since 1970-01-01 UTC"

# (call, exception, text the refusal keeps, what its note says)
REFUSALS = [
    (lambda p: evidence(p, source_kind="paper"), "ValidationError",
     "unknown evidence source kind", '"document", "observation", "graph_node" and "graph_edge"'),
    (lambda p: evidence(p, role="support"), "ValidationError", "unknown evidence role",
     '"supports", "contradicts" and "context"'),
    (lambda p: status(p, status="accepted"), "ValidationError", "unknown assertion status",
     '"superseded" is recorded by supersede_assertion'),
    (lambda p: belief(p, included_statuses=["accepted"]), "ValidationError",
     "included_statuses contains an unknown status", '"retracted" and "superseded"'),
    (lambda p: reasoning(p, kind="inference"), "ValidationError", "unknown reasoning kind",
     '"logical_inference"'),
    (lambda p: reasoning(p, content_format="text"), "ValidationError",
     "unknown reasoning content format", '"text/plain", "text/markdown" and "application/json"'),
    (lambda p: reasoning(p, provenance_uuid=new_uuid()), "ValidationError",
     "provenance event was not found", "list_provenance_history() lists them"),
    (lambda p: status(p, reasoning_uuid=p.reasoning(p.assertion()[0], p.provenance_uuid)),
     "ValidationError", "reasoning record for assertion was not found",
     "stored for this same assertion"),
    (lambda p: p.kw.record_hypothesis_membership(
        operation_uuid=new_uuid(), membership_event_uuid=new_uuid(), group_uuid=group(p),
        assertion_uuid=p.assertion_uuid, action="added", provenance_uuid=p.provenance_uuid,
        reasoning_uuid=p.reasoning(p.assertion()[0], p.provenance_uuid)),
     "ValidationError", "reasoning was not found", "recorded for the same assertion"),
    (lambda p: confidence(p, policy="min"), "ValidationError", "unknown confidence policy",
     '"conservative_min"'),
    (lambda p: p.kw.diff_checkpoints(from_checkpoint="first", scope="nodes"), "ValidationError",
     "invalid checkpoint diff scope", '"summary", "graph", "ontology"'),
    (lambda p: p.kw.diff_checkpoints(from_checkpoint="first", detail="rows"), "ValidationError",
     "invalid checkpoint diff detail", 'detail is "summary" or "records"'),
    (lambda p: p.kw.checkpoint(name="a/b", idempotency_key=new_uuid()), "ValidationError",
     "checkpoint name is not canonical NFC content or violates the 1-128 byte grammar",
     "letters, digits, spaces, '-', '.' and '_'"),
    (lambda p: p.kw.open_checkpoint("First"), "StorageError", "checkpoint name does not exist",
     "list_checkpoints() lists the checkpoints there are"),
    (lambda p: p.kw.checkpoint(name="first", idempotency_key=new_uuid()), "StorageError",
     "checkpoint name already exists", "choose another, or delete_checkpoint"),
    (stale_descriptor, "ValidationError",
     "the graph projection changed after descriptor preparation",
     "prepare it again on the current graph"),
    (lambda p: p.kw.open_checkpoint("first").execute("RETURN $x AS x", {"x": 1}), "TypeError",
     "takes 1 positional arguments but 2 were given", "takes the statement alone, without "
     "parameters"),
    (lambda p: assertion(p, [{"graph_uuid": p.knows, "graph_kind": "node", "role": "subject",
                              "ordinal": 0}]),
     "ValidationError", "assertion graph UUID was not found", 'a relationship given as "node"'),
    (lambda p: assertion(p, [p.ada]), "TypeError", "graph_refs entries must be dictionaries",
     'In graph_refs[0]. Each graph_refs entry is a dict {"graph_uuid"'),
    (lambda p: assertion(p, [{"graph_uuid": p.ada, "graph_kind": "node", "role": "subject",
                              "ordinal": 0}, {"graph_uuid": p.bob, "graph_kind": "node"}]),
     "TypeError", "graph_refs entry requires role", "In graph_refs[1]."),
    (lambda p: p.kw.create_assertion_with_evidence(
        operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="x", graph_refs=p.refs(),
        evidence=[{"evidence_uuid": new_uuid(), "source_uuid": new_uuid(), "source_kind": "paper",
                   "role": "supports"}]),
     "TypeError", "unknown evidence source kind", 'In evidence[0]. Each evidence entry is a dict'),
    (lambda p: reasoning(p, content="because"), "TypeError", "argument 'content'",
     "pass text.encode() for a str"),
    (lambda p: p.kw.epistemic_snapshot(transaction_cutoff=NOW), "TypeError",
     "argument 'transaction_cutoff'", "transaction_cutoff " + MICROS),
    (lambda p: p.kw.apply_valid_time(transaction_cutoff=time.time_ns() // 1000,
                                     valid_time=NOW.isoformat()),
     "TypeError", "argument 'valid_time'", "valid_time " + MICROS),
    (lambda p: validity(p, valid_from=NOW.timestamp()), "TypeError", "argument 'valid_from'",
     "valid_from " + MICROS),
    (lambda p: belief(p, transaction_cutoff=NOW), "TypeError", "argument 'transaction_cutoff'",
     "int(value.timestamp() * 1_000_000)"),
    (lambda p: p.kw.export_ontology("suggested", str(p.folder / "o.yaml"), "yaml"),
     "ValidationError", "document is required for suggested ontology export",
     'kw.suggest_ontology(ontology_id, version)["document"]'),
    (lambda p: p.kw.export_ontology("suggested", str(p.folder / "o.json"), "json",
                                    document=suggested(p)),
     "ValidationError", "missing field `ontology_id`", 'pass that entry (answer["document"])'),
    (lambda p: p.kw.validate_ontology({"id": "social"}), "ValidationError",
     "missing field `ontology_id`", "An ontology document is a dict of ontology_id, version"),
    (lambda p: p.kw.validate_ontology(str(p.folder / "o.json")), "ValidationError",
     "invalid type: string", "load_ontology(path) and adopt_ontology(path, mode, ...) read a file"),
    (lambda p: p.kw.load_ontology(str(p.folder / "none.yaml")), "OntologyError",
     "failed to load ontology: I/O error reading ontology", "No ontology file at "),
    (lambda p: p.kw.adopt_ontology(str(p.folder / "none.yaml"), "advisory",
                                   operation_uuid=new_uuid()),
     "OntologyError", "failed to load ontology: I/O error reading ontology", "none.yaml"),
]


@pytest.mark.parametrize("call,exception,text,note", REFUSALS,
                         ids=[r[2][:40] + "-" + r[3][:12] for r in REFUSALS])
def test_a_refusal_notes_the_values_its_argument_takes(project, call, exception, text, note):
    with pytest.raises(Exception) as info:
        call(project)
    assert type(info.value).__name__ == exception
    assert str(info.value).startswith(text) or text in str(info.value), str(info.value)
    notes = getattr(info.value, "__notes__", [])
    assert any(note in n for n in notes), notes


@pytest.mark.parametrize("accepted", [
    lambda p: evidence(p, source_kind="observation", role="context"),
    lambda p: status(p, status="disputed"),
    lambda p: reasoning(p, kind="decision_rationale", content_format="application/json",
                        content=b"{}"),
    lambda p: p.kw.diff_checkpoints(from_checkpoint="first", scope="knowledge", detail="records"),
    lambda p: p.kw.checkpoint(name="v1.2 baseline_x-y", idempotency_key=new_uuid()),
    lambda p: validity(p, valid_from=int(NOW.timestamp() * 1_000_000)),
    lambda p: p.kw.export_ontology("suggested", str(p.folder / "draft.yaml"), "yaml",
                                   document=suggested(p)["document"]) or p.kw.validate_ontology(
        suggested(p)["document"])["valid"] and p.kw.execute("RETURN 1"),
])
def test_the_values_a_note_names_are_taken(project, accepted):
    assert accepted(project).num_rows >= 0
