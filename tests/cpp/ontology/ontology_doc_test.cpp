/*
 * These tests fill OntologyDoc values in code, serialize them with write_compact_ontology_json and
 * compare the exact text, so member order, omitted members and escaping are all fixed by the
 * expectations. The compact helper turns the writer's output parameter into a returned string. A
 * last test checks the text forms of the enumerations by themselves.
 */
#include "ontology/ontology_doc.h"

#include <gtest/gtest.h>

namespace kw::ontology::ontology_doc_test {
namespace {

std::string compact(const OntologyDoc& doc) {
  std::string out;
  write_compact_ontology_json(doc, out);
  return out;
}

TEST(OntologyCompactJson, EmptyListsAndOptionalMembers) {
  // With nothing but an id and a version set, all five lists are still written, as empty arrays
  // and not left out.
  OntologyDoc doc{.ontology_id = "kg", .version = "1"};
  EXPECT_EQ(compact(doc),
            R"({"ontology_id":"kg","version":"1","entity_types":[],"relation_types":[],)"
            R"("properties":[],"constraints":[],"migrations":[]})");

  // A has no parent and its object has no "parent" member, whereas B's has one: an unset optional
  // is dropped, never written as null.
  doc.entity_types = {{"A", false, std::nullopt}, {"B", true, "A"}};
  doc.relation_types = {{"R", "A", "B", std::nullopt, {}},
                        {"S", "B", "A", "R", {true, false, false, false, true, false}}};
  // The default is stored as JSON text and comes out as an escaped string, not as a nested object.
  // An empty default is still a value, so n gets "default_json":"" where an unset one would be
  // omitted.
  doc.properties = {{"A", "at", PropertyValueType::kDateTime, true, false, R"({"x":1})"},
                    {"B", "n", PropertyValueType::kInt64, false, true, ""}};
  doc.constraints = {{"A", ConstraintKind::kRangeCheck, std::nullopt}};
  // The unset fourth member vanishes between transform_kind and checksum without leaving a gap.
  doc.migrations = {{"1", "2", "rename", std::nullopt, "c"}};
  EXPECT_EQ(compact(doc),
            R"({"ontology_id":"kg","version":"1","entity_types":[{"name":"A","abstract":false},)"
            R"({"name":"B","abstract":true,"parent":"A"}],"relation_types":[{"name":"R","src":"A",)"
            R"("dst":"B","semantic":{"transitive":false,"symmetric":false,"reflexive":false,)"
            R"("functional":false,"inverse_functional":false,"acyclic":false}},{"name":"S",)"
            R"("src":"B","dst":"A","inverse":"R","semantic":{"transitive":true,"symmetric":false,)"
            R"("reflexive":false,"functional":false,"inverse_functional":true,"acyclic":false}}],)"
            R"("properties":[{"owner":"A","name":"at","type":"date_time","nullable":true,)"
            R"("multivalued":false,"default_json":"{\"x\":1}"},{"owner":"B","name":"n",)"
            R"("type":"int64","nullable":false,"multivalued":true,"default_json":""}],)"
            R"("constraints":[{"owner":"A","kind":"range_check"}],"migrations":[{"from_version":)"
            R"("1","to_version":"2","transform_kind":"rename","checksum":"c"}]})");
}

TEST(OntologyCompactJson, StringEscapes) {
  struct Case {
    std::string name;
    std::string written;
  };
  const Case cases[] = {
      {"a\tb\nc", R"("a\tb\nc")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\x08\x0c\x0d", R"("\b\f\r")"},
      {"x\x1fy\x01", R"("x\u001fy\u0001")"},
      {"a/b\x7f\xc3\xa9", "\"a/b\x7f\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    OntologyDoc doc{.ontology_id = c.name, .version = ""};
    const std::string text = compact(doc);
    // Cutting just before the version member leaves the opening brace and the id, so the
    // expectation covers the escaped string with its quotes.
    EXPECT_EQ(text.substr(0, text.find(",\"version\"")), "{\"ontology_id\":" + c.written)
        << c.written;
  }
}

TEST(OntologyCompactJson, EnumerationTextForms) {
  EXPECT_EQ(to_text(PropertyValueType::kDateTime), "date_time");
  EXPECT_EQ(to_text(PropertyValueType::kMap), "map");
  EXPECT_EQ(to_text(ConstraintKind::kCustomExpr), "custom_expr");
}

}  // namespace
}  // namespace kw::ontology::ontology_doc_test
