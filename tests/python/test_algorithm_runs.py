import uuid

import pytest

from knotwright import _knotwright_rs as native

RUN_COLUMNS = [
    "run_uuid",
    "algorithm",
    "algorithm_version",
    "descriptor_version",
    "descriptor",
    "projection_fingerprint",
    "provenance_uuid",
    "started_at",
    "contract_version",
]


@pytest.fixture
def project(tmp_path):
    kw = native.KnotWright(str(tmp_path))
    for capability in ("knowledge", "provenance"):
        kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id=capability,
                             capability_version=1)
    return kw


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("algorithm_run", "($self, run_uuid, *, cancellation=None)",
         "Return one immutable algorithm-run identity."),
        ("list_algorithm_runs",
         "($self, *, algorithm=None, limit=100, after=None, cancellation=None)",
         "Return one deterministic generation-bound run page."),
        ("algorithm_run_events",
         "($self, run_uuid, *, limit=100, after=None, cancellation=None)",
         "Return one deterministic generation-bound lifecycle page."),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(native.KnotWright, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc)


def test_a_project_without_runs_lists_an_empty_page(project):
    table = project.list_algorithm_runs()
    assert table.num_rows == 0
    assert table.column_names == RUN_COLUMNS
    assert table.schema.metadata is None or b"knotwright.next_page_token" not in table.schema.metadata
    assert project.list_algorithm_runs(algorithm="rank.pagerank", limit=5).num_rows == 0


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda kw: kw.algorithm_run(str(uuid.UUID(int=0))), native.ValidationError,
         "run_uuid must not be nil"),
        (lambda kw: kw.algorithm_run(str(uuid.uuid4())), native.ValidationError,
         "algorithm run was not found"),
        (lambda kw: kw.algorithm_run_events(uuid.uuid4()), native.ValidationError,
         "algorithm run was not found"),
        (lambda kw: kw.algorithm_run("not a uuid"), native.ValidationError, "invalid UUID"),
        (lambda kw: kw.list_algorithm_runs(algorithm="pagerank"), native.ValidationError,
         "algorithm must be verb.name"),
        (lambda kw: kw.list_algorithm_runs(algorithm="rnk.pagerank"), native.ValidationError,
         "unknown algorithm verb"),
        (lambda kw: kw.list_algorithm_runs(algorithm="rank.nope"), native.ValidationError,
         "unknown algorithm ID"),
        (lambda kw: kw.list_algorithm_runs(limit=0), native.ValidationError,
         "page limit must be in 1..=10000"),
        (lambda kw: kw.list_algorithm_runs(after="kw-page-v1:zz:1"), native.ValidationError,
         "invalid page token"),
    ],
)
def test_bad_arguments_are_refused(project, call, error, message):
    with pytest.raises(error, match=message):
        call(project)


def test_a_cancelled_read_stops(project):
    token = native.CancellationToken()
    token.cancel()
    with pytest.raises(native.ValidationError, match="operation was cancelled"):
        project.list_algorithm_runs(cancellation=token)


def test_a_closed_engine_refuses_the_reads(project):
    project.close()
    with pytest.raises(native.LifecycleError):
        project.list_algorithm_runs()
