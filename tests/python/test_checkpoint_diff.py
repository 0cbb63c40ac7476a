"""Checkpoint diffs over a small project: checkpoint "a" before and "b" after adding, removing
and changing nodes, adding an edge, recording an assertion and adopting an ontology."""
import uuid

import pyarrow as pa
import pytest

from knotwright import _knotwright_rs as native
from test_bulk import uuid7
from knowledge_project import Project, text_of, token_of

RECORD_COLUMNS = [
    "from_checkpoint_uuid", "to_checkpoint_uuid", "scope", "record_family_id", "record_uuid",
    "record_identity_fingerprint", "change_kind", "from_record_fingerprint",
    "to_record_fingerprint",
]
SUMMARY_COLUMNS = [
    "from_checkpoint_uuid", "to_checkpoint_uuid", "scope", "capability_id", "record_family_id",
    "change_kind", "from_row_count", "to_row_count", "from_schema_fingerprint",
    "to_schema_fingerprint", "from_content_sha256", "to_content_sha256",
]
ONTOLOGY = """\
ontology_id: lib
version: '1'
entity_types:
  - name: Person
relation_types:
  - {name: KNOWS, src: Person, dst: Person}
properties: []
"""


def node_uuid(kw, where):
    row = kw.execute(f"MATCH (n) WHERE {where} RETURN n.node_uuid AS u").to_pylist()[0]
    return text_of(row["u"])


@pytest.fixture(scope="module")
def fixture(tmp_path_factory):
    root = tmp_path_factory.mktemp("diff")
    (root / "project").mkdir()
    (root / "lib.yaml").write_text(ONTOLOGY)
    p = Project(root / "project")
    kw = p.kw
    kw.execute("CREATE (:Person {name: 'cy', age: 3})")
    kw.execute("CREATE (:Gone)")
    ids = {"cy": node_uuid(kw, "n.name = 'cy'"), "gone": node_uuid(kw, "n:Gone")}
    kw.checkpoint(name="a", idempotency_key=str(uuid.uuid4()))
    kw.execute("CREATE (:Person {name: 'dee'})")
    kw.execute("CREATE (:Person {name: 'eve'})")
    kw.execute("MATCH (n:Gone) DELETE n")
    kw.execute("MATCH (n:Person {name: 'cy'}) SET n.age = 4")
    kw.execute("MATCH (a:Person {name: 'cy'}), (b:Person {name: 'dee'}) CREATE (a)-[:KNOWS]->(b)")
    ids["dee"] = node_uuid(kw, "n.name = 'dee'")
    ids["eve"] = node_uuid(kw, "n.name = 'eve'")
    ids["edge"] = text_of(kw.execute("MATCH (a {name: 'cy'})-[r]->() RETURN r.edge_uuid AS u")
                          .to_pylist()[0]["u"])
    ids["assertion"], _ = p.assertion()
    kw.adopt_ontology(str(root / "lib.yaml"), "advisory", operation_uuid=str(uuid.uuid4()))
    kw.checkpoint(name="b", idempotency_key=str(uuid.uuid4()))
    yield kw, ids
    kw.close()


def record_rows(table):
    rows = []
    for r in table.to_pylist():
        assert (r["from_record_fingerprint"] is None) == (r["change_kind"] == "added")
        assert (r["to_record_fingerprint"] is None) == (r["change_kind"] == "removed")
        uid = None if r["record_uuid"] is None else text_of(r["record_uuid"])
        rows.append((r["scope"], r["record_family_id"], uid, r["change_kind"]))
    return rows


def expected_rows(ids, scope, forward):
    add, rem = ("added", "removed") if forward else ("removed", "added")
    graph = [("graph", "edges", ids["edge"], add),
             ("graph", "nodes", ids["cy"], "modified"),
             ("graph", "nodes", ids["gone"], rem),
             ("graph", "nodes", ids["dee"], add),
             ("graph", "nodes", ids["eve"], add)]
    knowledge = [("knowledge", "assertion_graph_refs", None, add)] * 2 + \
        [("knowledge", "assertions", ids["assertion"], add)]
    return {"graph": graph, "knowledge": knowledge,
            "ontology": [("ontology", "ontology", None, "modified")],
            "configuration": [("configuration", "configuration", None, "modified")],
            "epistemic": [], "capabilities": []}[scope]


@pytest.mark.parametrize("forward", [True, False])
@pytest.mark.parametrize("scope", ["graph", "knowledge", "ontology", "configuration", "epistemic",
                                   "capabilities"])
def test_record_diff_rows(fixture, scope, forward):
    kw, ids = fixture
    ends = ("a", "b") if forward else ("b", "a")
    table = kw.diff_checkpoints(from_checkpoint=ends[0], to_checkpoint=ends[1], scope=scope,
                                detail="records", limit=10000)
    assert table.column_names == RECORD_COLUMNS
    assert table.schema.metadata[b"knotwright.contract.id"] == b"checkpoint_record_diff"
    assert token_of(table) is None
    assert record_rows(table) == expected_rows(ids, scope, forward)


def test_summary_diff_rows(fixture):
    kw, _ = fixture
    table = kw.diff_checkpoints(from_checkpoint="a", to_checkpoint="b", scope="all", limit=10000)
    assert table.column_names == SUMMARY_COLUMNS
    assert table.schema.metadata[b"knotwright.contract.id"] == b"checkpoint_summary_diff"
    changed = [(r["scope"], r["capability_id"], r["record_family_id"])
               for r in table.to_pylist() if r["change_kind"] != "unchanged"]
    assert changed == [("configuration", "workspace", "configuration"),
                       ("graph", "graph", "snapshot"),
                       ("knowledge", "knowledge", "assertion_graph_refs"),
                       ("knowledge", "knowledge", "assertions"),
                       ("ontology", "workspace", "ontology"),
                       ("provenance", "provenance", "events"),
                       ("provenance", "provenance", "lineage")]
    graph = kw.diff_checkpoints(from_checkpoint="a", to_checkpoint="b", scope="graph").to_pylist()
    assert [(r["change_kind"], r["from_row_count"] is not None) for r in graph] == \
        [("modified", True)]


@pytest.mark.parametrize("ends", [("a", "a"), ("b", "b"), (None, None)])
def test_identical_endpoints(fixture, ends):
    kw, _ = fixture
    records = kw.diff_checkpoints(from_checkpoint=ends[0], to_checkpoint=ends[1], scope="all",
                                  detail="records")
    assert records.num_rows == 0 and token_of(records) is None
    summary = kw.diff_checkpoints(from_checkpoint=ends[0], to_checkpoint=ends[1], scope="all",
                                  limit=10000).to_pylist()
    assert summary and {r["change_kind"] for r in summary} == {"unchanged"}
    assert all(r["from_content_sha256"] == r["to_content_sha256"] for r in summary)


def test_endpoint_uuids(fixture):
    kw, _ = fixture
    listed = {r["name"]: r["checkpoint_uuid"] for r in kw.list_checkpoints().to_pylist()}
    row = kw.diff_checkpoints(from_checkpoint="a", to_checkpoint="b", scope="graph").to_pylist()[0]
    assert (row["from_checkpoint_uuid"], row["to_checkpoint_uuid"]) == (listed["a"], listed["b"])
    current = kw.diff_checkpoints(from_checkpoint="a", scope="graph").to_pylist()[0]
    assert current["to_checkpoint_uuid"] not in listed.values()


def pages(kw, **request):
    out, after = [], None
    while True:
        table = kw.diff_checkpoints(after=after, **request)
        out.append(record_rows(table) if request.get("detail") == "records" else table.num_rows)
        after = token_of(table)
        if after is None:
            return out


def test_paging_and_tokens(tmp_path, fixture):
    kw, ids = fixture
    request = dict(from_checkpoint="a", to_checkpoint="b", scope="graph", detail="records",
                   limit=2)
    got = pages(kw, **request)
    assert [len(p) for p in got] == [2, 2, 1]
    assert sum(got, []) == expected_rows(ids, "graph", True)
    first = token_of(kw.diff_checkpoints(**request))
    assert first.startswith("kw-page-v2:")
    mismatched = [dict(request, detail="summary"), dict(request, limit=3),
                  dict(request, scope="all"), dict(request, to_checkpoint="a")]
    for other in mismatched:
        with pytest.raises(native.KnotWrightError) as error:
            kw.diff_checkpoints(after=first, **other)
        assert (error.value.code, str(error.value)) == ("KW_PAGE_INVALID",
                                                        "page token request mismatch")


def listing(kw, **request):
    pages, after = [], None
    while True:
        table = kw.diff_checkpoints(after=after, **request)
        pages.append(table.to_pylist())
        after = token_of(table)
        if after is None:
            return pages


@pytest.mark.parametrize("detail", ["records", "summary"])
@pytest.mark.parametrize("ends", [("a", "b"), ("b", "a"), ("a", None)])
@pytest.mark.parametrize("limit", [1, 2, 3, 7])
def test_pages_concatenate_to_the_full_listing(fixture, detail, ends, limit):
    kw, _ = fixture
    request = dict(from_checkpoint=ends[0], to_checkpoint=ends[1], scope="all", detail=detail)
    full = kw.diff_checkpoints(limit=10000, **request)
    assert token_of(full) is None
    pages = listing(kw, limit=limit, **request)
    assert [len(p) for p in pages[:-1]] == [limit] * (len(pages) - 1)
    assert 1 <= len(pages[-1]) <= limit
    assert sum(pages, []) == full.to_pylist()


def test_tokens_after_endpoints_move(tmp_path):
    (tmp_path / "p").mkdir()
    kw = native.KnotWright(str(tmp_path / "p"))
    kw.execute("UNWIND range(1, 5) AS i CREATE (:N {i: i})")
    kw.checkpoint(name="empty0", idempotency_key=str(uuid.uuid4()))
    kw.execute("UNWIND range(1, 5) AS i CREATE (:M {i: i})")
    kw.checkpoint(name="to", idempotency_key=str(uuid.uuid4()))
    current = dict(from_checkpoint="empty0", scope="graph", detail="records", limit=2)
    first = token_of(kw.diff_checkpoints(**current))
    named = dict(current, to_checkpoint="to")
    named_first = token_of(kw.diff_checkpoints(**named))
    kw.execute("CREATE (:Later)")
    with pytest.raises(native.KnotWrightError) as gone:
        kw.diff_checkpoints(after=first, **current)
    assert (gone.value.code, str(gone.value)) == ("KW_PAGE_SNAPSHOT_GONE",
                                                  "page token endpoints are no longer available")
    # Named endpoints do not move with the current generation.
    assert kw.diff_checkpoints(after=named_first, **named).num_rows == 2
    kw.delete_checkpoint(name="to", idempotency_key=str(uuid.uuid4()))
    with pytest.raises(native.KnotWrightError) as vanished:
        kw.diff_checkpoints(after=named_first, **named)
    assert (vanished.value.code, str(vanished.value)) == (
        "KW_PAGE_SNAPSHOT_GONE", "checkpoint diff endpoint no longer exists")
    with pytest.raises(native.KnotWrightError) as missing:
        kw.diff_checkpoints(**named)
    assert (missing.value.code, str(missing.value)) == ("KW_CHECKPOINT_NOT_FOUND",
                                                        "checkpoint name does not exist")
    kw.close()


def test_property_order_and_het_maps_do_not_change_fingerprints(tmp_path):
    (tmp_path / "p").mkdir()
    kw = native.KnotWright(str(tmp_path / "p"))
    kw.execute("CREATE (:N {k: 1, a: 'x', z: [1, 2]})")
    kw.checkpoint(name="one", idempotency_key=str(uuid.uuid4()))
    kw.execute("MATCH (n:N) SET n = {z: [1, 2], a: 'x', k: 1}")
    records = kw.diff_checkpoints(from_checkpoint="one", scope="graph", detail="records")
    assert records.num_rows == 0
    kw.close()


def test_a_graph_with_a_date_property_diffs(tmp_path):
    (tmp_path / "p").mkdir()
    kw = native.KnotWright(str(tmp_path / "p"))
    kw.execute("CREATE (:N {k: 1, d: date('2020-01-02')}), (:N {k: 2, d: date('2020-01-03')})")
    kw.checkpoint(name="one", idempotency_key=str(uuid.uuid4()))
    kw.execute("MATCH (n:N {k: 2}) SET n.d = date('2021-01-01')")
    rows = kw.diff_checkpoints(from_checkpoint="one", scope="graph", detail="records")
    assert [(r["record_family_id"], text_of(r["record_uuid"]), r["change_kind"])
            for r in rows.to_pylist()] == [("nodes", node_uuid(kw, "n.k = 2"), "modified")]
    kw.close()


@pytest.mark.parametrize("extra", [
    pytest.param({}, id="stored tables"),
    # A list of lists is read through the node query rather than from the stored tables.
    pytest.param({"d": pa.array([[[1, 2]]], pa.list_(pa.list_(pa.int64())))}, id="query"),
])
def test_a_rewrite_that_only_reorders_property_columns_changes_nothing(tmp_path, extra):
    (tmp_path / "p").mkdir()
    kw = native.KnotWright(str(tmp_path / "p"))
    # The second load keeps its own column order (k before a) in the table's second batch.
    kw.add_nodes("P", pa.table({"k": [1], "y": [1], **extra}), operation_uuid=uuid7())
    kw.add_nodes("P", pa.table({"k": [2], "a": [1], **extra}), operation_uuid=uuid7())
    kw.checkpoint(name="one", idempotency_key=str(uuid.uuid4()))
    # Setting a property on the first node rewrites the table with its columns in key order.
    kw.execute("MATCH (n:P {k: 1}) SET n.a = 5")
    rows = kw.diff_checkpoints(from_checkpoint="one", scope="graph", detail="records")
    assert [(r["record_family_id"], text_of(r["record_uuid"]), r["change_kind"])
            for r in rows.to_pylist()] == [("nodes", node_uuid(kw, "n.k = 1"), "modified")]
    kw.close()


@pytest.mark.parametrize("arguments, error, message", [
    (dict(scope="Graph"), native.ValidationError, "invalid checkpoint diff scope"),
    (dict(scope="graph", detail="record"), native.ValidationError,
     "invalid checkpoint diff detail"),
    (dict(scope="nope", detail="nope"), native.ValidationError, "invalid checkpoint diff scope"),
    (dict(scope=None), TypeError, None),
    (dict(detail=None), TypeError, None),
    (dict(from_checkpoint=1), TypeError, None),
    (dict(limit=0), native.ValidationError, "page limit must be in 1..=10000"),
    (dict(after="bad"), native.KnotWrightError, "invalid page token"),
    (dict(from_checkpoint="missing"), native.KnotWrightError, "checkpoint name does not exist"),
])
def test_argument_rules(fixture, arguments, error, message):
    kw, _ = fixture
    with pytest.raises(error) as raised:
        kw.diff_checkpoints(**arguments)
    if message is not None:
        assert str(raised.value) == message


def test_lifecycle_and_cancellation_first(tmp_path):
    (tmp_path / "p").mkdir()
    kw = native.KnotWright(str(tmp_path / "p"))
    token = native.CancellationToken()
    token.cancel()
    with pytest.raises(native.ValidationError) as cancelled:
        kw.diff_checkpoints(from_checkpoint="missing", cancellation=token)
    assert cancelled.value.code == "KW_CANCELLED"
    kw.close()
    with pytest.raises(TypeError):
        kw.diff_checkpoints(scope=None)
    with pytest.raises(native.LifecycleError):
        kw.diff_checkpoints(scope="Graph")
