"""What a new user meets first when a call goes wrong: an integer argument out of its range, a
UUID reused for another request, and a draft ontology of data made by Cypher."""

import uuid

import pytest

import knotwright
from knotwright import _knotwright_test_hooks as hooks
from knowledge_project import Project, new_uuid


@pytest.fixture(scope="module")
def kw():
    engine = knotwright.KnotWright()
    engine.add_node("Doc", title="graph python")
    engine.index("Doc", rebuild=False)
    return engine


# (call with an integer argument, argument, the bounds the verb itself gives it: None where it
# has none of its own)
OUT_OF_RANGE = [
    (lambda kw, n: kw.find("graph", label="Doc", limit=n), "limit", (-1, 2**70), (1, 10000)),
    (lambda kw, n: kw.list_checkpoints(limit=n), "limit", (-1, 2**32), (1, 10000)),
    (lambda kw, n: kw.paths("Doc", by="bfs", k=n), "k", (-1,), None),
    (lambda kw, n: kw.enable_capability(operation_uuid=new_uuid(), capability_id="provenance",
                                        capability_version=n), "capability_version", (-1,), None),
    (lambda kw, n: kw.epistemic_snapshot(transaction_cutoff=n), "transaction_cutoff", (2**63,),
     None),
    (lambda kw, n: knotwright.KnotWright(keep_generations=n), "keep_generations", (2**70,), None),
    (lambda kw, n: knotwright.KnotWright(write_queue_capacity=n), "write_queue_capacity",
     (2**63, -2**63 - 1), (1, 65536)),
    (lambda kw, n: knotwright.KnotWright(max_rebase_attempts=n), "max_rebase_attempts",
     (2**63, -2**63 - 1), (0, 32)),
]


@pytest.mark.parametrize("call,argument,values,bounds", OUT_OF_RANGE,
                         ids=[c[1] + "-" + str(i) for i, c in enumerate(OUT_OF_RANGE)])
def test_an_integer_out_of_range_names_its_argument(kw, call, argument, values, bounds):
    for value in values:
        with pytest.raises(OverflowError) as info:
            call(kw, value)
        # Raised as the interpreter raises it: no engine error, no code.
        assert type(info.value) is OverflowError and not hasattr(info.value, "code")
        [note] = info.value.__notes__
        assert f"`{argument}`" in note
        if bounds is None:
            # The width of the native integer is no bound of the verb's: the note gives none.
            assert not any(ch.isdigit() for ch in note)
            continue
        assert note == f"The argument `{argument}` takes {bounds[0]} to {bounds[1]}."
    if bounds is not None:
        # The bounds told are the verb's own: both ends are taken, one past either is refused.
        for taken in bounds:
            call(kw, taken)
        for past in (bounds[0] - 1, bounds[1] + 1):
            with pytest.raises(knotwright.KnotWrightError):
                call(kw, past)


@pytest.mark.parametrize("depth", [-1, 2**64])
def test_a_candidate_depth_out_of_range_is_told_its_bounds(depth):
    with pytest.raises(OverflowError) as info:
        hooks._test_parse_rerank_options({"query": "q", "properties": [], "candidate_depth": depth})
    # The bounds find gives a candidate depth: the find limit is at least 1.
    assert info.value.__notes__ == ["The argument `candidate_depth` takes 1 to 10000."]


@pytest.mark.parametrize("limit, error, code, message", [
    (0, knotwright.ValidationError, "KW_VALIDATION",
     "invalid search limit: must be greater than zero"),
    (10001, knotwright.ExecutionError, "KW_EXECUTION",
     "search resource limit exceeded for search_results: limit 10000"),
])
def test_a_find_limit_past_either_bound_keeps_its_own_class_and_words(
        kw, limit, error, code, message):
    # Zero is a malformed argument; past 10000 is the search's resource bound.
    with pytest.raises(error) as refused:
        kw.find("graph", label="Doc", limit=limit)
    assert type(refused.value) is error
    assert (str(refused.value), refused.value.code) == (message, code)
    assert kw.find("graph", label="Doc", limit=10000).num_rows == 1


def test_an_integer_out_of_range_pickles_with_its_note(kw):
    import pickle
    with pytest.raises(OverflowError) as info:
        kw.list_checkpoints(limit=-1)
    again = pickle.loads(pickle.dumps(info.value))
    assert type(again) is OverflowError
    assert (str(again), again.__notes__) == (str(info.value), info.value.__notes__)


def test_an_integer_out_of_range_leaves_the_engine_usable(kw):
    with pytest.raises(OverflowError):
        kw.find("graph", label="Doc", limit=-1)
    assert kw.find("graph", label="Doc", limit=1).num_rows == 1


def uuid7():
    return uuid.UUID(new_uuid())


REUSED_KEY_NOTE = (
    "This UUID already names a request that was committed with other content. The same UUID "
    "with the same request answers what it committed and writes nothing again; a new or changed "
    "request takes a new UUID (a new operation_uuid, idempotency key or record UUID). Nothing "
    "was written by this call.")
MOVED_NOTE = (
    "Another process (or another KnotWright instance) published a newer generation of this "
    "project after this instance read it, and this instance does not write on top of it. A new "
    "KnotWright(path) sees the newer generation.")


def reuse_bulk_uuid(project):
    key = uuid7()
    project.kw.add_nodes("P", [{"a": 1}], operation_uuid=key)
    return lambda: project.kw.add_nodes("P", [{"a": 2}], operation_uuid=key)


def reuse_checkpoint_key(project):
    key = uuid.uuid4()
    project.kw.checkpoint(name="first", idempotency_key=key)
    return lambda: project.kw.checkpoint(name="second", idempotency_key=key)


def reuse_assertion_uuid(project):
    record = new_uuid()
    write = lambda claim: project.kw.create_assertion(  # noqa: E731
        operation_uuid=new_uuid(), assertion_uuid=record, claim=claim, graph_refs=project.refs())
    write("ada mentors bob")
    return lambda: write("bob mentors ada")


def write_on_a_left_generation(project):
    behind = knotwright.KnotWright(project.path)
    project.closing.append(behind)
    project.kw.add_node("P", a=3)
    return lambda: behind.create_assertion(operation_uuid=new_uuid(), assertion_uuid=new_uuid(),
                                           claim="x", graph_refs=project.refs())


def written(project):
    nodes = project.kw.execute("MATCH (n) RETURN count(n) AS n").to_pylist()[0]["n"]
    return nodes, project.kw.list_checkpoints().num_rows


@pytest.mark.parametrize("prepare,message,note", [
    (reuse_bulk_uuid, "bulk-node operation UUID was already used with different input",
     REUSED_KEY_NOTE),
    (reuse_checkpoint_key,
     "checkpoint operation UUID was reused with different canonical request bytes",
     REUSED_KEY_NOTE),
    (reuse_assertion_uuid, "assertion UUID was reused for different canonical content",
     REUSED_KEY_NOTE),
    (write_on_a_left_generation, "project generation changed before assertion publication",
     MOVED_NOTE),
])
def test_an_idempotency_conflict_says_what_to_do(tmp_path, prepare, message, note):
    project = Project(tmp_path)
    project.path, project.closing = str(tmp_path), []
    try:
        refused = prepare(project)
        before = written(project)
        with pytest.raises(knotwright.StorageError, match=message) as info:
            refused()
        assert info.value.code == "KW_IDEMPOTENCY_CONFLICT"
        assert info.value.__notes__ == [note]
        # The note says that nothing was written; the project agrees.
        assert written(project) == before
    finally:
        for engine in project.closing:
            engine.close()
        project.kw.close()


# (statements, the properties the draft gives each label)
CYPHER_WRITES = [
    (["CREATE (:Person {name: 'ada', born: 1815})-[:WROTE {year: 1843}]->(:Book {title: 'N'})"],
     {"Person": ["born", "name"], "Book": ["title"]}),
    # Each label of a node created with two holds what it was given.
    (["CREATE (:Person:Author {name: 'ada'})"], {"Person": ["name"], "Author": ["name"]}),
    (["CREATE (:Person {name: 'ada'})", "MATCH (p:Person) SET p.nick = 'a', p += {age: 36}"],
     {"Person": ["age", "name", "nick"]}),
    (["UNWIND $rows AS r MERGE (p:Person {name: r.name}) ON CREATE SET p.seen = 1"],
     {"Person": ["name", "seen"]}),
    # A relationship type named as a label: its properties cannot be told from the label's in
    # the catalog, so the draft gives that label none rather than the relationship's.
    (["CREATE (:Tag {a: 1})-[:Tag {since: 1}]->(:Other {b: 1})"], {"Tag": [], "Other": ["b"]}),
    # A map known only as the statement runs names no keys to draft.
    (["CREATE (p:Person) SET p = $props"], {"Person": []}),
    # A property read, or written through a variable of no known label, has no owner to draft.
    (["CREATE (:Person {name: 'ada'})", "MATCH (n) WHERE n.zzz IS NULL SET n.free = 1"],
     {"Person": ["name"]}),
]


@pytest.mark.parametrize("statements,drafted", CYPHER_WRITES)
def test_data_made_by_cypher_gets_a_drafted_ontology(statements, drafted):
    kw = knotwright.KnotWright()
    for statement in statements:
        kw.execute(statement, {"rows": [{"name": "ada"}], "props": {"name": "ada"}})
    document = kw.suggest_ontology("draft", "1")["document"]
    assert sorted(e["name"] for e in document["entity_types"]) == sorted(drafted)
    got = {label: [] for label in drafted}
    for prop in document["properties"]:
        got[prop["owner"]].append(prop["name"])
    assert got == {label: sorted(names) for label, names in drafted.items()}
    assert kw.validate_ontology(document)["valid"] is True


def test_add_node_records_its_properties_under_its_label_across_a_reopen(tmp_path):
    kw = knotwright.KnotWright(str(tmp_path))
    kw.add_node("Person", name="ada", age=36)
    kw.add_node("Person", name="bob")
    kw.close()
    again = knotwright.KnotWright(str(tmp_path))
    owned = {(e["name"], e["observation_count"])
             for e in again.inspect_runtime_catalog()["entries"]
             if e["kind"] == "property" and e["owner"] == "Person"}
    assert owned == {("name", 2), ("age", 1)}


def test_a_statement_that_fails_to_bind_records_no_property():
    kw = knotwright.KnotWright()
    with pytest.raises(knotwright.PlanError):
        kw.execute("CREATE (p:Person {name: 'ada'}) RETURN q")
    assert kw.inspect_runtime_catalog()["entries"] == []


MAP_NOTE = ("A map is no property value, nor a list of maps: give each entry a property of its "
            "own (SET n += $map sets every entry of the map as a property), or store the map as "
            "text (json.dumps(value) in Python).")


@pytest.mark.parametrize("statement,params,cls", [
    ("CREATE (n:P {m: {a: 1}})", {}, knotwright.PlanError),
    ("CREATE (n:P {m: $m})", {"m": {"a": 1}}, knotwright.PlanError),
    ("UNWIND $rows AS r CREATE (n:P {m: r})", {"rows": [{"a": 1}]}, knotwright.PlanError),
    ("CREATE (n:P) SET n.m = {a: 1}", {}, knotwright.ExecutionError),
    ("CREATE (n:P) SET n.m = [{a: 1}]", {}, knotwright.ExecutionError),
])
def test_a_map_written_as_a_property_says_how_to_store_it(statement, params, cls):
    kw = knotwright.KnotWright()
    with pytest.raises(cls) as info:
        kw.execute(statement, params)
    assert str(info.value).endswith("invalid property type for SET value: Map")
    assert info.value.__notes__[-1] == MAP_NOTE
    assert kw.execute("MATCH (n) RETURN count(n) AS n").to_pylist() == [{"n": 0}]
    kw.execute("CREATE (n:P) SET n += $m", {"m": {"a": 1}})
    assert kw.execute("MATCH (n:P) RETURN n.a AS a").to_pylist() == [{"a": 1}]


INIT_HINT = (b"no KnotWright definitions in this work tree yet: `knotwright init` makes them, "
             b"or --project-dir names the work tree that has them")


@pytest.mark.parametrize("command", [
    ["config", "validate"], ["config", "resolve"], ["sync", "--check"],
    ["infra", "validate", "--target", "local"], ["--json", "sync", "--check"],
])
def test_a_repository_command_before_init_names_init(tmp_path, command):
    import json
    from knotwright import _knotwright_rs as native
    config = tmp_path / ".knotwright" / "knotwright.yaml"
    code, out, err = native._cli_execute(["knotwright", "--project-dir", str(tmp_path), *command])
    assert (code, out) == (3, b"")
    message = f"cannot read {config}: No such file or directory"
    if "--json" in command:
        # The error object keeps its fields and the message its words: no hint in either.
        assert json.loads(err)["error"]["message"].endswith(message)
        assert INIT_HINT not in err
    else:
        # The message line stays as it is; the hint follows on a line of its own.
        first, hint = err.decode().splitlines()
        assert first.endswith(message) and hint.encode() == INIT_HINT
    assert native._cli_execute(["knotwright", "--project-dir", str(tmp_path), "init"])[0] == 0
    code, out, err = native._cli_execute(["knotwright", "--project-dir", str(tmp_path), *command])
    assert INIT_HINT not in err and code in (0, 4), err


def ontology_file(tmp_path):
    path = tmp_path / "wrong.yaml"
    path.write_text("ontology_id: x\nversion: '1'\nentity_types:\n  - name: Person\n"
                    "properties:\n  - owner: Persn\n    name: x\n    type: utf8\n")
    return str(path)


@pytest.mark.parametrize("call,cls,message,note", [
    (lambda kw, tmp: kw.load_ontology(ontology_file(tmp)), knotwright.OntologyError,
     "failed to load ontology: 1 validation error(s) in ontology 'x'",
     "validate_ontology(document) lists each finding with its place: pass it the file's content "
     "as a dict (json.load(file), or yaml.safe_load(file) with PyYAML)."),
    (lambda kw, tmp: kw.adopt_ontology(ontology_file(tmp), "strict", operation_uuid=new_uuid()),
     knotwright.OntologyError, "failed to load ontology: 1 validation error(s) in ontology 'x'",
     "validate_ontology(document) lists each finding with its place: pass it the file's content "
     "as a dict (json.load(file), or yaml.safe_load(file) with PyYAML)."),
    (lambda kw, tmp: kw.export_ontology(
        "suggested", str(tmp / "no-such-dir" / "x.yaml"), "yaml",
        document=kw.suggest_ontology("x", "1")["document"]),
     knotwright.StorageError, "create ontology export temporary file: No such file or directory",
     "export_ontology writes the file in the destination's own directory, which must exist: "
     "make it first (os.makedirs(os.path.dirname(path), exist_ok=True))."),
])
def test_an_ontology_file_refused_says_where_to_look(tmp_path, call, cls, message, note):
    kw = knotwright.KnotWright()
    kw.execute("CREATE (:Person {name: 'ada'})")
    with pytest.raises(cls) as info:
        call(kw, tmp_path)
    assert str(info.value) == message
    assert info.value.__notes__ == [note]
    assert kw.ontology_mode == "exploratory"
    assert sorted(p.name for p in tmp_path.iterdir()) in ([], ["wrong.yaml"])


@pytest.mark.parametrize("call", [
    lambda p: p.kw.add_nodes("P", [{"a": 1}], operation_uuid=uuid.uuid4()),
    lambda p: p.kw.create_assertion(operation_uuid=new_uuid(), assertion_uuid=str(uuid.uuid4()),
                                    claim="x", graph_refs=p.refs()),
])
def test_a_version_4_uuid_is_told_the_form_its_argument_takes(tmp_path, call):
    project = Project(tmp_path)
    with pytest.raises(knotwright.ValidationError) as info:
        call(project)
    assert str(info.value).endswith("must be UUIDv7")
    [note] = info.value.__notes__
    # The bulk loads take a uuid.UUID, the knowledge verbs its text: the note names both.
    assert "pass uuid.UUID(bytes=...)" in note
    assert "or its str() where the argument takes a UUID as text (the knowledge" in note


@pytest.mark.parametrize("params", [{1: 2}, {("x",): 2}, {"x": 1, b"y": 2}])
def test_a_params_key_that_is_no_name_says_what_the_keys_are(params):
    kw = knotwright.KnotWright()
    with pytest.raises(TypeError) as info:
        kw.execute("RETURN 1 AS x", params)
    assert info.value.__notes__ == [
        'The keys of params are the parameters\' names as str: {"name": value} binds $name.']


LIST_OF_MAPS = [
    lambda pa: pa.array([[{"a": 1}]]),
    # polars hands a list column over as a large list.
    lambda pa: pa.array([[{"a": 1}]], pa.large_list(pa.struct([("a", pa.int64())]))),
    lambda pa: pa.array([[[{"a": 1}]]]),
]


@pytest.mark.parametrize("column", LIST_OF_MAPS)
def test_a_list_of_maps_in_a_bulk_column_says_how_to_store_it(column):
    import pyarrow as pa
    kw = knotwright.KnotWright()
    with pytest.raises(knotwright.ValidationError) as info:
        kw.add_nodes("P", pa.table({"s": column(pa)}), operation_uuid=uuid7())
    assert "unsupported Arrow property type " in str(info.value)
    assert info.value.__notes__ == [
        "A list of maps is no property value: make each map a node of its own, joined to this "
        "one by a relationship, or store the list as text (json.dumps(value))."]
    assert kw.execute("MATCH (n) RETURN count(n) AS n").to_pylist() == [{"n": 0}]


def test_a_polars_frame_with_lists_of_texts_loads_as_its_rows_do():
    pl = pytest.importorskip("polars")
    rows = [{"name": "a", "tags": ["x", None], "nested": [["p"]]},
            {"name": "b", "tags": [], "nested": []},
            {"name": "c", "tags": None, "nested": [["q", "r"], []]}]
    frame = pl.DataFrame(rows)
    # polars hands texts over as string views, lists of them as large lists.
    import pyarrow as pa
    assert "string_view" in str(pa.RecordBatchReader.from_stream(frame).schema.field("tags").type)
    read = "MATCH (p:P) RETURN p.name AS name, p.tags AS tags, p.nested AS nested ORDER BY name"
    answers = []
    for data in (frame, rows):
        kw = knotwright.KnotWright()
        kw.add_nodes("P", data, operation_uuid=uuid7())
        answers.append(kw.execute(read).to_pylist())
    assert answers[0] == answers[1] == rows
