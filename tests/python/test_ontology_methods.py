import hashlib
import json
import math
import os
import pathlib
import re
import threading
import uuid

import pytest

import knotwright
from knotwright import _knotwright_rs as native

LIB_YAML = """\
ontology_id: lib
version: '1'
entity_types:
  - name: Person
  - name: Book
relation_types:
  - {name: WROTE, src: Person, dst: Book}
properties:
  - {owner: Person, name: name, type: utf8}
"""


def op():
    return str(uuid.uuid4())


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (tmp_path / "lib.yaml").write_text(LIB_YAML)
    return root


DECLARED = {
    "doc": ["ontology_id", "version", "entity_types", "relation_types", "properties",
            "constraints", "migrations"],
    "entity_types": ["name", "abstract", "parent"],
    "properties": ["owner", "name", "type", "nullable", "multivalued", "default_json"],
}


def declared_text(document):
    def record(item, order):
        return {k: item[k] for k in order if k in item}
    doc = record(document, DECLARED["doc"])
    doc["entity_types"] = [record(e, DECLARED["entity_types"]) for e in doc["entity_types"]]
    doc["properties"] = [record(p, DECLARED["properties"]) for p in doc["properties"]]
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False)


def canonical_text(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_adopt_reopen_and_suggest(project):
    kw = knotwright.KnotWright(str(project))
    kw.execute("CREATE (:Person {name: 'ada'})-[:KNOWS]->(:Person {name: 'bob'})")
    u = op()
    assert kw.adopt_ontology(str(project.parent / "lib.yaml"), "strict", operation_uuid=u) is None
    record = kw.workspace_ontology()
    assert list(record) == ["canonical_ontology", "canonical_ontology_sha256", "contract_version",
                            "mode", "source_format"]
    assert record["mode"] == "strict"
    assert record["source_format"] == "yaml"
    assert record["contract_version"] == 1
    digest = hashlib.sha256(canonical_text(record["canonical_ontology"]).encode()).hexdigest()
    assert record["canonical_ontology_sha256"] == digest
    assert kw.ontology_mode == "strict"
    # The same operation again replays.
    kw.adopt_ontology(str(project.parent / "lib.yaml"), "strict", operation_uuid=u)
    kw.close()

    again = knotwright.KnotWright(str(project))
    assert again.ontology_mode == "strict"
    assert again.workspace_ontology()["canonical_ontology_sha256"] == digest

    suggestion = again.suggest_ontology("lib", "1")
    assert list(suggestion) == ["document", "draft", "fingerprint_sha256", "omitted_relation_types"]
    assert suggestion["draft"] is True
    assert suggestion["omitted_relation_types"] == ["KNOWS"]
    document = suggestion["document"]
    assert [e["name"] for e in document["entity_types"]] == ["Person"]
    assert document["relation_types"] == []
    # The fingerprint covers the compact text with members in declared order.
    assert suggestion["fingerprint_sha256"] == hashlib.sha256(declared_text(document).encode()).hexdigest()
    assert again.suggest_ontology("lib", "1")["fingerprint_sha256"] == suggestion["fingerprint_sha256"]

    again.clear_ontology(operation_uuid=op(), actor_uuid=op())
    cleared = again.workspace_ontology()
    assert cleared == {"canonical_ontology": None, "canonical_ontology_sha256": None,
                       "contract_version": 1, "mode": "none", "source_format": None}
    assert again.ontology_mode == "exploratory"
    with pytest.raises(knotwright.OntologyError, match="no ontology is loaded in this facade"):
        again.export_ontology("loaded", str(project.parent / "x.json"), "json")


LIB_WITH_WROTE_YEAR = LIB_YAML + "  - {owner: Book, name: title, type: utf8}\n" \
    "  - {owner: WROTE, name: year, type: int64}\n"


def write_book(kw, author, title, year):
    kw.execute("CREATE (:Person {name: $a})-[:WROTE {year: $y}]->(:Book {title: $t})",
               {"a": author, "t": title, "y": year})


def written_books(kw):
    return kw.execute("MATCH (p:Person)-[w:WROTE]->(b:Book) "
                      "RETURN p.name AS a, w.year AS y, b.title AS t ORDER BY a").to_pylist()


# Each change of the ontology, then a reopen: nodes and relationships written before it and
# after it are matched by label and type and read back with their properties.
@pytest.mark.parametrize("change", ["load", "advisory", "strict", "clear"])
def test_match_finds_nodes_created_before_adoption(project, change):
    lib = project.parent / "lib.yaml"
    lib.write_text(LIB_WITH_WROTE_YEAR)
    kw = knotwright.KnotWright(str(project))
    write_book(kw, "ada", "a", 1)
    if change == "load":
        kw.load_ontology(str(lib))
    elif change == "clear":
        kw.adopt_ontology(str(lib), "advisory", operation_uuid=op())
        kw.clear_ontology(operation_uuid=op())
    else:
        kw.adopt_ontology(str(lib), change, operation_uuid=op())
    write_book(kw, "cy", "c", 3)
    expected = [{"a": "ada", "y": 1, "t": "a"}, {"a": "cy", "y": 3, "t": "c"}]
    assert written_books(kw) == expected
    names = kw.execute("MATCH (p:Person) RETURN p.name AS name ORDER BY name").to_pylist()
    assert names == [{"name": "ada"}, {"name": "cy"}]
    digest = kw.workspace_ontology()["canonical_ontology_sha256"]
    kw.close()
    again = knotwright.KnotWright(str(project))
    mode = {"advisory": "advisory", "strict": "strict"}.get(change, "exploratory")
    assert again.ontology_mode == mode
    assert again.workspace_ontology()["canonical_ontology_sha256"] == digest
    # A loaded ontology does not outlive the engine; what was written under it stays.
    assert written_books(again) == expected
    again.close()


# Nodes and relationships written under an ontology keep their labels and types once it is
# gone, and a later ontology that numbers its types otherwise reads them by name.
@pytest.mark.parametrize("change", ["reopen after load", "clear", "clear and reopen",
                                    "adopt another"])
def test_nodes_written_under_a_dropped_ontology_keep_their_labels(project, change):
    lib = project.parent / "lib.yaml"
    lib.write_text(LIB_WITH_WROTE_YEAR)
    kw = knotwright.KnotWright(str(project))
    if change == "reopen after load":
        kw.load_ontology(str(lib))
    else:
        kw.adopt_ontology(str(lib), "advisory", operation_uuid=op())
    write_book(kw, "bob", "b", 2)
    if change == "reopen after load":
        kw.close()
        kw = knotwright.KnotWright(str(project))
    elif change == "adopt another":
        other = project.parent / "other.yaml"
        other.write_text(LIB_WITH_WROTE_YEAR.replace("  - name: Person\n  - name: Book\n",
                                                     "  - name: Book\n  - name: Person\n"))
        kw.adopt_ontology(str(other), "strict", operation_uuid=op())
    else:
        kw.clear_ontology(operation_uuid=op())
        if change == "clear and reopen":
            kw.close()
            kw = knotwright.KnotWright(str(project))
    assert written_books(kw) == [{"a": "bob", "y": 2, "t": "b"}]
    labels = kw.execute("MATCH (n) RETURN labels(n) AS l ORDER BY l").to_pylist()
    assert labels == [{"l": ["Book"]}, {"l": ["Person"]}]
    kw.execute("MATCH (n:Book) REMOVE n:Book")
    assert kw.execute("MATCH (n:Book) RETURN count(n) AS c").to_pylist() == [{"c": 0}]
    kw.close()


def test_adopt_argument_checks_in_order(project):
    kw = knotwright.KnotWright(str(project))
    path = str(project.parent / "lib.yaml")
    for mode in ["exploratory", "Advisory", " strict"]:
        with pytest.raises(knotwright.ValidationError) as info:
            kw.adopt_ontology(path, mode, operation_uuid=op())
        assert str(info.value) == "ontology mode must be advisory or strict"
        assert info.value.code == "KW_VALIDATION"
    with pytest.raises(knotwright.ValidationError) as info:
        kw.adopt_ontology(path, "bogus", operation_uuid="not-a-uuid")
    assert "mode" not in str(info.value)
    with pytest.raises(TypeError, match="operation_uuid"):
        kw.adopt_ontology(path, "strict", operation_uuid=uuid.uuid4())
    with pytest.raises(TypeError, match="path"):
        kw.load_ontology(pathlib.Path(path))
    with pytest.raises(TypeError):
        kw.adopt_ontology(path, "strict")
    with pytest.raises(knotwright.ValidationError, match=r"ontology input must use \.yaml, \.yml, or \.json"):
        kw.adopt_ontology(str(project.parent / "lib.txt"), "strict", operation_uuid=op())
    assert kw.ontology_mode == "exploratory"
    kw.close()
    with pytest.raises(TypeError, match="path"):
        kw.adopt_ontology(1, "strict", operation_uuid=op())
    for call in [lambda: kw.adopt_ontology(path, "strict", operation_uuid=op()),
                 lambda: kw.clear_ontology(operation_uuid=op()),
                 lambda: kw.load_ontology(path),
                 lambda: kw.export_ontology("loaded", path, "json"),
                 lambda: kw.workspace_ontology(),
                 lambda: kw.inspect_runtime_catalog(),
                 lambda: kw.validate_ontology({1, 2}),
                 lambda: kw.relationship_types()]:
        with pytest.raises(knotwright.LifecycleError):
            call()
    with pytest.raises(TypeError):
        kw.suggest_ontology("lib", 1)
    assert kw.ontology_mode == "exploratory"


def test_export_sources_and_formats(project, tmp_path):
    kw = knotwright.KnotWright(str(project))
    out = tmp_path / "out.json"
    with pytest.raises(knotwright.ValidationError, match="document is required for suggested ontology export"):
        kw.export_ontology("suggested", str(out), "json")
    with pytest.raises(knotwright.ValidationError, match="ontology export source must be suggested, loaded, or adopted"):
        kw.export_ontology("given", str(out), "json")
    with pytest.raises(knotwright.ValidationError, match="missing field `version`"):
        kw.export_ontology("suggested", str(out), "xml", document={"ontology_id": "o"})
    with pytest.raises(knotwright.ValidationError, match="ontology export format must be yaml or json"):
        kw.export_ontology("suggested", str(out), "YAML", document={"ontology_id": "o", "version": "1"})
    with pytest.raises(knotwright.OntologyError, match="the current workspace has no adopted ontology"):
        kw.export_ontology("adopted", str(out), "yml")

    kw.load_ontology(str(tmp_path / "lib.yaml"))
    # A loaded export ignores the document, even one that is not JSON.
    kw.export_ontology("loaded", str(out), "json", document={1, 2})
    text = out.read_text()
    assert text.endswith("}") and json.loads(text)["ontology_id"] == "lib"

    kw.adopt_ontology(str(tmp_path / "lib.yaml"), "advisory", operation_uuid=op())
    yml = tmp_path / "adopted.yml"
    kw.export_ontology("adopted", str(yml), "yml")
    assert yml.read_text().startswith("ontology_id: lib\nversion: '1'\nentity_types:\n- name: Book\n")

    doc = {"ontology_id": "o", "version": "1.0",
           "entity_types": [{"name": "B"}, {"name": "A", "abstract": True}],
           "properties": [{"owner": "B", "name": "y", "type": "utf8"},
                          {"owner": "A", "name": "x", "type": "map", "default_json": "{\"a\": 1}"}]}
    first = tmp_path / "first.yaml"
    kw.export_ontology("suggested", str(first), "yaml", document=doc)
    doc["entity_types"].reverse()
    doc["properties"].reverse()
    second = tmp_path / "second.yaml"
    kw.export_ontology("suggested", str(second), "yaml", document=doc)
    assert first.read_bytes() == second.read_bytes()
    bad = {"ontology_id": "o", "version": "1",
           "entity_types": [{"name": "A"}, {"name": "A", "parent": "Gone"}]}
    target = tmp_path / "bad.json"
    with pytest.raises(knotwright.OntologyError, match=r"^ontology export rejected 2 validation diagnostic\(s\)$"):
        kw.export_ontology("suggested", str(target), "json", document=bad)
    assert not target.exists()
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".kw-partial-")]


def test_export_to_a_bare_name_and_over_a_link(project, tmp_path, monkeypatch):
    kw = knotwright.KnotWright(str(project))
    doc = {"ontology_id": "o", "version": "1"}
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bare.json").write_text("old")
    kw.export_ontology("suggested", "bare.json", "json", document=doc)
    assert json.loads((tmp_path / "bare.json").read_text())["ontology_id"] == "o"
    # A link is neither replaced by the export nor written through.
    target = tmp_path / "target.json"
    target.write_text("keep")
    link = tmp_path / "link.json"
    link.symlink_to(target)
    with pytest.raises(knotwright.KnotWrightError) as refused:
        kw.export_ontology("suggested", str(link), "json", document=doc)
    assert str(refused.value) == f"replace ontology export {link}: not a regular file"
    assert link.is_symlink()
    assert target.read_text() == "keep"


@pytest.mark.parametrize("document, message", [
    ({}, "missing field `ontology_id`"),
    ({"ontology_id": "o"}, "missing field `version`"),
    ({"ontology_id": "o", "version": "1", "entity_types": None},
     "invalid type: null, expected a sequence"),
    ({"ontology_id": 1, "version": "1", "entity_types": 5},
     "invalid type: integer `5`, expected a sequence"),
    ({"version": 2}, "invalid type: integer `2`, expected a string"),
    ({"ontology_id": "o", "version": "1",
      "properties": [{"owner": "A", "name": "p", "type": "utf8", "nullable": None}]},
     "invalid type: null, expected a boolean"),
    ({"ontology_id": "o", "version": "1",
      "properties": [{"owner": "A", "name": "p", "type": "utf8", "nullable": 1}]},
     "invalid type: integer `1`, expected a boolean"),
    ({"ontology_id": "o", "version": "1", "properties": [{"owner": "A", "name": "p", "type": "string"}]},
     "unknown variant `string`, expected one of `utf8`, `int64`, `float64`, `bool`, `duration`, "
     "`date_time`, `list`, `map`"),
    ({"ontology_id": "o", "version": "1", "properties": [{"owner": "A", "name": "p", "type": "UTF8"}]},
     "unknown variant `UTF8`, expected one of `utf8`, `int64`, `float64`, `bool`, `duration`, "
     "`date_time`, `list`, `map`"),
    ({"ontology_id": "o", "version": "1",
      "properties": [{"owner": "A", "name": "p", "type": "utf8", "default_json": 5}]},
     "invalid type: integer `5`, expected a string"),
    ({"ontology_id": "o", "version": "1",
      "properties": [{"owner": "A", "name": "p", "type": "utf8", "default_json": {}}]},
     "invalid type: map, expected a string"),
    ({"ontology_id": "o", "version": "1", "constraints": [{"owner": "A", "kind": "custom"}]},
     "unknown variant `custom`, expected one of `unique_property`, `required_property`, "
     "`range_check`, `custom_expr`"),
    ({"ontology_id": "o", "version": "1", "properties": [{"owner": "A", "name": "p", "type": {"utf8": 1}}]},
     "invalid type: integer `1`, expected unit"),
    ({"ontology_id": "o", "version": "1", "properties": [{"owner": "A", "name": "p", "type": {}}]},
     "invalid value: map, expected map with a single key"),
    ({"ontology_id": "o", "version": "1",
      "properties": [{"owner": "A", "name": "p", "type": {"utf8": None, "map": None}}]},
     "invalid value: map, expected map with a single key"),
    ({"ontology_id": "o", "version": "1", "properties": [{"owner": "A", "name": "p", "type": 3}]},
     "invalid type: integer `3`, expected string or map"),
    ({"ontology_id": "o", "version": "1", "properties": [{"owner": "A", "name": "p", "type": None}]},
     "invalid type: null, expected string or map"),
    ({"ontology_id": "o", "version": "1", "entity_types": [["Person"]]},
     "invalid length 2, expected struct EntityTypeDef with 3 elements"),
    ({"ontology_id": "o", "version": "1", "entity_types": [["Person", True, None, 4]]},
     "invalid length 4, expected fewer elements in array"),
    (["o"], "invalid length 1, expected struct OntologyDoc with 7 elements"),
    ({"ontology_id": "o", "version": "1", "relation_types": [{"name": "R", "src": "A", "dst": "A",
                                                               "semantic": None}]},
     "invalid type: null, expected struct SemanticFlags"),
    (None, "invalid type: null, expected struct OntologyDoc"),
    ("ontology_id: o\nversion: 1\n", "expected struct OntologyDoc"),
])
def test_document_decoding_errors(document, message):
    kw = knotwright.KnotWright()
    with pytest.raises(knotwright.ValidationError) as info:
        kw.validate_ontology(document)
    assert info.value.code == "KW_VALIDATION"
    assert message in str(info.value)


@pytest.mark.parametrize("document", [
    {"ontology_id": "o", "version": "1", "description": "ignored",
     "entity_types": [["Person", True, None]],
     "properties": [{"owner": "Person", "name": "p", "type": {"utf8": None}, "label": "x"}],
     "relation_types": [{"name": "R", "src": "Person", "dst": "Person", "semantic": []},
                        {"name": "S", "src": "Person", "dst": "Person", "semantic": {}}]},
    ["o", "1"],
])
def test_accepted_document_forms(document):
    assert knotwright.KnotWright().validate_ontology(document) == {"diagnostics": [], "valid": True}


def test_validation_findings_and_stage_one_errors():
    kw = knotwright.KnotWright()
    report = kw.validate_ontology({"ontology_id": "o", "version": "1",
                                   "entity_types": [{"name": "A"}, {"name": "A"}]})
    assert report["valid"] is False
    assert [d["kind"] for d in report["diagnostics"]] == ["DuplicateName"]
    assert set(report["diagnostics"][0]) == {"kind", "location", "message"}
    with pytest.raises(TypeError, match="JSON numbers must be finite"):
        kw.validate_ontology({"ontology_id": "o", "version": "1", "x": math.nan})
    with pytest.raises(TypeError, match="unsupported JSON value"):
        kw.validate_ontology({"ontology_id": "o", "version": "1", "ignored": (1, 2)})


def test_repeated_properties_reported_in_document_order():
    props = [{"owner": o, "name": n, "type": "utf8"}
             for o, n in [("B", "x"), ("A", "y"), ("B", "x"), ("A", "y"), ("A", "y"), ("A", "x")]]
    report = knotwright.KnotWright().validate_ontology(
        {"ontology_id": "o", "version": "1", "entity_types": [{"name": "A"}, {"name": "B"}],
         "properties": props})
    assert [d["location"] for d in report["diagnostics"]] == [
        "properties[2].name", "properties[3].name", "properties[4].name"]


# A document read straight from its dicts exports the same bytes as one that takes the JSON
# road (a key no record has, a type in its map form).
def test_plain_and_json_roads_read_the_same_document(tmp_path):
    plain = {"ontology_id": "o", "version": "1",
             "entity_types": [{"name": "B", "abstract": True}, {"name": "A", "parent": "B"}],
             "relation_types": [{"name": "R", "src": "A", "dst": "B",
                                 "semantic": {"transitive": True}}],
             "properties": [{"owner": "A", "name": "p\u00e9 \"q\"", "type": "int64",
                             "nullable": False, "default_json": "1"}]}
    other = json.loads(json.dumps(plain))
    other["description"] = "ignored"
    other["properties"][0]["type"] = {"int64": None}
    kw = knotwright.KnotWright()
    for name, doc in [("plain", plain), ("other", other)]:
        kw.export_ontology("suggested", str(tmp_path / f"{name}.json"), "json", document=doc)
    assert (tmp_path / "plain.json").read_bytes() == (tmp_path / "other.json").read_bytes()


def _large_document():
    return {"ontology_id": "big", "version": "1",
            "entity_types": [{"name": f"T{i:03d}", "abstract": False} for i in range(50)],
            "relation_types": [{"name": "R", "src": "T000", "dst": "T001"}],
            "properties": [{"owner": f"T{i // 100:03d}", "name": f"p\u00e9{i % 100:02d}",
                            "type": "utf8", "nullable": i % 2 == 0, "multivalued": False}
                           for i in range(5000)]}


def _reversed(doc):
    doc = json.loads(json.dumps(doc))
    doc["properties"].reverse()
    return doc


def _with(path, value):
    def change(doc):
        doc = json.loads(json.dumps(doc))
        record = doc["properties"][path]
        record.update(value)
        return doc
    return change


# A large document's text is written while its dicts are read; the file must hold the same bytes
# as the JSON road gives, and a refused document must leave the destination as it was.
@pytest.mark.parametrize("change, error, message", [
    (lambda doc: doc, None, None),
    (_reversed, None, None),
    (lambda doc: {**doc, "description": "ignored"}, None, None),
    (_with(3000, {"owner": "Nobody"}), knotwright.OntologyError,
     "ontology export rejected 1 validation diagnostic(s)"),
    (_with(3000, {"nullable": 3}), knotwright.ValidationError,
     "invalid type: integer `3`, expected a boolean"),
    (_with(4999, {"type": "decimal"}), knotwright.ValidationError, "unknown variant `decimal`"),
])
def test_large_export_from_dicts(tmp_path, change, error, message):
    kw = knotwright.KnotWright()
    doc = _large_document()
    expected = tmp_path / "expected.json"
    kw.export_ontology("suggested", str(expected), "json",
                       document={**doc, "description": "takes the JSON road"})
    out = tmp_path / "out.json"
    out.write_bytes(b"old")
    if error is None:
        kw.export_ontology("suggested", str(out), "json", document=change(doc))
        assert out.read_bytes() == expected.read_bytes()
    else:
        with pytest.raises(error, match=re.escape(message)):
            kw.export_ontology("suggested", str(out), "json", document=change(doc))
        assert out.read_bytes() == b"old"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".kw-partial-")] == []


def test_record_dicts_have_sorted_keys_and_read_back_equal():
    kw = knotwright.KnotWright()
    doc = {"ontology_id": "o", "version": "1",
           "entity_types": [{"name": "A"}, {"name": "B", "parent": "A"}],
           "relation_types": [{"name": "R", "src": "A", "dst": "B"}],
           "properties": [{"owner": "A", "name": "p", "type": "int64"}],
           "constraints": [{"owner": "A", "kind": "unique_property"}],
           "migrations": [{"from_version": "0", "to_version": "1", "transform_kind": "t"}]}
    u = op()
    path = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"kw-onto-{u}.json"
    path.write_text(json.dumps(doc))
    try:
        kw.adopt_ontology(str(path), "advisory", operation_uuid=u)
    finally:
        path.unlink()
    stored = kw.workspace_ontology()["canonical_ontology"]
    assert list(stored) == ["constraints", "entity_types", "migrations", "ontology_id",
                            "properties", "relation_types", "version"]
    assert [list(e) for e in stored["entity_types"]] == [["abstract", "name"],
                                                         ["abstract", "name", "parent"]]
    assert list(stored["properties"][0]) == ["multivalued", "name", "nullable", "owner", "type"]
    assert stored["properties"][0]["nullable"] is True
    assert list(stored["relation_types"][0]) == ["dst", "name", "semantic", "src"]
    assert stored["relation_types"][0]["semantic"] == {
        "acyclic": False, "functional": False, "inverse_functional": False, "reflexive": False,
        "symmetric": False, "transitive": False}
    assert list(stored["migrations"][0]) == ["from_version", "to_version", "transform_kind"]
    assert list(stored["constraints"][0]) == ["kind", "owner"]
    assert kw.validate_ontology(stored)["valid"] is True


def test_runtime_catalog_inspection():
    kw = knotwright.KnotWright()
    assert kw.inspect_runtime_catalog() == {"contract_version": 1, "entries": []}
    empty = kw.suggest_ontology("lib", "1")
    assert empty["omitted_relation_types"] == [] and empty["document"]["entity_types"] == []
    kw.execute("CREATE (:Person {name: 'a'})-[:LIKES]->(:Book {title: 't'})")
    entries = kw.inspect_runtime_catalog()["entries"]
    assert [list(e) for e in entries][0] == ["kind", "name", "observation_count", "owner"]
    kinds = [e["kind"] for e in entries]
    assert kinds == sorted(kinds, key=["entity_type", "relation_type", "property"].index)
    assert {"kind": "relation_type", "name": "LIKES", "owner": None} == {
        k: v for k, v in entries[kinds.index("relation_type")].items() if k != "observation_count"}
    with pytest.raises(knotwright.ValidationError, match="ontology_id and version must be non-empty"):
        kw.suggest_ontology("lib", "   ")
    with pytest.raises(NotImplementedError) as info:
        kw.relationship_types()
    assert str(info.value).startswith("relationship_types is not built: ")
    assert info.value.code == "KW_NOT_IMPLEMENTED"
    with pytest.raises(TypeError):
        kw.workspace_ontology(1)
    with pytest.raises(AttributeError):
        kw.ontology_mode = "strict"


def test_adoption_holds_the_engine_exclusively(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    big = {"ontology_id": "big", "version": "1",
           "entity_types": [{"name": f"T{i}"} for i in range(20000)],
           "properties": [{"owner": f"T{i}", "name": "p", "type": "utf8"} for i in range(20000)]}
    path = tmp_path / "big.json"
    path.write_text(json.dumps(big))
    kw = knotwright.KnotWright(str(root))
    errors, refusals = [], []

    def adopt():
        try:
            kw.adopt_ontology(str(path), "advisory", operation_uuid=op())
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    worker = threading.Thread(target=adopt)
    worker.start()
    while worker.is_alive():
        try:
            kw.ontology_mode
        except RuntimeError as exc:
            refusals.append(str(exc))
    worker.join()
    assert errors == []
    assert refusals and set(refusals) == {"Already mutably borrowed"}
    assert kw.ontology_mode == "advisory"
