"""The provenance history as a program reads it: what each write records, the filters and the
paging of `list_provenance_history`, and `provenance_event`."""
import uuid

import pyarrow as pa
import pytest

from knotwright import _knotwright_rs as native
from knowledge_project import NIL, TOKEN_KEY, new_uuid, text_of, token_of

HISTORY_COLUMNS = ["provenance_uuid", "operation_uuid", "event_kind", "actor_uuid", "recorded_at",
                   "contract_version", "lineage_uuid", "subject_uuid", "subject_kind", "role",
                   "ordinal", "lineage_contract_version"]
EVENT_COLUMNS = ["provenance_uuid", "operation_uuid", "event_kind", "actor_uuid", "recorded_at",
                 "contract_version"]


def open_project(path, provenance=True):
    kw = native.KnotWright(str(path))
    if provenance:
        kw.enable_capability(operation_uuid=str(uuid.uuid4()), capability_id="provenance",
                             capability_version=1)
    return kw


def history(kw, **filters):
    """Every history row, all pages followed."""
    rows, after = [], None
    while True:
        page = kw.list_provenance_history(limit=10000, after=after, **filters)
        rows += page.to_pylist()
        after = token_of(page)
        if after is None:
            return rows


def names(kw):
    """Entity UUID (bytes) to its `name`, nodes and relationships."""
    out = {}
    for row in kw.execute("MATCH (n) RETURN n.name AS name, n AS n").to_pylist():
        out[row["n"]["node_uuid"]] = row["name"]
    for row in kw.execute("MATCH ()-[r]->() RETURN r.name AS name, r AS r").to_pylist():
        out[row["r"]["edge_uuid"]] = row["name"]
    return out


SETUP = "CREATE (a:P {name: 'a', k: 1})-[:R {name: 'ab'}]->(b:P {name: 'b'})"
BOTH = "MATCH (a {name: 'a'}), (b {name: 'b'}) "

# One statement per clause and outcome: the (event kind, role, subject, subject kind) rows it
# records.
CLAUSES = [
    ("create node", "CREATE (:P {name: 'c'})", {("create_node", "output", "c", "node")}),
    ("create edge", BOTH + "CREATE (a)-[:R {name: 'ab2'}]->(b)",
     {("create_edge", "input", "a", "node"), ("create_edge", "input", "b", "node"),
      ("create_edge", "output", "ab2", "edge")}),
    ("create edges over rows meeting the same ends",
     "UNWIND ['k1', 'k2', 'k3'] AS k " + BOTH + "CREATE (b)<-[:R {name: k}]-(a)",
     {("create_edge", "input", "a", "node"), ("create_edge", "input", "b", "node"),
      ("create_edge", "output", "k1", "edge"), ("create_edge", "output", "k2", "edge"),
      ("create_edge", "output", "k3", "edge")}),
    ("merge creates a node", "MERGE (:P {name: 'd'})", {("merge_create", "output", "d", "node")}),
    ("merge matches a node", "MERGE (:P {name: 'a'})",
     {("merge_matched_noop", "input", "a", "node")}),
    ("merge creates an edge", BOTH + "MERGE (a)-[:S {name: 's'}]->(b)",
     {("merge_create", "input", "a", "node"), ("merge_create", "input", "b", "node"),
      ("merge_create", "output", "s", "edge")}),
    ("merge creates a whole path", "MERGE (:P {name: 'x'})-[:T {name: 'xy'}]->(:P {name: 'y'})",
     {("merge_create", "input", "x", "node"), ("merge_create", "input", "y", "node"),
      ("merge_create", "output", "xy", "edge")}),
    ("merge matches an edge", BOTH + "MERGE (a)-[:R {name: 'ab'}]->(b)",
     {("merge_matched_noop", "input", "a", "node"), ("merge_matched_noop", "input", "b", "node"),
      ("merge_matched_noop", "input", "ab", "edge")}),
    ("set node and edge", "MATCH (a {name: 'a'})-[r]->() SET a.w = 2, a.v = 3, r.w = 2",
     {("set_property", "output", "a", "node"), ("set_property", "output", "ab", "edge")}),
    ("set to null", "MATCH (a {name: 'a'}) SET a.k = null",
     {("remove_property", "output", "a", "node")}),
    ("set a map", "MATCH (a {name: 'a'}) SET a += {w: 1}", {("set_property", "output", "a", "node")}),
    ("remove property", "MATCH (a {name: 'a'}) REMOVE a.k",
     {("remove_property", "output", "a", "node")}),
    ("add label", "MATCH (a {name: 'a'}) SET a:Q", {("add_label", "output", "a", "node")}),
    ("remove label", "MATCH (a {name: 'a'}) REMOVE a:P", {("remove_label", "output", "a", "node")}),
    ("delete edge", "MATCH ()-[r {name: 'ab'}]->() DELETE r", {("delete", "input", "ab", "edge")}),
    ("detach delete", "MATCH (a {name: 'a'}) DETACH DELETE a",
     {("detach_delete", "input", "a", "node"), ("detach_delete", "input", "ab", "edge")}),
    ("detach delete with a pending edge",
     "MATCH (b {name: 'b'}) CREATE (b)-[:R {name: 'bb'}]->(b) WITH b DETACH DELETE b",
     {("create_edge", "input", "b", "node"), ("create_edge", "output", "new", "edge"),
      ("detach_delete", "input", "b", "node"), ("detach_delete", "input", "ab", "edge"),
      ("detach_delete", "input", "new", "edge")}),
]


def check_ordinals(rows):
    """Within each event and role the ordinals number the subjects 0.. in UUID byte order."""
    groups = {}
    for row in rows:
        groups.setdefault((row["provenance_uuid"], row["role"]), []).append(row)
    for group in groups.values():
        group.sort(key=lambda r: r["ordinal"])
        assert [r["ordinal"] for r in group] == list(range(len(group)))
        assert [r["subject_uuid"] for r in group] == sorted(r["subject_uuid"] for r in group)


@pytest.mark.parametrize("statement,expected", [c[1:] for c in CLAUSES],
                         ids=[c[0] for c in CLAUSES])
def test_each_clause_records_its_change(tmp_path, statement, expected):
    kw = open_project(tmp_path)
    kw.execute(SETUP)
    before = {row["lineage_uuid"] for row in history(kw)}
    known = names(kw)
    kw.execute(statement)
    known.update(names(kw))
    rows = [row for row in history(kw) if row["lineage_uuid"] not in before]
    # An entity created and deleted by the statement itself is never seen by name.
    got = {(r["event_kind"], r["role"], known.get(r["subject_uuid"], "new"), r["subject_kind"])
           for r in rows}
    assert got == expected
    assert len(rows) == len(expected)
    check_ordinals(rows)
    # One write: one operation, one time, no actor.
    assert len({(r["operation_uuid"], r["recorded_at"]) for r in rows}) == 1
    assert all(r["actor_uuid"] is None for r in rows)


def test_add_edge_and_bulk_loads(tmp_path):
    kw = open_project(tmp_path)
    operation = new_uuid()
    receipt = kw.add_nodes("P", pa.table({"name": ["m", "n"]}), operation_uuid=operation)
    ids = receipt.column("entity_uuid").to_pylist()
    bulk = history(kw, operation_uuid=operation)
    assert sorted((r["event_kind"], r["role"], r["subject_uuid"]) for r in bulk) == sorted(
        ("create_node", "output", u) for u in ids)
    assert sorted(r["ordinal"] for r in bulk) == [0, 1]
    # add_edge keeps the source before the target, whatever their UUIDs.
    first, second = kw.add_node("P"), kw.add_node("P")
    src, dst = sorted([first, second], key=lambda h: uuid.UUID(str(h.uuid)).bytes, reverse=True)
    edge = kw.add_edge(src, "R", dst)
    rows = [r for r in history(kw, subject_uuid=str(edge.uuid))]
    assert [(r["event_kind"], r["role"]) for r in rows] == [("create_edge", "output")]
    created = history(kw, operation_uuid=text_of(rows[0]["operation_uuid"]))
    assert [(r["role"], r["subject_kind"], text_of(r["subject_uuid"]), r["ordinal"])
            for r in created] == [("input", "node", str(src.uuid), 0),
                                  ("input", "node", str(dst.uuid), 1),
                                  ("output", "edge", str(edge.uuid), 0)]


def test_filters_alone_and_together(tmp_path):
    kw = open_project(tmp_path)
    kw.execute("CREATE (:P {name: 'a'})")
    first = history(kw)
    node = text_of(first[0]["subject_uuid"])
    kw.execute("MATCH (a {name: 'a'}) SET a.k = 1 CREATE (:P {name: 'c'})")
    everything = history(kw)
    by_subject = history(kw, subject_uuid=node)
    # The node's rows, one per event naming it, the earlier write first.
    assert [r["event_kind"] for r in by_subject] == ["create_node", "set_property"]
    second = text_of(by_subject[1]["operation_uuid"])
    by_operation = history(kw, operation_uuid=second)
    assert {r["event_kind"] for r in by_operation} == {"create_node", "set_property"}
    assert by_operation == [r for r in everything if text_of(r["operation_uuid"]) == second]
    both = history(kw, subject_uuid=node, operation_uuid=second)
    assert [r["event_kind"] for r in both] == ["set_property"]
    assert history(kw, subject_uuid=node, operation_uuid=text_of(first[0]["operation_uuid"])) == \
        by_subject[:1]
    assert history(kw, subject_uuid=new_uuid()) == []


def test_pages_are_bound_to_their_generation(tmp_path):
    kw = open_project(tmp_path)
    kw.execute("UNWIND range(1, 250) AS i CREATE (:P {i: i})")
    sizes, after, tokens = [], None, []
    while True:
        page = kw.list_provenance_history(limit=100, after=after)
        assert page.column_names == HISTORY_COLUMNS
        meta = page.schema.metadata
        assert meta[b"knotwright.contract.id"] == b"provenance_history"
        assert meta[b"knotwright.contract.version"] == b"1"
        sizes.append(page.num_rows)
        after = token_of(page)
        if after is None:
            break
        tokens.append(after)
    assert sizes == [100, 100, 50]
    assert [t.rsplit(":", 1)[1] for t in tokens] == ["100", "200"]
    generation = tokens[0].split(":")[1]
    empty = kw.list_provenance_history(after=f"kw-page-v1:{generation}:250")
    assert empty.num_rows == 0 and TOKEN_KEY not in (empty.schema.metadata or {})
    with pytest.raises(native.KnotWrightError) as beyond:
        kw.list_provenance_history(after=f"kw-page-v1:{generation}:251")
    assert beyond.value.code == "KW_PAGE_INVALID"
    kw.execute("CREATE (:P)")
    with pytest.raises(native.KnotWrightError) as gone:
        kw.list_provenance_history(limit=100, after=tokens[0])
    assert gone.value.code == "KW_PAGE_SNAPSHOT_GONE"


def test_provenance_event_and_the_errors(tmp_path):
    kw = open_project(tmp_path)
    empty = kw.list_provenance_history()
    assert empty.num_rows == 0 and empty.column_names == HISTORY_COLUMNS
    assert TOKEN_KEY not in empty.schema.metadata
    kw.execute("CREATE (:P)")
    row = history(kw)[0]
    event = kw.provenance_event(text_of(row["provenance_uuid"]))
    assert event.column_names == EVENT_COLUMNS and event.num_rows == 1
    assert event.to_pylist()[0] == {k: row[k] for k in EVENT_COLUMNS}
    cancelled = native.CancellationToken()
    cancelled.cancel()
    cases = [
        (lambda: kw.provenance_event(NIL), "KW_VALIDATION", "provenance_uuid must not be nil"),
        (lambda: kw.provenance_event(new_uuid()), "KW_NOT_FOUND", "provenance event was not found"),
        (lambda: kw.provenance_event(text_of(row["provenance_uuid"]), cancellation=cancelled),
         "KW_CANCELLED", "operation was cancelled"),
        (lambda: kw.list_provenance_history(subject_uuid=NIL), "KW_VALIDATION",
         "provenance history UUID filters must not be nil"),
        (lambda: kw.list_provenance_history(operation_uuid=NIL, limit=0), "KW_VALIDATION",
         "provenance history UUID filters must not be nil"),
        (lambda: kw.list_provenance_history(limit=0), "KW_VALIDATION",
         "page limit must be in 1..=10000"),
        (lambda: kw.list_provenance_history(limit=10001), "KW_VALIDATION",
         "page limit must be in 1..=10000"),
        (lambda: kw.list_provenance_history(cancellation=cancelled), "KW_CANCELLED",
         "operation was cancelled"),
        (lambda: kw.list_provenance_history(after=""), "KW_PAGE_INVALID", "invalid page token"),
    ]
    for call, code, message in cases:
        with pytest.raises(native.KnotWrightError) as raised:
            call()
        assert (raised.value.code, str(raised.value)) == (code, message)
    with pytest.raises(TypeError):
        kw.provenance_event(uuid.UUID(text_of(row["provenance_uuid"])))
    with pytest.raises(native.ValidationError):
        kw.list_provenance_history(operation_uuid="not-a-uuid", after="")
    with pytest.raises(OverflowError):
        kw.list_provenance_history(limit=-1)


def test_without_the_capability_both_reads_fail(tmp_path):
    kw = open_project(tmp_path, provenance=False)
    kw.execute("CREATE (:P)")
    for call in (lambda: kw.list_provenance_history(), lambda: kw.provenance_event(new_uuid())):
        with pytest.raises(native.KnotWrightError) as raised:
            call()
        assert raised.value.code == "KW_CAPABILITY_DISABLED"
        assert str(raised.value) == "capability provenance is not enabled"
