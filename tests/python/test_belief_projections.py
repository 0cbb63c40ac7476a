"""Belief projections from Python: resolving a policy, recorded runs on the projection and
their attachments."""
import re
import uuid

import pyarrow as pa
import pytest

from knotwright import _knotwright_rs as native
from knowledge_project import Project, current_generation, new_uuid, text_of
from test_recorded_invocation import table_digest

LATE = 4_000_000_000_000_000


class Beliefs(Project):
    def __init__(self, path):
        super().__init__(path)
        self.kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="valid_time",
                                  capability_version=1)
        self.cy = text_of(self.kw.execute("CREATE (c:Person) RETURN c").to_pylist()[0]["c"]
                          ["node_uuid"])
        self.believed, event = self.assertion()  # about ada and bob
        self.status(self.believed, event, "supported")
        row = self.kw.create_assertion(
            operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="cy exists",
            graph_refs=[{"graph_uuid": self.cy, "graph_kind": "node", "role": "subject",
                         "ordinal": 0}]).to_pylist()[0]
        self.refuted = text_of(row["assertion_uuid"])
        self.status(self.refuted, text_of(row["provenance_uuid"]), "refuted")

    def status(self, assertion, event, status):
        self.kw.record_assertion_status(operation_uuid=new_uuid(), status_event_uuid=new_uuid(),
                                        assertion_uuid=assertion, status=status,
                                        provenance_uuid=event)

    def resolve(self, cutoff=LATE, **policy):
        arguments = dict(transaction_cutoff=cutoff, included_statuses=["supported"],
                         statusless="exclude", supersession_branches="reject",
                         hypotheses="require_selected")
        arguments.update(policy)
        return self.kw.resolve_belief_projection(**arguments)


@pytest.fixture
def b(tmp_path):
    return Beliefs(tmp_path)


def without_last_column(table, keep_metadata):
    reduced = table.select(table.column_names[:-1])
    return reduced if keep_metadata else reduced.replace_schema_metadata(None)


def test_signatures():
    expected = {
        "resolve_belief_projection":
            "($self, *, transaction_cutoff, included_statuses, statusless, "
            "supersession_branches, hypotheses, valid_time=None)",
        "invoke_resolved_recorded":
            "($self, *, projection, operation_uuid, run_uuid, attachment_uuid, descriptor, "
            "actor_uuid=None, cancellation=None)",
        "attach_resolved_run":
            "($self, *, projection, operation_uuid, attachment_uuid, run_uuid, descriptor, "
            "actor_uuid=None)",
    }
    for name, signature in expected.items():
        assert getattr(native.KnotWright, name).__text_signature__ == signature
    assert native.KnotWright.invoke_resolved_recorded.__doc__.startswith(
        "Execute one neutral descriptor on a resolved projection and record its attachment.")
    assert native.ResolvedBeliefProjection.prepare_rank_invocation.__text_signature__ == \
        "($self, label, *, by, via=None, directed=True)"
    assert native.ResolvedBeliefProjection.prepare_analyze_invocation.__text_signature__ == \
        "($self, label=None, *, by, via=None, directed=True, weight=None, " \
        "partition_property=None, k=None)"


def test_the_projection_prepares_analyze_calls_directed_unless_told_otherwise(b):
    p = b.resolve()
    assert p.prepare_analyze_invocation("Person", by="fast_random_projection").canonical_bytes == \
        p.prepare_analyze_invocation("Person", by="fast_random_projection",
                                     directed=True).canonical_bytes
    assert p.prepare_analyze_invocation(by="bridges", directed=False).algorithm == "bridges"
    # graphsage's own default is undirected; here `directed=True` holds unless it is given.
    with pytest.raises(native.ValidationError, match="graphsage requires directed=false"):
        p.prepare_analyze_invocation("Person", by="graphsage")
    refusals = [
        (dict(by="node2vec", embedding_options={"seed": 1}),
         "ResolvedBeliefProjection.prepare_analyze_invocation() got an unexpected keyword "
         "argument 'embedding_options'"),
        (dict(by="is_dag", directed=None), "argument 'directed'"),
    ]
    for arguments, message in refusals:
        with pytest.raises(TypeError, match=re.escape(message)):
            p.prepare_analyze_invocation("Person", **arguments)


def test_a_recorded_run_on_the_projection_ranks_only_beliefs_and_attaches(b, tmp_path):
    p = b.resolve()
    assert p.transaction_cutoff == LATE and p.valid_time is None
    descriptor = p.prepare_rank_invocation("Person", by="pagerank")
    run, attachment = v7(), v7()
    r = b.kw.invoke_resolved_recorded(projection=p, operation_uuid=new_uuid(), run_uuid=run,
                                      attachment_uuid=attachment, descriptor=descriptor)
    assert isinstance(r, native.ResolvedRecordedAlgorithmResult)
    assert (r.attachment_state, r.attachment_error_code, r.run_uuid, r.attachment_uuid) == \
        ("attached", None, run, attachment)
    ranked = {text_of(u) for u in r.result.column("node_uuid").to_pylist()}
    assert ranked == {b.ada, b.bob}
    row = r.attachment.to_pylist()[0]
    assert row["policy_bytes"] == p.policy_bytes
    assert [row[k].hex() for k in ("policy_fingerprint", "snapshot_fingerprint",
                                   "graph_content_fingerprint")] == \
        [p.policy_fingerprint, p.snapshot_fingerprint, p.graph_content_fingerprint]
    assert text_of(row["source_generation_uuid"]) == p.source_generation_uuid
    assert [text_of(u) for u in row["source_record_uuids"]] == p.source_record_uuids
    assert row["descriptor_fingerprint"].hex() == descriptor.fingerprint

    # A retry answers with the stored row and publishes nothing.
    attach = dict(projection=p, operation_uuid=new_uuid(), attachment_uuid=attachment,
                  run_uuid=run, descriptor=descriptor)
    generation = current_generation(tmp_path)
    assert b.kw.attach_resolved_run(**attach).equals(r.attachment)
    assert current_generation(tmp_path) == generation

    # The same attachment UUID on a new run fails only the attachment.
    again = b.kw.invoke_resolved_recorded(projection=p, operation_uuid=new_uuid(), run_uuid=v7(),
                                          attachment_uuid=attachment, descriptor=descriptor)
    assert (again.attachment_state, again.attachment, again.attachment_error_code) == \
        ("attachment_failed", None, "KW_IDEMPOTENCY_CONFLICT")
    assert again.result.num_rows == 2

    # A descriptor prepared on the whole graph ran over the whole graph, not the beliefs.
    whole = b.kw.prepare_rank_invocation("Person", by="pagerank")
    whole_run = v7()
    b.kw.invoke_recorded(operation_uuid=new_uuid(), run_uuid=whole_run, descriptor=whole)
    refusals = [
        (dict(attach, actor_uuid=new_uuid()), native.StorageError,
         "attachment retry provenance does not match the original publication"),
        (dict(attach, attachment_uuid=v7(), run_uuid=whole_run, descriptor=whole),
         native.ValidationError, "attachment descriptor was not prepared on this projection"),
        (dict(attach, attachment_uuid=v7(), run_uuid=v7()), native.ValidationError,
         "algorithm run was not found"),
        (dict(attach, attachment_uuid=str(uuid.uuid4())), native.ValidationError,
         "attachment_uuid must be UUIDv7"),
        (dict(attach, attachment_uuid=v7(), run_uuid=whole_run), native.StorageError,
         "attachment descriptor does not match the completed run"),
    ]
    for arguments, error, message in refusals:
        generation = current_generation(tmp_path)
        with pytest.raises(error, match=message):
            b.kw.attach_resolved_run(**arguments)
        assert current_generation(tmp_path) == generation


def test_a_failed_run_is_not_attached(b):
    p = b.resolve()
    descriptor = p.prepare_rank_invocation("Person", by="pagerank")
    run = v7()
    # The projection's graph is not the project's: run here, the descriptor is stale.
    with pytest.raises(native.KnotWrightError):
        b.kw.invoke_recorded(operation_uuid=new_uuid(), run_uuid=run, descriptor=descriptor)
    with pytest.raises(native.ValidationError,
                       match="only a completed algorithm run can be attached") as err:
        b.kw.attach_resolved_run(projection=p, operation_uuid=new_uuid(), attachment_uuid=v7(),
                                 run_uuid=run, descriptor=descriptor)
    assert err.value.code == "KW_AMBIGUOUS_PROJECTION"


def test_snapshot_and_valid_time_fingerprints_follow_their_producers(b):
    p = b.resolve()
    q = b.resolve()
    assert (p.snapshot_fingerprint, p.graph_content_fingerprint, p.source_record_uuids) == \
        (q.snapshot_fingerprint, q.graph_content_fingerprint, q.source_record_uuids)
    snapshot = b.kw.epistemic_snapshot(transaction_cutoff=LATE)
    assert p.snapshot_fingerprint == snapshot.column("snapshot_fingerprint")[0].as_py().hex()
    assert p.snapshot_fingerprint == table_digest(without_last_column(snapshot, False)).hex()

    early = b.resolve(cutoff=0, valid_time=10)
    empty = b.kw.epistemic_snapshot(transaction_cutoff=0)
    assert empty.num_rows == 0
    assert early.snapshot_fingerprint == table_digest(without_last_column(empty, False)).hex()
    judged = b.kw.apply_valid_time(transaction_cutoff=0, valid_time=10)
    assert judged.num_rows == 0
    assert early.valid_time_fingerprint == table_digest(without_last_column(judged, True)).hex()
    assert early.valid_time == 10 and early.source_record_uuids == []


@pytest.mark.parametrize(
    "policy,error,message",
    [
        (dict(included_statuses="supported"), TypeError, "included_statuses"),
        (dict(included_statuses=["Supported"]), native.ValidationError,
         "included_statuses contains an unknown status"),
        (dict(included_statuses=["Supported"], statusless="Reject"), native.ValidationError,
         "included_statuses contains an unknown status"),
        (dict(statusless="Reject"), native.ValidationError,
         "statusless must be reject, exclude, or include"),
        (dict(supersession_branches="leaves"), native.ValidationError,
         "supersession_branches must be reject or include_all_leaves"),
        (dict(hypotheses="any"), native.ValidationError,
         "hypotheses must be require_selected, exclude_unselected_group, or "
         "include_all_current_members"),
        (dict(included_statuses=("supported", "supported")), native.ValidationError,
         "belief projection status policy contains a duplicate"),
        (dict(statusless="reject"), native.ValidationError,
         "statusless assertion requires explicit include or exclude policy"),
    ],
)
def test_policy_refusals(tmp_path, policy, error, message):
    b = Beliefs(tmp_path)
    b.kw.create_assertion(operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim="bare",
                          graph_refs=b.refs())
    with pytest.raises(error, match=message):
        b.resolve(**policy)


def v7():
    return new_uuid()
