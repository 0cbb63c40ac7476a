"""A refusal at the Python surface names what was passed and the form that works."""

import datetime
import inspect
import uuid

import pytest

import knotwright
from knotwright import _knotwright_rs as native

STUB = (knotwright.__file__.rsplit("/", 1)[0]) + "/_knotwright_rs.pyi"


@pytest.fixture(scope="module")
def kw():
    engine = knotwright.KnotWright()
    engine.execute("CREATE (:P {name: 'a'})-[:R]->(:P {name: 'b'})")
    return engine


@pytest.fixture(scope="module")
def node_bytes(kw):
    return kw.execute("MATCH (n:P {name: 'a'}) RETURN n.node_uuid AS u").column("u")[0].as_py()


def test_the_identity_handed_back_goes_back_in_as_a_uuid(kw, node_bytes):
    assert isinstance(node_bytes, bytes) and len(node_bytes) == 16
    query = "MATCH (n:P) WHERE n.node_uuid = $u RETURN n.name AS name"
    assert kw.execute(query, {"u": uuid.UUID(bytes=node_bytes)}).to_pylist() == [{"name": "a"}]


# (parameters, the parameter named, what the text must say)
REFUSED_PARAMETERS = [
    ({"u": b"\x01" * 16}, "u", "got bytes; a UUID the engine handed back (16 bytes) is passed as "
                               "uuid.UUID(bytes=value)"),
    ({"ok": 1, "ids": [b"\x01" * 16]}, "ids", "uuid.UUID(bytes=value)"),
    ({"u": bytearray(16)}, "u", "uuid.UUID(bytes=value)"),
    ({"d": datetime.date(2024, 1, 2)}, "d",
     "got datetime.date; pass its ISO text (value.isoformat(), e.g. '2024-01-02') and write "
     "date($d) in the statement"),
    ({"when": datetime.datetime(2024, 1, 2, 3, 4)}, "when", "write datetime($when)"),
    ({"at": datetime.time(3, 4)}, "at", "write localtime($at)"),
    ({"t": (1,)}, "t", ": got tuple; pass its items as a list (list(value))"),
    ({"s": {1, 2}}, "s", ": got set; pass its items as a list (list(value))"),
    ({"o": object()}, "o", ": got object"),
]


@pytest.mark.parametrize("params,name,hint", REFUSED_PARAMETERS, ids=lambda v: repr(v)[:24])
def test_a_refused_parameter_is_named_with_the_form_that_works(kw, params, name, hint):
    with pytest.raises(TypeError) as info:
        kw.execute("RETURN 1", params)
    text = str(info.value)
    assert text.startswith("unsupported query parameter type (expected None/bool/int/float/str/"
                           f"uuid.UUID/list/dict) in parameter `{name}`"), text
    assert hint in text


def test_a_node_selector_of_bytes_says_how_to_pass_it(kw, node_bytes):
    lead = "node selector must be a UUID string, NodeHandle, or label/property/value dict"
    for call, name in [(lambda: kw.paths(node_bytes, None, by="bfs"), "source"),
                       (lambda: kw.paths(str(uuid.UUID(bytes=node_bytes)), node_bytes, by="bfs"),
                        "target")]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == (
            f"{lead}; `{name}` got bytes: a UUID the engine handed "
            "back (16 bytes) is passed as uuid.UUID(bytes=value)")
    assert kw.paths(uuid.UUID(bytes=node_bytes), None, by="bfs").num_rows >= 1


PLACEHOLDERS = {
    "begin": "each `execute` call is its own transaction",
    "commit": "each `execute` call is its own transaction",
    "rollback": "an `execute` call that fails changes nothing",
    "schema": "MATCH (n) UNWIND labels(n) AS label UNWIND keys(n) AS key RETURN DISTINCT label, key",
    "labels": "MATCH (n) UNWIND labels(n) AS label RETURN DISTINCT label",
    "relationship_types": "MATCH ()-[r]->() RETURN DISTINCT type(r)",
    "node_count": "MATCH (n) RETURN count(n)",
}


@pytest.mark.parametrize("name", sorted(PLACEHOLDERS))
def test_a_placeholder_says_it_is_not_built_and_what_to_use(kw, name):
    with pytest.raises(NotImplementedError) as info:
        getattr(kw, name)()
    assert str(info.value).startswith(f"{name} is not built: ")
    assert PLACEHOLDERS[name] in str(info.value)
    assert inspect.getdoc(getattr(native.KnotWright, name)).startswith("Not built: ")
    stub = open(STUB).read()
    start = stub.index(f"    def {name}(")
    assert '"""Not built: raises `NotImplementedError`.' in stub[start:stub.index("\n    def ",
                                                                                   start + 1)]


@pytest.mark.parametrize("name", ["labels", "relationship_types", "node_count", "schema"])
def test_the_statement_a_placeholder_names_answers(kw, name):
    statement = PLACEHOLDERS[name]
    assert kw.execute(statement).num_rows >= 1


def test_a_version_4_operation_uuid_is_refused_with_how_to_make_a_version_7_one(kw):
    with pytest.raises(knotwright.ValidationError) as info:
        kw.add_nodes("P", [{"name": "x"}], operation_uuid=uuid.uuid4())
    assert str(info.value).endswith("must be UUIDv7")
    assert any("uuid.uuid7()" in note and "0x70" in note for note in info.value.__notes__)


def test_a_member_refusing_the_default_direction_says_directed_false(kw):
    with pytest.raises(knotwright.ValidationError) as info:
        kw.analyze("P", by="bridges")
    assert str(info.value) == "bridges requires directed=false"
    assert info.value.__notes__ == [
        "Pass directed=False to run bridges: directed defaults to True, which this member "
        "refuses."]
    kw.analyze("P", by="bridges", directed=False)
    doc = inspect.getdoc(native.KnotWright.analyze)
    assert "pass `directed=False` to run them" in doc


def test_an_index_call_without_keywords_names_the_index_find_reads(kw):
    with pytest.raises(knotwright.ValidationError) as info:
        kw.index("P")
    assert any(note.startswith("index(label, rebuild=False) builds and publishes the text index")
               for note in info.value.__notes__)


def test_a_disabled_capability_names_the_call_that_enables_it(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))
    kw.execute("CREATE (:P)")
    with pytest.raises(knotwright.KnotWrightError) as info:
        kw.list_provenance_history()
    assert str(info.value) == "capability provenance is not enabled"
    assert info.value.__notes__ == [
        "Enable it once for the project: kw.enable_capability(operation_uuid=<a UUIDv7 as text>, "
        "capability_id=\"provenance\", capability_version=1)."]


def test_a_command_outside_a_repository_names_init_and_project(tmp_path):
    code, out, err = native._cli_execute(
        ["knotwright", "--project-dir", str(tmp_path), "checkpoint", "list"])
    assert (code, out) == (3, b"")
    assert b"path does not exist: " in err
    assert b"`knotwright init` makes one in this directory, or --project PATH" in err


@pytest.fixture
def paths_that_are_no_project(tmp_path):
    (tmp_path / "a-file").write_text("x")
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "notes.txt").write_text("x")
    return tmp_path


@pytest.mark.parametrize("name, cls, message, note", [
    ("missing", knotwright.StorageError, "path does not exist: ",
     "KnotWright(path) opens a directory that exists: make it first"),
    ("a-file", knotwright.StorageError, "project root must be a real local directory, not a link",
     "KnotWright(path) takes the project's directory itself: not a file"),
    ("other", knotwright.StorageError,
     "project root does not contain the supported FORMAT marker",
     "A new project is made only in an empty directory"),
    # Taken as written: the home directory is the shell's expansion, not the path's.
    ("~/no-such-knotwright-project", knotwright.StorageError, "path does not exist: ~/",
     "A leading ~ is not expanded to a home directory: pass os.path.expanduser(path)."),
])
def test_a_path_that_opens_no_project_says_what_the_directory_must_be(
        paths_that_are_no_project, name, cls, message, note):
    path = name if name.startswith("~") else str(paths_that_are_no_project / name)
    with pytest.raises(cls) as refused:
        knotwright.KnotWright(path)
    assert str(refused.value).startswith(message)
    assert refused.value.__notes__[0].startswith(note)
    assert not (paths_that_are_no_project / "missing").exists()
    assert sorted(p.name for p in (paths_that_are_no_project / "other").iterdir()) == ["notes.txt"]


def test_a_pathlib_path_says_it_goes_in_as_text(tmp_path):
    with pytest.raises(TypeError) as refused:
        knotwright.KnotWright(tmp_path)
    assert str(refused.value) == "argument 'path': 'PosixPath' object is not an instance of 'str'"
    assert refused.value.__notes__ == ["The path goes in as text: KnotWright(str(path))."]
    with pytest.raises(TypeError) as refused:
        knotwright.KnotWright(3)
    assert not hasattr(refused.value, "__notes__")


def test_a_space_find_cannot_serve_says_how_to_make_it_servable():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (:Doc {title: 'graph python'}), (:Doc {title: 'pasta'})")
    ids = kw.execute("MATCH (d:Doc) RETURN d.node_uuid AS id").column("id").to_pylist()
    with pytest.raises(knotwright.ValidationError) as missing:
        kw.find(vector=[1.0, 0.0], label="Doc", space="docs")
    assert str(missing.value) == "embedding alias is not configured"
    assert missing.value.__notes__[0].startswith(
        "Neither an embedding space nor the label's stored vectors have that name: "
        "publish_caller_embeddings(name, rows")
    rows = [{"node": str(uuid.UUID(bytes=i)), "vector": [1.0, float(k)]}
            for k, i in enumerate(ids)]
    kw.publish_caller_embeddings("docs", rows, dimensions=2, source_projection={"label": "Doc"})
    assert kw.find(vector=[1.0, 0.0], label="Doc", space="docs").num_rows == 2
    kw.execute("CREATE (:Other)")
    with pytest.raises(knotwright.StorageError) as stale:
        kw.find(vector=[1.0, 0.0], label="Doc", space="docs")
    assert "embedding space is substantially stale" in str(stale.value)
    assert "force_stale=True" in stale.value.__notes__[0]


UUID_BYTES_AS_TEXT = ("This argument takes a UUID as text; a UUID the engine handed back "
                      "(16 bytes) goes in as str(uuid.UUID(bytes=value)).")
UUID_BYTES = ("A UUID the engine handed back (16 bytes) goes in as uuid.UUID(bytes=value), or as "
              "its text.")


@pytest.mark.parametrize("call, note", [
    (lambda kw, op: kw.enable_capability(operation_uuid=op, capability_id="provenance",
                                         capability_version=1),
     "This argument takes a UUID as text: pass str(value)."),
    (lambda kw, op: kw.enable_capability(operation_uuid=str(op), capability_id="provenanc",
                                         capability_version=1),
     "The capabilities are \"graph\", \"provenance\", \"knowledge\", \"epistemic\" and "
     "\"valid_time\", each at capability_version=1."),
    (lambda kw, op: kw.assertion(op), "This argument takes a UUID as text: pass str(value)."),
    # The 16 bytes a result table holds, passed on as they came.
    (lambda kw, op: kw.enable_capability(operation_uuid=op.bytes, capability_id="provenance",
                                         capability_version=1), UUID_BYTES_AS_TEXT),
    (lambda kw, op: kw.assertion(op.bytes), UUID_BYTES_AS_TEXT),
])
def test_a_knowledge_verb_says_how_its_arguments_go_in(tmp_path, call, note):
    kw = knotwright.KnotWright(str(tmp_path))
    op = uuid.UUID(int=(0x018F << 112) | (0x7 << 76) | (0x8 << 60) | 1)
    with pytest.raises((TypeError, knotwright.ValidationError)) as refused:
        call(kw, op)
    assert refused.value.__notes__ == [note]
    assert "provenance" not in kw.project_capabilities().column("capability_id").to_pylist()


# (call given a value, the value, the note it carries or None)
UUID_LIKE_VALUES = [
    (lambda kw, v: kw.add_nodes("P", [{"a": 1}], operation_uuid=v), "bytes", UUID_BYTES),
    (lambda kw, v: kw.add_edges("R", [], operation_uuid=v), "bytes", UUID_BYTES),
    (lambda kw, v: kw.checkpoint(name="c", idempotency_key=v), "bytes", UUID_BYTES),
    (lambda kw, v: kw.add_nodes("P", [{"a": 1}], operation_uuid=v), "short", None),
    # Only a UUID argument is told about UUIDs.
    (lambda kw, v: kw.add_node(v), "bytes", None),
]


@pytest.mark.parametrize("call, value, note", UUID_LIKE_VALUES)
def test_sixteen_bytes_given_for_a_uuid_say_how_a_uuid_goes_in(tmp_path, call, value, note):
    kw = knotwright.KnotWright(str(tmp_path))
    op = uuid.UUID(int=(0x018F << 112) | (0x7 << 76) | (0x8 << 60) | 1)
    with pytest.raises((TypeError, knotwright.ValidationError)) as refused:
        call(kw, op.bytes if value == "bytes" else op.bytes[:5])
    assert getattr(refused.value, "__notes__", []) == ([note] if note else [])
    assert kw.execute("MATCH (n) RETURN count(n) AS c").column("c")[0].as_py() == 0
    assert kw.list_checkpoints().num_rows == 0


@pytest.mark.parametrize("call", [
    lambda kw: kw.find("x", label="doc"),
    lambda kw: kw.index("doc", rebuild=False),
    lambda kw: kw.inspect_text_index("doc"),
])
def test_a_search_label_no_node_has_says_how_to_list_the_labels(call):
    kw = knotwright.KnotWright()
    kw.execute("CREATE (:Doc {t: 'x'})")
    with pytest.raises(knotwright.ValidationError) as refused:
        call(kw)
    assert str(refused.value) == 'unknown search label "doc"'
    assert refused.value.__notes__ == [
        "No node of the graph has this label (labels are case-sensitive): MATCH (n) UNWIND "
        "labels(n) AS label RETURN DISTINCT label lists the labels there are."]


def _uuid7():
    import os
    import time
    raw = bytearray(int(time.time() * 1000).to_bytes(6, "big") + os.urandom(10))
    raw[6] = 0x70 | (raw[6] & 0x0F)
    raw[8] = 0x80 | (raw[8] & 0x3F)
    return uuid.UUID(bytes=bytes(raw))


DATES = "Dates and times go in as ISO text"
DURATIONS = "Durations go in as ISO 8601 text"


@pytest.mark.parametrize("data, noted", [
    ([{"day": datetime.date(2024, 1, 2)}], DATES),
    (lambda pa: pa.table({"at": pa.array([datetime.datetime(2024, 1, 2, 3, 4)])}), DATES),
    (lambda pa: pa.table({"at": pa.array([datetime.time(3, 4)])}), DATES),
    ([{"took": datetime.timedelta(days=1, hours=2)}], DURATIONS),
    (lambda pa: pa.table({"raw": pa.array([b"x"])}), None),
])
def test_a_temporal_bulk_column_says_it_goes_in_as_text(data, noted):
    import pyarrow as pa
    kw = knotwright.KnotWright()
    with pytest.raises(knotwright.ValidationError, match="unsupported Arrow property type") as refused:
        kw.add_nodes("Event", data(pa) if callable(data) else data, operation_uuid=_uuid7())
    notes = getattr(refused.value, "__notes__", [])
    # A column of another kind may carry its own note, never a temporal one.
    assert [n.startswith((DATES, DURATIONS)) for n in notes] == (
        [True] if noted else [False] * len(notes))
    assert noted is None or notes[0].startswith(noted)


@pytest.mark.parametrize("side", ["src", "dst"])
@pytest.mark.parametrize("given", [lambda node: node.uuid, lambda node: uuid.UUID(node.uuid).bytes])
def test_add_edge_given_no_handle_notes_the_statement_that_joins_nodes(side, given):
    kw = knotwright.KnotWright()
    a, b = kw.add_node("Person", name="ada"), kw.add_node("Person", name="bob")
    args = {"src": a, "dst": b}
    args[side] = given(args[side])
    with pytest.raises(TypeError, match=f"^argument '{side}': ") as refused:
        kw.add_edge(args["src"], "KNOWS", args["dst"])
    assert refused.value.__notes__[0].startswith(
        "add_edge joins the NodeHandles add_node returned. Nodes a query finds, or a UUID names, "
        "are joined by a statement: MATCH (a:Person {name: $a}), (b:Person {name: $b}) CREATE")
    assert kw.execute("MATCH ()-[r]->() RETURN count(r) AS n").to_pylist() == [{"n": 0}]


# The arguments of add_edge in another order, and the argument each refusal names.
EDGE_ORDERS = [
    (lambda a, b: ("KNOWS", a, b), "src"),
    (lambda a, b: (a, b, "KNOWS"), "rel_type"),
]


@pytest.mark.parametrize("order, refused_argument", EDGE_ORDERS)
def test_add_edge_given_its_arguments_in_another_order_says_where_the_type_stands(
        order, refused_argument):
    kw = knotwright.KnotWright()
    a, b = kw.add_node("Person", name="ada"), kw.add_node("Person", name="bob")
    with pytest.raises(TypeError, match=f"^argument '{refused_argument}': ") as refused:
        kw.add_edge(*order(a, b))
    assert refused.value.__notes__ == [
        'The relationship type stands between the two handles: add_edge(src, "KNOWS", dst).']
    assert kw.execute("MATCH ()-[r]->() RETURN count(r) AS n").to_pylist() == [{"n": 0}]


# (call, exception, what the refusal's note says)
ARGUMENT_NOTES = [
    (lambda kw: kw.index("P", properties="name"), TypeError,
     "This argument takes a list of items, not one str: pass [value] for a single item."),
    (lambda kw: kw.find("a", label="P", limit=-1), OverflowError,
     "The argument `limit` takes 1 to 10000."),
    (lambda kw: kw.list_checkpoints(limit=2**40), OverflowError,
     "The argument `limit` takes 1 to 10000."),
    (lambda kw: kw.add_node("Q", born=datetime.date(2024, 1, 2)), TypeError,
     "The property `born` got datetime.date: store its ISO text (value.isoformat())"),
    (lambda kw: kw.add_node("Q", pair=(1, 2)), TypeError,
     "The property `pair` got tuple: pass its items as a list (list(value))."),
    (lambda kw: kw.add_edge(kw.add_node("Q"), "S", kw.add_node("Q"), meta={"k": 1}), TypeError,
     "The property `meta` got dict: a map is no property value"),
    (lambda kw: kw.publish_caller_embeddings(
        "pspace", [{"node": {"label": "P", "property": "name", "value": v}, "vector": [1.0, 0.0]}
                   for v in ("a", "b")], dimensions=2, source_projection={"label": "P"})
     and kw.find(label="P", semantic_query="a", space="pspace"), knotwright.ValidationError,
     "embed the query text with the same model and pass it as vector="),
    (lambda kw: kw.publish_composite_transaction(operation_uuid=str(uuid.uuid4()),
                                                 graph_mutations=[]),
     knotwright.ValidationError, "A composite transaction's operation_uuid, and the node_uuid"),
    (lambda kw: kw.publish_bulk_nodes(str(uuid.UUID(int=0x01a2d50518bd7ab79db9760a7db83abf)),
                                      [{"label": "P", "name": "c"}]),
     knotwright.ValidationError, "add_nodes(label, data, operation_uuid=...)"),
]


@pytest.mark.parametrize("call,exception,note", ARGUMENT_NOTES,
                         ids=[n[2][:40] for n in ARGUMENT_NOTES])
def test_a_refused_argument_notes_the_form_it_takes(kw, call, exception, note):
    with pytest.raises(exception) as info:
        call(kw)
    assert any(note in n for n in getattr(info.value, "__notes__", [])), info.value


@pytest.mark.parametrize("member", ["node2vec", "graphsage", "fast_random_projection", "hashgnn"])
def test_an_unknown_embedding_option_notes_the_keys_the_member_takes(kw, member):
    with pytest.raises(knotwright.ValidationError) as info:
        kw.prepare_analyze_invocation("P", by=member, embedding_options={"dims": 8})
    [note] = [n for n in info.value.__notes__ if n.startswith("embedding_options of ")]
    keys = note.split(" takes the keys ", 1)[1].rstrip(".").split(", ")
    for key in keys:
        # Each key the note names is one the member reads: a value of no kind is refused for
        # what it is, not as an unknown option.
        with pytest.raises(Exception) as refused:
            kw.prepare_analyze_invocation("P", by=member, embedding_options={key: object()})
        assert not str(refused.value).startswith("unknown "), (key, refused.value)
