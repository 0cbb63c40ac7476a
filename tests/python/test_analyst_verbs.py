import pyarrow as pa
import pytest

import knotwright


@pytest.fixture
def people():
    kw = knotwright.KnotWright()
    kw.execute("CREATE (a:Person {name: 'ann', age: 30})-[:KNOWS]->(b:Person {name: 'bob'})")
    kw.execute("CREATE (c:Person {name: 'cy'})")
    kw.execute("MATCH (a:Person {name: 'ann'}), (b:Person {name: 'bob'}) "
               "CREATE (b)-[:KNOWS]->(a), (a)-[:LIKES]->(b)")
    return kw


def test_rank_degree_table(people):
    table = people.rank("Person", by="degree")
    assert isinstance(table, pa.Table)
    assert table.column_names[:2] == ["node_uuid", "score"]
    assert set(table.column_names[2:]) >= {"name"}
    assert table.schema.field("node_uuid").type == pa.binary(16)
    meta = table.schema.metadata
    assert meta[b"knotwright.algorithm"] == b"degree"
    assert meta[b"knotwright.verb"] == b"rank"
    assert meta[b"knotwright.algorithm_schema_version"] == b"1"
    scores = dict(zip(table.column("name").to_pylist(), table.column("score").to_pylist()))
    assert scores == {"ann": 1.0, "bob": 0.5, "cy": 0.0}
    via = people.rank("Person", by="degree", via="KNOWS")
    assert sorted(via.column("score").to_pylist()) == [0.0, 0.5, 0.5]
    undirected = people.rank("Person", by="degree", directed=False)
    assert sorted(undirected.column("score").to_pylist()) == [0.0, 1.5, 1.5]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"by": "Degree"}, knotwright.ValidationError,
         "unknown rank algorithm `Degree`; use a catalogued `by=` value"),
        ({"by": "degree", "via": ""}, knotwright.ValidationError,
         'invalid rank relationship selector ""'),
        ({"by": "degree", "write_property": "score"}, knotwright.ValidationError,
         'invalid algorithm write_property name "score"'),
    ],
)
def test_rank_refusals(people, kwargs, error, message):
    with pytest.raises(error) as info:
        people.rank("Person", **kwargs)
    assert str(info.value) == message
    assert info.value.code == "KW_VALIDATION"


def test_prepare_rank_invocation(people):
    descriptor = people.prepare_rank_invocation("Person", by="pagerank")
    assert descriptor.canonical_bytes[:4] == b"KWID"
    assert descriptor.verb == "rank"
    assert descriptor.algorithm == "pagerank"
    assert len(descriptor.fingerprint) == 64
    again = people.prepare_rank_invocation("Person", by="pagerank", via="*")
    assert again.canonical_bytes == descriptor.canonical_bytes


STUB = (__import__("pathlib").Path(knotwright.__file__).parent / "_knotwright_rs.pyi").read_text()


@pytest.mark.parametrize("verb, call", [
    ("rank", lambda kw: kw.rank("Person", by="betweeness")),
    ("cluster", lambda kw: kw.cluster("Person", by="luvain")),
    ("similar", lambda kw: kw.similar("Person", by="jacard")),
    ("paths", lambda kw: kw.paths(by="dijkstr")),
    ("analyze", lambda kw: kw.analyze("Person", by="is_planer")),
])
def test_unknown_by_lists_the_catalogued_names(people, verb, call):
    # The note names every value the verb accepts; its docstring and stub list the same ones.
    with pytest.raises(knotwright.ValidationError, match="use a catalogued `by=` value") as err:
        call(people)
    (note,) = err.value.__notes__
    prefix = f"catalogued {verb} `by=` values: "
    assert note.startswith(prefix)
    names = note[len(prefix):].split(", ")
    doc = getattr(knotwright.KnotWright, verb).__doc__
    stub = STUB[STUB.index(f"    def {verb}("):]
    stub = stub[:stub.index('        """\n')]
    for name in names:
        assert f"\n    {name} " in doc, name
        assert f"\n            {name} " in stub, name


def test_stub_docstrings_are_the_module_docstrings():
    import ast
    tree = ast.parse(STUB)
    stub = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "KnotWright")
    documented = [fn for fn in stub.body
                  if isinstance(fn, ast.FunctionDef) and ast.get_docstring(fn) is not None]
    assert {fn.name for fn in documented} >= {"rank", "paths", "cluster", "similar", "analyze",
                                              "find", "publish_caller_embeddings"}
    for fn in documented:
        assert ast.get_docstring(fn) == getattr(knotwright.KnotWright, fn.name).__doc__, fn.name


@pytest.mark.parametrize("method, lead", [
    ("find", "Text + vector hybrid search. Returns a `pyarrow.Table`."),
    ("publish_caller_embeddings",
     "Atomically publish one complete caller-supplied UUID/vector generation."),
])
def test_docstrings_lead_with_the_documented_sentence(method, lead):
    # The sentence a user's help() shows first; what was added later follows it.
    assert getattr(knotwright.KnotWright, method).__doc__.splitlines()[0] == lead


def test_analyze_marks_the_names_that_refuse_directed_true(people):
    # Preparing runs every check of the call and nothing else.
    doc = knotwright.KnotWright.analyze.__doc__
    listed = doc[doc.index("`by` is one of:\n"):].splitlines()[1:]
    names = {line.split()[0]: line.endswith("(directed=False)") for line in listed}
    assert len(names) == len(listed) > 30
    refused = set()
    for name in names:
        extra = {"partition_property": "part"} if name in ("conductance", "modularity") else {}
        try:
            people.prepare_analyze_invocation("Person", by=name, directed=True, **extra)
        except knotwright.ValidationError as err:
            if str(err) == f"{name} requires directed=false":
                refused.add(name)
    assert refused == {name for name, marked in names.items() if marked}
