import uuid

import pytest

from knotwright import _knotwright_rs as native

REPORT_KEYS = [
    "artifact_effective_generation",
    "artifact_fingerprint",
    "artifact_source_generation",
    "project_generation_uuid",
    "reason",
    "source_topology_fingerprint",
    "source_topology_generation",
    "state",
]


@pytest.fixture
def project(tmp_path):
    kw = native.KnotWright(str(tmp_path))
    kw.execute("CREATE (:Person {name: 'a'})-[:KNOWS]->(:Person {name: 'b'})")
    return kw


def generation_of(kw):
    return str(uuid.UUID(bytes=kw.project_capabilities().column("generation_uuid")[0].as_py()))


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("inspect_adjacency", "($self)",
         "Inspect the derived adjacency index without rebuilding it."),
        ("rebuild_adjacency", "($self, *, cancellation=None)",
         "Rebuild adjacency with an optional shared cancellation token."),
        ("index_adjacency", "($self)", "Explicitly build the derived CSR adjacency index."),
        ("index", "($self, label, **kwargs)",
         "Build, reuse, or replace one graph-native text/vector search index."),
        ("inspect_text_index", "($self, label, *, properties=None)",
         "Inspect a graph-native text index without building it."),
        ("enable_capability",
         "($self, *, operation_uuid, capability_id, capability_version, actor_uuid=None)",
         "Atomically enable one registered project capability."),
        ("project_capabilities", "($self)", None),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(native.KnotWright, name)
    assert method.__text_signature__ == signature
    if doc is not None:
        assert method.__doc__.startswith(doc)


def test_adjacency_reports_follow_the_index(project):
    before = project.inspect_adjacency()
    assert list(before) == REPORT_KEYS
    assert before["state"] != "current"

    built = project.index_adjacency()
    assert list(built) == REPORT_KEYS
    assert built["state"] == "current" and built["reason"] is None
    # The rebuild published a generation, and the report names it.
    assert built["project_generation_uuid"] == generation_of(project)
    assert project.inspect_adjacency() == built

    again = project.rebuild_adjacency(cancellation=native.CancellationToken())
    assert again["state"] == "current"
    assert again["project_generation_uuid"] != built["project_generation_uuid"]


def test_rebuild_honours_a_cancelled_token_and_checks_its_type(project):
    token = native.CancellationToken()
    token.cancel()
    generation = generation_of(project)
    with pytest.raises(native.ValidationError, match="operation was cancelled") as caught:
        project.rebuild_adjacency(cancellation=token)
    assert caught.value.code == "KW_CANCELLED"
    assert generation_of(project) == generation
    with pytest.raises(TypeError):
        project.rebuild_adjacency(cancellation="soon")


def test_legacy_index_builds_the_adjacency_index(project):
    assert project.index("adjacency") is None
    assert project.inspect_adjacency()["state"] == "current"


@pytest.mark.parametrize(
    "label,kwargs,error,message",
    [
        ("Person", {}, native.ValidationError,
         "search index requires text fields (properties/rebuild) or vector fields "
         "(node/vector/space)"),
        ("Person", {"bogus": 1}, native.ValidationError, "unknown search index keyword bogus"),
        ("Person", {"rebuild": True, "space": "s"}, native.ValidationError,
         "text index fields (properties/rebuild) cannot be combined with vector index fields "
         "(node/vector/space)"),
        ("Person", {"node": "00000000-0000-4000-8000-000000000000", "vector": [1.0]},
         native.ValidationError, "vector index requires space"),
        ("Person", {"space": "s"}, native.ValidationError, "vector index requires node"),
        # With a keyword, "adjacency" is an ordinary label.
        ("adjacency", {"properties": None}, native.ValidationError,
         'unknown search label "adjacency"'),
        ("Person", {"node": "00000000-0000-4000-8000-000000000000", "vector": [1.0],
                    "space": "s"}, native.ValidationError, "node selector matched no nodes"),
    ],
)
def test_search_index_forms(project, label, kwargs, error, message):
    with pytest.raises(error) as caught:
        project.index(label, **kwargs)
    if message is not None:
        assert str(caught.value) == message


def test_enable_capability_table(project):
    generation = generation_of(project)
    graph = project.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="graph",
                                      capability_version=1)
    assert graph.schema.metadata[b"knotwright.contract.id"] == b"project_capability"
    assert generation_of(project) == generation  # graph at version 1 publishes nothing

    with pytest.raises(native.StorageError) as caught:
        project.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="valid_time",
                                  capability_version=1)
    assert caught.value.code == "KW_CAPABILITY_DISABLED"
    for capability in ("epistemic", "valid_time"):
        table = project.enable_capability(operation_uuid=str(uuid.uuid4()),
                                          capability_id=capability, capability_version=1)
    rows = {r["capability_id"]: r["support"] for r in table.to_pylist()}
    assert rows["epistemic"] == rows["valid_time"] == "supported"
    assert generation_of(project) != generation


@pytest.mark.parametrize(
    "capability_id,version,error,code,message",
    [
        ("Knowledge", 1, native.ValidationError, "KW_VALIDATION", 'unknown capability "Knowledge"'),
        ("workspace", 1, native.ValidationError, "KW_VALIDATION", 'unknown capability "workspace"'),
        ("knowledge", 2, native.StorageError, "KW_UNSUPPORTED_CAPABILITY_VERSION",
         "unsupported capability knowledge@2"),
        ("graph", 2, native.StorageError, "KW_UNSUPPORTED_CAPABILITY_VERSION",
         "unsupported capability graph@2"),
    ],
)
def test_enable_capability_refusals(project, capability_id, version, error, code, message):
    with pytest.raises(error) as caught:
        project.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id=capability_id,
                                  capability_version=version)
    assert caught.value.code == code
    assert str(caught.value) == message


def test_enable_capability_arguments(project):
    with pytest.raises(OverflowError):
        project.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="knowledge",
                                  capability_version=-1)
    with pytest.raises(TypeError):
        project.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="knowledge")


def test_a_project_with_run_capabilities_reopens(tmp_path):
    kw = native.KnotWright(str(tmp_path))
    for capability in ("knowledge", "provenance"):
        kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id=capability,
                             capability_version=1)
    kw.close()
    reopened = native.KnotWright(str(tmp_path))
    ids = reopened.project_capabilities().column("capability_id").to_pylist()
    assert {"knowledge", "provenance"} <= set(ids)


@pytest.mark.parametrize(
    "capability,tables",
    [
        ("knowledge", ["algorithm_run_events", "algorithm_runs", "assertion_graph_refs",
                       "assertions", "confidence_assessments", "confidence_inputs", "evidence"]),
        ("epistemic", ["algorithm_interpretation_attachments", "assertion_status_events",
                       "assertion_supersessions", "hypothesis_groups",
                       "hypothesis_membership_events", "hypothesis_selection_events",
                       "reasoning"]),
    ],
)
def test_an_enabled_namespace_starts_with_all_its_tables_empty(tmp_path, capability, tables):
    import json

    kw = native.KnotWright(str(tmp_path))
    kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id=capability,
                         capability_version=1)
    current = json.loads((tmp_path / "CURRENT").read_text())
    manifest = json.loads(
        (tmp_path / "generations" / current["generation_uuid"] / "manifest.json").read_text())
    written = sorted((p["record_family_id"], p["row_count"]) for p in manifest["participants"]
                     if p["capability_id"] == capability)
    assert written == [(table, 0) for table in tables]
    if capability == "knowledge":
        kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="provenance",
                             capability_version=1)
        assert kw.list_assertions().num_rows == 0
        assert kw.list_algorithm_runs().num_rows == 0
    kw.close()
    native.KnotWright(str(tmp_path)).close()
