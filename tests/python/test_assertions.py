import uuid

import pytest

from knotwright import _knotwright_rs as native

ASSERTION_COLUMNS = ["assertion_uuid", "claim", "provenance_uuid", "recorded_at",
                     "contract_version"]
GRAPH_REF_COLUMNS = ["assertion_uuid", "graph_uuid", "graph_kind", "role", "ordinal",
                     "contract_version"]
TOKEN_KEY = b"knotwright.next_page_token"


def new_uuid():
    # Assertion UUIDs must be version 7: the time-ordered form with random tail bits.
    value = uuid.uuid4().int & ~(0xF << 76) | (0x7 << 76)
    return str(uuid.UUID(int=value))


class Project:
    def __init__(self, path, capabilities=("knowledge", "provenance")):
        self.kw = native.KnotWright(str(path))
        for capability in capabilities:
            self.kw.enable_capability(operation_uuid=str(uuid.uuid4()),
                                      capability_id=capability, capability_version=1)
        row = self.kw.execute(
            "CREATE (a:Person)-[r:KNOWS]->(b:Person) RETURN a, r, b").to_pylist()[0]
        self.ada = str(uuid.UUID(bytes=row["a"]["node_uuid"]))
        self.knows = str(uuid.UUID(bytes=row["r"]["edge_uuid"]))
        self.bob = str(uuid.UUID(bytes=row["b"]["node_uuid"]))

    def refs(self):
        return [
            {"graph_uuid": self.ada, "graph_kind": "node", "role": "subject", "ordinal": 0},
            {"graph_uuid": self.bob, "graph_kind": "node", "role": "object", "ordinal": 0},
            {"graph_uuid": self.knows, "graph_kind": "edge", "role": "context", "ordinal": 0},
        ]

    def create(self, claim="ada knows bob", graph_refs=None, **overrides):
        arguments = dict(operation_uuid=new_uuid(), assertion_uuid=new_uuid(), claim=claim,
                         graph_refs=self.refs() if graph_refs is None else graph_refs)
        arguments.update(overrides)
        return self.kw.create_assertion(**arguments)


@pytest.fixture
def project(tmp_path):
    return Project(tmp_path)


def token_of(table):
    metadata = table.schema.metadata or {}
    token = metadata.get(TOKEN_KEY)
    return token.decode() if token is not None else None


def current_generation(tmp_path):
    return (tmp_path / "CURRENT").read_bytes()


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("create_assertion",
         "($self, *, operation_uuid, assertion_uuid, claim, graph_refs, actor_uuid=None)",
         "Atomically create one immutable analytical assertion."),
        ("assertion", "($self, assertion_uuid, *, cancellation=None)",
         "Return one exact immutable assertion."),
        ("list_assertions", "($self, *, graph_uuid=None, limit=100, after=None, cancellation=None)",
         "Return one deterministic generation-bound assertion page."),
        ("assertion_graph_refs",
         "($self, assertion_uuid, *, limit=100, after=None, cancellation=None)",
         "Return one assertion's graph references in canonical order."),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(native.KnotWright, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc)


def test_created_assertion_is_read_back_listed_and_referenced(project):
    assert project.kw.list_assertions().column_names == ASSERTION_COLUMNS
    created = project.create()
    assert created.column_names == ASSERTION_COLUMNS
    row = created.to_pylist()[0]
    assert row["claim"] == "ada knows bob" and row["contract_version"] == 1
    assertion_uuid = str(uuid.UUID(bytes=row["assertion_uuid"]))
    assert project.kw.assertion(assertion_uuid).equals(created)
    assert project.kw.list_assertions().equals(created)
    assert project.kw.list_assertions(graph_uuid=project.knows).num_rows == 1
    assert project.kw.list_assertions(graph_uuid=str(uuid.uuid4())).num_rows == 0
    refs = project.kw.assertion_graph_refs(assertion_uuid)
    assert refs.column_names == GRAPH_REF_COLUMNS
    assert [(r["graph_kind"], r["role"]) for r in refs.to_pylist()] == [
        ("node", "subject"), ("node", "object"), ("edge", "context")]


def test_replay_returns_the_committed_row_and_publishes_nothing(project, tmp_path):
    assertion_uuid = new_uuid()
    created = project.create(assertion_uuid=assertion_uuid)
    generation = current_generation(tmp_path)
    replayed = project.create(assertion_uuid=assertion_uuid, actor_uuid=new_uuid())
    assert replayed.equals(created)
    assert current_generation(tmp_path) == generation
    with pytest.raises(native.KnotWrightError,
                       match="assertion UUID was reused for different canonical content") as err:
        project.create(assertion_uuid=assertion_uuid, claim="ada met bob")
    assert err.value.code == "KW_IDEMPOTENCY_CONFLICT"
    assert current_generation(tmp_path) == generation


def test_graph_refs_are_paged(project):
    assertion_uuid = new_uuid()
    project.create(assertion_uuid=assertion_uuid)
    whole = project.kw.assertion_graph_refs(assertion_uuid, limit=3)
    assert whole.num_rows == 3 and token_of(whole) is None
    first = project.kw.assertion_graph_refs(assertion_uuid, limit=2)
    assert first.num_rows == 2 and token_of(first).endswith(":2")
    rest = project.kw.assertion_graph_refs(assertion_uuid, limit=2, after=token_of(first))
    assert rest.to_pylist() == whole.to_pylist()[2:]
    assert token_of(rest) is None


@pytest.mark.parametrize(
    "edit,message,code",
    [
        (lambda p, refs: [], "assertion requires at least one graph reference", "KW_VALIDATION"),
        (lambda p, refs: [dict(refs[0], graph_uuid=str(uuid.UUID(int=0)))],
         "graph_uuid must not be nil", "KW_VALIDATION"),
        (lambda p, refs: [dict(refs[0], graph_uuid=new_uuid())],
         "assertion graph UUID was not found", "KW_NOT_FOUND"),
        (lambda p, refs: [dict(refs[0], graph_kind="edge")],
         "assertion graph UUID was not found", "KW_NOT_FOUND"),
    ],
)
def test_graph_references_must_name_graph_elements(project, tmp_path, edit, message, code):
    generation = current_generation(tmp_path)
    with pytest.raises(native.KnotWrightError, match=message) as err:
        project.create(graph_refs=edit(project, project.refs()))
    assert err.value.code == code
    assert current_generation(tmp_path) == generation


@pytest.mark.parametrize(
    "overrides,message",
    [
        ({"operation_uuid": str(uuid.UUID(int=0))}, "operation_uuid must not be nil"),
        ({"actor_uuid": str(uuid.UUID(int=0))}, "actor_uuid must not be nil"),
        ({"assertion_uuid": str(uuid.uuid4())}, "invalid knowledge assertion_uuid: must be UUIDv7"),
        ({"claim": ""}, "invalid knowledge claim: must not be empty"),
    ],
)
def test_engine_refusals_of_the_request(project, overrides, message):
    with pytest.raises(native.ValidationError, match=message) as err:
        project.create(**overrides)
    assert err.value.code == "KW_VALIDATION"


def test_a_project_without_provenance_refuses_the_write(tmp_path):
    project = Project(tmp_path, capabilities=("knowledge",))
    with pytest.raises(native.KnotWrightError, match="capability provenance is not enabled"):
        project.create()


def test_reads_refuse_bad_arguments(project):
    known = str(uuid.UUID(bytes=project.create().to_pylist()[0]["assertion_uuid"]))
    token = native.CancellationToken()
    token.cancel()
    cases = [
        (lambda: project.kw.assertion(str(uuid.UUID(int=0))), "assertion_uuid must not be nil"),
        (lambda: project.kw.assertion(new_uuid()), "assertion was not found"),
        (lambda: project.kw.assertion(known, cancellation=token), "operation was cancelled"),
        (lambda: project.kw.list_assertions(cancellation=token), "operation was cancelled"),
        (lambda: project.kw.list_assertions(limit=0), "page limit must be in 1..=10000"),
        (lambda: project.kw.list_assertions(after=""), "invalid page token"),
        (lambda: project.kw.assertion_graph_refs(new_uuid()), "assertion was not found"),
    ]
    for call, message in cases:
        with pytest.raises(native.ValidationError, match=message):
            call()


@pytest.mark.parametrize(
    "graph_refs,error,message",
    [
        (lambda refs: [["not", "a", "dict"]], TypeError, "graph_refs entries must be dictionaries"),
        (lambda refs: [{"graph_uuid": refs[0]["graph_uuid"], "role": "subject"}], TypeError,
         "graph_refs entry requires graph_kind"),
        (lambda refs: [{k: v for k, v in refs[0].items() if k != "ordinal"}], TypeError,
         "graph_refs entry requires ordinal"),
        (lambda refs: [dict(refs[0], graph_kind="Node")], TypeError,
         "graph_kind must be 'node' or 'edge'"),
        (lambda refs: [dict(refs[0], graph_kind=0)], TypeError,
         "graph_kind must be 'node' or 'edge'"),
        (lambda refs: [dict(refs[0], role="actor")], TypeError,
         "role must be 'subject', 'object', or 'context'"),
        (lambda refs: [dict(refs[0], ordinal=-1)], OverflowError, None),
        (lambda refs: [dict(refs[0], ordinal=2**32)], OverflowError, None),
        (lambda refs: [dict(refs[0], graph_uuid=refs[0]["graph_uuid"].upper())],
         native.ValidationError, "invalid UUID"),
        (lambda refs: tuple(refs), TypeError, "graph_refs"),
    ],
)
def test_graph_ref_entries_are_converted_strictly(project, tmp_path, graph_refs, error, message):
    generation = current_generation(tmp_path)
    with pytest.raises(error, match=message):
        project.create(graph_refs=graph_refs(project.refs()))
    assert current_generation(tmp_path) == generation


def test_uuid_arguments_are_canonical_text_only(project):
    with pytest.raises(TypeError, match="operation_uuid"):
        project.create(operation_uuid=uuid.UUID(new_uuid()))
    with pytest.raises(native.ValidationError, match="invalid UUID"):
        project.create(assertion_uuid=new_uuid().upper())
    with pytest.raises(TypeError, match="limit"):
        project.kw.list_assertions(limit=None)


def test_a_closed_engine_refuses_before_converting(project):
    project.kw.close()
    with pytest.raises(native.LifecycleError, match="operation on a closed KnotWright instance"):
        project.create(operation_uuid="not a uuid")
    with pytest.raises(native.LifecycleError):
        project.kw.assertion_graph_refs("not a uuid")
