/*
 * Tests reading ontology documents from YAML text, JSON text and an already parsed JSON value. One
 * full sample is written in both syntaxes and must give the same document, which fixes the
 * accepted spellings, defaults and positional records. A table of faulty inputs then pins the
 * error messages by a fragment of each. Reading checks the shape of the input, not its meaning:
 * undeclared names and duplicate entity types are accepted here.
 */
#include "ontology/doc_reader.h"

#include <gtest/gtest.h>

namespace kw::ontology::doc_reader_test {
namespace {

enum class Format { kYaml, kJson };

// Gives both readers one signature so that a table of cases can mix the two formats.
std::expected<OntologyDoc, std::string> read(Format f, std::string_view text) {
  return f == Format::kYaml ? read_ontology_doc_yaml(text) : read_ontology_doc_json(text);
}

// Plain scalars are taken by the type of the field they fill: 1.10 and 42 stay text, and a name
// written as null becomes the text "null". For the optional parent, plain null means absent while
// quoted "null" is text. True and TRUE count as booleans. An empty semantic means no flags, the
// unknown key extra is skipped, and the << entry does not override the explicit nullable: false.
constexpr std::string_view kFullYaml = R"(
ontology_id: kg
version: 1.10
extra: {deep: [1, {x: y}]}
entity_types:
  - name: Person
    abstract: True
  - &org
    name: null
    parent: "null"
  - name: Sub
    parent: null
relation_types:
  - name: Knows
    src: Person
    dst: Person
    semantic:
      symmetric: true
  - {name: R, src: a, dst: b, inverse: ~, semantic: }
properties:
  - owner: Person
    name: age
    type: "int64"
    default_json: '{"a": 1}'
  - owner: Person
    name: born
    type: date_time
    nullable: false
    multivalued: TRUE
    <<: {nullable: true}
constraints:
  - owner: Person
    kind: custom_expr
    expr_json: |
      x > 1
migrations:
  - {from_version: 1, to_version: 2, transform_kind: t, checksum: 42}
)";

// Records may be objects or arrays in field order. A short array works where the remaining fields
// have defaults: [false, true] sets the second flag, symmetric, and R leaves out its flags. A
// property type may be a string or an object with one key and a null value, as in {"int64": null}.
constexpr std::string_view kFullJson = R"({
  "ontology_id": "kg", "version": "1.10", "extra": {"deep": [1, {"x": "y"}]},
  "entity_types": [{"name": "Person", "abstract": true}, {"name": "null", "parent": "null"},
                   ["Sub", false, null]],
  "relation_types": [{"name": "Knows", "src": "Person", "dst": "Person",
                      "semantic": [false, true]},
                     ["R", "a", "b", null]],
  "properties": [{"owner": "Person", "name": "age", "type": {"int64": null},
                  "default_json": "{\"a\": 1}"},
                 ["Person", "born", "date_time", false, true, null]],
  "constraints": [{"owner": "Person", "kind": "custom_expr", "expr_json": "x > 1\n"}],
  "migrations": [{"from_version": "1", "to_version": "2", "transform_kind": "t",
                  "checksum": "42"}]
}
)";

OntologyDoc full_doc() {
  // The trailing zero of the version must survive; read as a number it would become 1.1.
  OntologyDoc doc{.ontology_id = "kg", .version = "1.10"};
  doc.entity_types = {{"Person", true, std::nullopt}, {"null", false, "null"},
                      {"Sub", false, std::nullopt}};
  SemanticFlags symmetric;
  symmetric.symmetric = true;
  doc.relation_types = {{"Knows", "Person", "Person", std::nullopt, symmetric},
                        {"R", "a", "b", std::nullopt, {}}};
  // Fields the texts leave out are filled in: age has no nullable or multivalued entry and gets
  // true and false.
  doc.properties = {{"Person", "age", PropertyValueType::kInt64, true, false, R"({"a": 1})"},
                    {"Person", "born", PropertyValueType::kDateTime, false, true, std::nullopt}};
  // The newline comes from the YAML literal block, which keeps one final line break; the JSON text
  // spells it out.
  doc.constraints = {{"Person", ConstraintKind::kCustomExpr, "x > 1\n"}};
  doc.migrations = {{"1", "2", "t", std::nullopt, "42"}};
  return doc;
}

TEST(OntologyDocReader, ReadsBothFormsOfEveryRecord) {
  for (const auto& [format, text] : {std::pair{Format::kYaml, kFullYaml}, {Format::kJson, kFullJson}}) {
    const auto doc = read(format, text);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    // Both formats are held to the same expected document, so they are also shown to agree with
    // each other.
    EXPECT_EQ(*doc, full_doc()) << text;
  }
}

TEST(OntologyDocReader, DefaultsAndAliases) {
  // A key with nothing after it reads as an empty list, whereas an explicit ~ in the same place is
  // refused in the Failures test. The anchor on the relation is accepted even though no alias uses
  // it.
  const auto doc = read_ontology_doc_yaml(
      "ontology_id: kg\nversion: v\nentity_types:\nrelation_types:\n"
      "  - &r {name: R, src: A, dst: B}\n"
      "properties:\n  - {owner: R, name: p, type: utf8}\nconstraints: []\n");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_TRUE(doc->entity_types.empty());
  ASSERT_EQ(doc->properties.size(), 1u);
  EXPECT_TRUE(doc->properties[0].nullable);
  EXPECT_FALSE(doc->properties[0].multivalued);
  EXPECT_EQ(doc->relation_types[0].semantic, SemanticFlags{});

  // Aliases are expanded for scalars and for whole records. The repeated record counts as a second
  // entity type, as the reader does not look for duplicate names.
  const auto aliased = read_ontology_doc_yaml(
      "ontology_id: &id kg\nversion: *id\nentity_types:\n  - &e {name: A}\n  - *e\n");
  ASSERT_TRUE(aliased.has_value()) << aliased.error();
  EXPECT_EQ(aliased->version, "kg");
  EXPECT_EQ(aliased->entity_types.size(), 2u);

  // The document itself may be an array too. Two elements are enough because the five lists after
  // them default to empty, while one element leaves version without a value and fails.
  const auto pair = read_ontology_doc_json(R"(["kg", "v"])");
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(pair->ontology_id, "kg");
}

TEST(OntologyDocReader, Failures) {
  struct Case {
    Format format;
    std::string text;
    std::string expected;  // a piece of the reader's message
  };
  // Valid on its own, so in cases that start with it the failure comes from what is appended.
  const std::string head = "ontology_id: kg\nversion: v\n";
  // Has no opening brace and ends with a comma, so a case puts "{" before it and a further key
  // after it.
  const std::string jhead = R"("ontology_id": "kg", "version": "v", )";
  const Case cases[] = {
      // YAML
      {Format::kYaml, "", "missing field `ontology_id`"},
      {Format::kYaml, "---\n", "missing field `ontology_id`"},
      {Format::kYaml, "# only a comment\n", "missing field `ontology_id`"},
      {Format::kYaml, head + "---\n" + head, "more than one document"},
      {Format::kYaml, "- a\n- b\n", "invalid type: sequence, expected struct OntologyDoc"},
      {Format::kYaml, head + "entity_types: ~\n", "invalid type: unit, expected a sequence"},
      {Format::kYaml, head + "entity_types: ''\n", "expected a sequence"},
      {Format::kYaml, head + "entity_types:\n  - [A, false]\n",
       "entity_types[0]: invalid type: sequence, expected struct EntityTypeDef"},
      {Format::kYaml, head + "entity_types:\n  - {name: A, name: A}\n", "duplicate field `name`"},
      {Format::kYaml, head + "entity_types:\n  - {name: A, abstract: yes}\n",
       "entity_types[0].abstract: invalid type: string \"yes\", expected a boolean"},
      {Format::kYaml, head + "entity_types:\n  - {name: A, abstract: \"true\"}\n", "expected a boolean"},
      {Format::kYaml, head + "entity_types:\n  - {name: [A]}\n", "expected a string"},
      {Format::kYaml, head + "entity_types:\n  - {[k]: A}\n", "invalid type: sequence"},
      {Format::kYaml, head + "relation_types:\n  - {name: R}\n", "missing field `src`"},
      {Format::kYaml, head + "relation_types:\n  - {name: R, src: A, dst: B, semantic: ~}\n",
       "invalid type: unit, expected struct SemanticFlags"},
      {Format::kYaml, head + "relation_types:\n  -\n", "missing field `name`"},
      {Format::kYaml, head + "properties:\n  -\n", "missing field `owner`"},
      {Format::kYaml, head + "migrations:\n  -\n", "missing field `from_version`"},
      {Format::kYaml, head + "properties:\n  - {owner: A, name: p, type: Utf8}\n",
       "unknown variant `Utf8`, expected one of `utf8`, `int64`, `float64`, `bool`, "
       "`duration`, `date_time`, `list`, `map`"},
      {Format::kYaml, head + "properties:\n  - {owner: A, name: p, type: }\n", "unknown variant ``"},
      {Format::kYaml,
       head + "properties:\n  - owner: A\n    name: p\n    type: utf8\n    default_json: ~\n"
              "    default_json: ~\n",
       "duplicate field `default_json`"},
      {Format::kYaml, head + "entity_types:\n  - {name: A}\n  - {parent: B}\n",
       "entity_types[1]: missing field `name` at line 5 column 5"},
      {Format::kYaml, head + "version: [\n", "line"},
      {Format::kYaml, "a: *nowhere\n", "anchor"},
      // JSON
      {Format::kJson, "", ""},
      {Format::kJson, "\xEF\xBB\xBF{}", "byte-order mark"},
      {Format::kJson, R"({"ontology_id": "kg", "version": "v"} {})", ""},
      {Format::kJson, R"({"ontology_id": "kg", "version": 1})",
       "invalid type: integer `1`, expected a string"},
      {Format::kJson, "{" + jhead + R"("entity_types": null})", "invalid type: null, expected a sequence"},
      {Format::kJson, "{" + jhead + R"("entity_types": [{"name": "A"},]})", ""},
      {Format::kJson, "{" + jhead + R"("entity_types": [{"name": "A", "name": "A"}]})", "duplicate field `name`"},
      {Format::kJson, R"(["kg"])", "invalid length 1, expected struct OntologyDoc with 7 elements"},
      {Format::kJson, "\"kg\"", "expected struct OntologyDoc"},
      {Format::kJson, "{" + jhead + R"("entity_types": [["A", false]]})",
       "invalid length 2, expected struct EntityTypeDef with 3 elements"},
      {Format::kJson, "{" + jhead + R"("properties": [["A", "p", "utf8"]]})",
       "invalid length 5, expected struct PropertyDef with 6 elements"},
      {Format::kJson, "{" + jhead + R"("properties": [["A", "p", "utf8", true, false, null, 1]]})",
       "invalid length 7"},
      {Format::kJson, "{" + jhead + R"("relation_types": [{"name": "R", "src": "A", "dst": "B", "semantic": null}]})",
       "invalid type: null, expected struct SemanticFlags"},
      {Format::kJson, "{" + jhead + R"("relation_types": [{"name": "R"}]})", "missing field `src`"},
      {Format::kJson, "{" + jhead + R"("relation_types": [{"name": "R", "src": "A", "dst": "B", "semantic": {"acyclic": 1}}]})",
       "expected a boolean"},
      {Format::kJson, "{" + jhead + R"("properties": [{"owner": "A", "name": "p", "type": {"utf8": 1}}]})",
       "invalid type: integer `1`"},
      {Format::kJson, "{" + jhead + R"("properties": [{"owner": "A", "name": "p", "type": {"utf8": null, "map": null}}]})",
       "invalid value"},
      {Format::kJson, "{" + jhead + R"("properties": [{"owner": "A", "name": "p", "type": "Utf8"}]})",
       "unknown variant `Utf8`"},
  };
  for (const auto& c : cases) {
    const auto doc = read(c.format, c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    // An empty expected text is found at position 0 of any message, so those cases check only that
    // reading fails.
    EXPECT_NE(doc.error().find(c.expected), std::string::npos) << c.text << "\n" << doc.error();
  }
}

TEST(OntologyDocReader, TrailingBlankLinesAndCompleteFirstDocument) {
  // Whitespace may follow the JSON value, but a second value may not, as the {} case in Failures
  // shows.
  EXPECT_TRUE(read_ontology_doc_json(R"({"ontology_id": "kg", "version": "v"})"
                                     "\n\n\r\n\t ")
                  .has_value());
  // The "..." marker ends the document without opening another, so this does not count as more
  // than one.
  EXPECT_TRUE(read_ontology_doc_yaml("---\nontology_id: kg\nversion: v\n...\n").has_value());
}

TEST(OntologyDocReader, FromJsonValue) {
  // The unknown key zz is ignored, key order does not matter, and a null parent reads as absent.
  // The error of this entry point is an object with a message, not a bare string.
  const auto doc = ontology_doc_from_json_value(
      kw::JsonValue::parse(R"({"version": "v", "ontology_id": "kg", "zz": [1],
          "entity_types": [{"parent": null, "name": "A"}]})"));
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->entity_types[0], (EntityTypeDef{"A", false, std::nullopt}));

  struct Case {
    std::string json;
    std::string expected;
  };
  // An array document has seven slots: the id, the version and five lists. The eighth element is
  // therefore one too many, and the message asks for fewer elements.
  const Case cases[] = {
      {"42", "invalid type: integer `42`, expected struct OntologyDoc"},
      {"null", "expected struct OntologyDoc"},
      {R"(["kg", "v", [], [], [], [], [], []])", "invalid length 8, expected fewer elements"},
      {R"({"ontology_id": "kg"})", "missing field `version`"},
  };
  for (const auto& c : cases) {
    const auto failed = ontology_doc_from_json_value(kw::JsonValue::parse(c.json));
    ASSERT_FALSE(failed.has_value()) << c.json;
    EXPECT_NE(failed.error().message.find(c.expected), std::string::npos) << failed.error().message;
  }
}

}  // namespace
}  // namespace kw::ontology::doc_reader_test
