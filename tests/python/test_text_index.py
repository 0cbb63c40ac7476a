import uuid

import pytest

from knotwright import _knotwright_rs as native

REPORT_KEYS = [
    "project_generation_uuid",
    "properties",
    "source_generation",
    "source_fingerprint",
    "artifact_generation",
    "artifact_source_generation",
    "artifact_source_fingerprint",
    "state",
    "reason",
]


def generation_of(kw):
    return str(uuid.UUID(bytes=kw.project_capabilities().column("generation_uuid")[0].as_py()))


@pytest.fixture
def docs(tmp_path):
    kw = native.KnotWright(str(tmp_path))
    kw.execute("CREATE (:Doc {title: 'apple pie', body: 'sweet dessert'}), "
               "(:Doc {title: 'pear', body: 'fruit'})")
    return kw


def test_index_builds_reuses_and_goes_stale(docs):
    assert docs.inspect_text_index("Doc")["reason"] == "not_built"
    report = docs.index("Doc", properties=["title", "body"])
    assert list(report) == REPORT_KEYS
    assert report["properties"] == ["body", "title"]
    assert report["source_fingerprint"].startswith("kw-fnv1a256:")
    assert report["artifact_source_fingerprint"] == report["source_fingerprint"]
    assert (report["state"], report["reason"]) == ("current", None)
    assert report["project_generation_uuid"] == generation_of(docs)

    reused = docs.index("Doc", properties=["body", "title"])
    assert reused["artifact_generation"] == report["artifact_generation"]
    assert docs.inspect_text_index("Doc") == reused

    docs.execute("MATCH (d:Doc) SET d.title = 'x'")
    stale = docs.inspect_text_index("Doc")
    assert (stale["state"], stale["reason"]) == ("stale", "source_generation_changed")
    assert stale["artifact_generation"] == report["artifact_generation"]

    fresh = docs.index("Doc", rebuild=False)
    assert fresh["state"] == "current"
    assert fresh["artifact_generation"] != report["artifact_generation"]
    rebuilt = docs.index("Doc", rebuild=True)
    assert rebuilt["state"] == "current"
    assert rebuilt["artifact_generation"] != fresh["artifact_generation"]


def test_index_survives_reopening(tmp_path, docs):
    built = docs.index("Doc", properties=None)
    docs.close()
    reopened = native.KnotWright(str(tmp_path))
    again = reopened.inspect_text_index("Doc", properties=["title", "body"])
    assert again["state"] == "current"
    assert again["artifact_generation"] == built["artifact_generation"]


@pytest.mark.parametrize(
    "statements,label,expected",
    [
        # A title that is a number on another label keeps Doc's strings in the mixed table.
        (["CREATE (:Doc {title: 'apple pie'}), (:Movie {title: 1984})"], "Doc",
         (["title"], "current", None)),
        # A property table left without rows holds no text.
        (["CREATE (:A {x: '1'})", "MATCH (n) DETACH DELETE n", "CREATE (:Doc)"], "Doc",
         ([], "missing", "no_text_properties")),
        (["CREATE (:Num {n: 1})"], "Num", ([], "missing", "no_text_properties")),
    ],
)
def test_observed_selection(statements, label, expected):
    kw = native.KnotWright()
    for statement in statements:
        kw.execute(statement)
    report = kw.index(label, properties=None)
    assert (report["properties"], report["state"], report["reason"]) == expected


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda kw: kw.inspect_text_index("Doc", properties="title"), TypeError, None),
        (lambda kw: kw.inspect_text_index("Doc", properties=[1]), TypeError, None),
        (lambda kw: kw.inspect_text_index(1), TypeError, None),
        (lambda kw: kw.inspect_text_index("Doc", "title"), TypeError, None),
        (lambda kw: kw.inspect_text_index("Doc "), native.ValidationError,
         'invalid search label "Doc "'),
        (lambda kw: kw.inspect_text_index(""), native.ValidationError, 'invalid search label ""'),
        (lambda kw: kw.index("Nope", properties=["title"]), native.ValidationError,
         'unknown search label "Nope"'),
        (lambda kw: kw.index("Doc", properties=[]), native.ValidationError,
         "invalid search properties: at least one property is required"),
        (lambda kw: kw.index("Doc", properties=["title", " title"]), native.ValidationError,
         "invalid search properties: normalized property names must not contain duplicates"),
        (lambda kw: kw.index("Doc", properties=["summary"]), native.ValidationError,
         'invalid search property: "summary" is not observed as a string for the selected label'),
    ],
)
def test_refused_requests(docs, call, error, message):
    generation = generation_of(docs)
    with pytest.raises(error) as caught:
        call(docs)
    if message is not None:
        assert str(caught.value) == message
        assert caught.value.code == "KW_VALIDATION"
    assert generation_of(docs) == generation
    assert docs.inspect_text_index("Doc")["reason"] == "not_built"


def test_closed_instance(docs):
    docs.close()
    with pytest.raises(native.LifecycleError, match="operation on a closed KnotWright instance"):
        docs.inspect_text_index("Doc")
    with pytest.raises(native.LifecycleError):
        docs.index("Doc", properties=["title"])


# Nodes written under an ontology carry the runtime catalog's label id; the index finds them.
def test_index_finds_nodes_written_under_an_ontology(tmp_path):
    (tmp_path / "lib.yaml").write_text(
        "ontology_id: lib\nversion: '1'\nentity_types:\n  - name: Doc\n"
        "properties:\n  - {owner: Doc, name: title, type: utf8}\n")
    (tmp_path / "p").mkdir()
    kw = native.KnotWright(str(tmp_path / "p"))
    kw.adopt_ontology(str(tmp_path / "lib.yaml"), "advisory", operation_uuid=str(uuid.uuid4()))
    kw.execute("CREATE (:Doc {title: 'apple pie'})")
    report = kw.index("Doc", properties=None)
    assert (report["properties"], report["state"]) == (["title"], "current")
