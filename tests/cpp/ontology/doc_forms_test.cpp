/*
 * Pins the written forms of an ontology document: compact JSON, pretty JSON, canonical JSON and
 * YAML. A small sample is compared with stored golden files, and layout and quoting rules are
 * checked against literal text. Difficult strings are then sent out through the pretty, YAML and
 * JSON-value forms and read back, so writers and readers are tested as pairs. Separate tests cover
 * the pretty writer that hands its text on in pieces and the canonical sort order of the lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/json/json_reader.h"
#include "ontology/doc_reader.h"
#include "ontology/ontology_doc.h"
#include "storage/temp_dir.h"
#include "test_data_dir.h"

namespace kw::ontology::doc_forms_test {
namespace {

std::string golden(const char* name) {
  return kw::storage::testing::read_file(kw::test_data_dir() / "ontology" / name);
}

// The golden files describe exactly this document, so a change here needs matching changes in all
// four of them.
OntologyDoc library() {
  OntologyDoc doc{.ontology_id = "library", .version = "1.0"};
  doc.entity_types = {{"Person", false, std::nullopt}, {"Author", false, "Person"}};
  SemanticFlags acyclic;
  acyclic.acyclic = true;
  doc.relation_types = {{"MENTORS", "Author", "Person", std::nullopt, acyclic}};
  doc.properties = {{"Person", "title", PropertyValueType::kUtf8, false, false, std::nullopt}};
  return doc;
}

TEST(OntologyDocForms, WorkedExampleInAllFourForms) {
  const OntologyDoc doc = library();
  std::string compact;
  write_compact_ontology_json(doc, compact);
  EXPECT_EQ(compact, golden("library.compact.json"));
  std::string pretty;
  write_ontology_doc_pretty(doc, pretty);
  EXPECT_EQ(pretty, golden("library.pretty.json"));
  EXPECT_EQ(encode_json_value(ontology_doc_to_json_value(doc)), golden("library.canonical.json"));
  auto yaml = write_ontology_doc_yaml(doc);
  ASSERT_TRUE(yaml) << yaml.error();
  EXPECT_EQ(*yaml, golden("library.yaml"));
}

// The pretty text handed on in pieces joins to the whole text at every piece size, each piece
// ends on a record, and the first refused piece stops the walk with its error.
TEST(OntologyDocForms, PrettyTextInPiecesJoinsToTheWholeText) {
  OntologyDoc doc = library();
  // Optional defaults on every third property and alternating flags make the records differ in
  // length, so piece limits fall at varying places within them.
  for (int i = 0; i < 50; ++i) {
    std::optional<std::string> default_json;
    if (i % 3 == 0) default_json = "1";
    doc.properties.push_back(
        {"Author", "p" + std::to_string(i), PropertyValueType::kInt64, true, i % 2 == 0,
         default_json});
  }
  std::string whole;
  write_ontology_doc_pretty(doc, whole);
  struct Case {
    size_t piece_bytes;
    // Counted from 1. Zero cannot match, because the piece is stored before the count is compared.
    size_t refuse_at;  // the piece whose hand-over fails; 0 for none
  };
  // The sizes run from 1 byte, smaller than any record, to 1 MiB, larger than the whole text. The
  // last case refuses the third piece.
  const std::vector<Case> cases = {{1, 0}, {100, 0}, {4096, 0}, {size_t{1} << 20, 0}, {100, 3}};
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    const Status st = write_ontology_doc_pretty(doc, c.piece_bytes, [&](std::string_view piece) {
      // Copies the view into a string of its own, so the later checks do not depend on the
      // writer's buffer.
      pieces.emplace_back(piece);
      if (pieces.size() == c.refuse_at) return Status(fail(KwError::storage("refused")));
      return ok();
    });
    if (c.refuse_at != 0) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "refused");
      // The refused piece is already in the list, so a count of exactly 3 shows that the writer
      // did not call again after the refusal.
      EXPECT_EQ(pieces.size(), c.refuse_at);
      continue;
    }
    ASSERT_TRUE(st) << st.error();
    std::string joined;
    for (const auto& piece : pieces) {
      EXPECT_FALSE(piece.empty());
      joined += piece;
    }
    EXPECT_EQ(joined, whole) << c.piece_bytes;
    // A limit below the full length must lead to a real split; without this check, a writer that
    // ignored the limit would pass.
    if (c.piece_bytes < whole.size()) {
      EXPECT_GT(pieces.size(), 1u) << c.piece_bytes;
    }
    // A cut falls right after a record's closing brace, so the comma that separates records opens
    // the next piece. Writing i + 1 < size avoids the unsigned wrap of size - 1 on an empty list.
    for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_TRUE(pieces[i].ends_with("}")) << i;
  }
}

TEST(OntologyDocForms, EmptyDocumentLayouts) {
  const OntologyDoc doc{.ontology_id = "library", .version = "1.0"};
  std::string pretty;
  write_ontology_doc_pretty(doc, pretty);
  // Empty lists stay on one line as [] and no newline follows the final brace.
  EXPECT_EQ(pretty,
            "{\n  \"ontology_id\": \"library\",\n  \"version\": \"1.0\",\n"
            "  \"entity_types\": [],\n  \"relation_types\": [],\n  \"properties\": [],\n"
            "  \"constraints\": [],\n  \"migrations\": []\n}");
  // The canonical form orders keys alphabetically, unlike the pretty form, which puts ontology_id
  // and version first.
  EXPECT_EQ(encode_json_value(ontology_doc_to_json_value(doc)),
            R"({"constraints":[],"entity_types":[],"migrations":[],"ontology_id":"library",)"
            R"("properties":[],"relation_types":[],"version":"1.0"})");
}

TEST(OntologyDocForms, YamlQuotesWhatAReaderWouldTakeForSomethingElse) {
  struct Case {
    std::string version;
    std::string line;
  };
  // Text that could pass for a number, boolean, null, time or date is quoted, while 1.0.0 and v1
  // stay plain. An apostrophe inside a word needs no quotes, but a colon followed by a space does.
  // The bell character forces double quotes, as single-quoted YAML has no escapes for control
  // characters.
  const std::vector<Case> cases = {
      {"1.0", "version: '1.0'"},     {"1.0.0", "version: 1.0.0"},  {"", "version: ''"},
      {"yes", "version: 'yes'"},     {"off", "version: 'off'"},    {"~", "version: '~'"},
      {"null", "version: 'null'"},   {"1", "version: '1'"},        {"0x1F", "version: '0x1F'"},
      {"1e5", "version: '1e5'"},     {"1_000", "version: '1_000'"}, {".inf", "version: '.inf'"},
      {"12:30", "version: '12:30'"}, {"2024-01-02", "version: '2024-01-02'"},
      {"v1", "version: v1"},         {"it's", "version: it's"},    {"a: b", "version: 'a: b'"},
      {"-x", "version: '-x'"},       {" pad", "version: ' pad'"},  {"\xc3\xa9t\xc3\xa9", "version: \xc3\xa9t\xc3\xa9"},
      {"a\tb", "version: 'a\tb'"},   {"bell\x07", "version: \"bell\\x07\""},
  };
  for (const auto& c : cases) {
    OntologyDoc doc{.ontology_id = "o", .version = c.version};
    auto yaml = write_ontology_doc_yaml(doc);
    ASSERT_TRUE(yaml) << yaml.error();
    // The newlines on both sides make the whole line match, so extra quotes or trailing text would
    // fail the check.
    EXPECT_NE(yaml->find("\n" + c.line + "\n"), std::string::npos) << *yaml;
  }
  // The byte 0xFF cannot occur in UTF-8, and the writer reports an error for it.
  auto bad = write_ontology_doc_yaml(OntologyDoc{.ontology_id = "\xff", .version = "1"});
  EXPECT_FALSE(bad);
}

// Awkward texts go out as pretty JSON and as YAML and come back through the readers unchanged.
TEST(OntologyDocForms, AwkwardTextsRoundTripThroughTheReaders) {
  // The explicit length 8 keeps the text after the NUL, where the plain constructor would stop at
  // 3 characters. The byte-order mark is a separate literal from "bom" because the b would
  // otherwise be read as another hex digit of the escape.
  const std::vector<std::string> texts = {
      "it's \"quoted\"", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "1.0", "yes", "~", "null", "",
      "two\nlines", "trailing newline\n", "kept\n\n\n", "\nleading break", "  indented\nnext",
      " blank edged ", "line with trailing blank \nx", "\ttab first", "a\r\nb", "#hash",
      "back\\slash", "- dash", "[flow]", "{brace}", "key: value", "x #y", "&anchor", "*alias",
      "!tag", "|pipe", ">fold", "%pct", "@at", "`tick", "\xc2\x85nel", "\xe2\x80\xa8sep",
      std::string("nul\0byte", 8), "\x7f", "\xef\xbb\xbf" "bom",
      "12:30:00", "0o17", "+1", ".5", "-.inf", "=", "<<", "Y", "n", "On",
  };
  for (const std::string& text : texts) {
    OntologyDoc doc{.ontology_id = text, .version = text};
    doc.entity_types = {{text, true, text}};
    // The text also serves as default_json although much of it is not valid JSON: the field is
    // carried as plain text.
    doc.properties = {{text, "p", PropertyValueType::kMap, true, true, text}};
    // One optional is absent and the other present, so texts such as "", "~" and "null" must not
    // come back as a missing value.
    doc.migrations = {{text, "2", text, std::nullopt, text}};

    std::string pretty;
    write_ontology_doc_pretty(doc, pretty);
    auto from_json = read_ontology_doc_json(pretty);
    ASSERT_TRUE(from_json) << from_json.error();
    EXPECT_EQ(*from_json, doc) << pretty;

    auto yaml = write_ontology_doc_yaml(doc);
    ASSERT_TRUE(yaml) << yaml.error();
    auto from_yaml = read_ontology_doc_yaml(*yaml);
    ASSERT_TRUE(from_yaml) << from_yaml.error() << "\n" << *yaml;
    EXPECT_EQ(*from_yaml, doc) << *yaml;

    // This path goes through a JsonValue in memory, with no text written or parsed.
    auto from_value = ontology_doc_from_json_value(ontology_doc_to_json_value(doc));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, doc);
  }
}

TEST(OntologyDocForms, CanonicalOrderSortsAllButMigrations) {
  OntologyDoc doc{.ontology_id = "o", .version = "1"};
  // Names compare by byte, not by alphabet: "B" (0x42) comes before "a" (0x61), and "b" is last.
  doc.entity_types = {{"b", false, {}}, {"B", false, {}}, {"a", false, {}}};
  // The equal names leave the tie to be settled by src.
  doc.relation_types = {{"R", "b", "a", {}, {}}, {"R", "a", "b", {}, {}}};
  // Properties sort by owner and then by name, giving a/x, a/y, b/x.
  doc.properties = {{"b", "x", {}, true, false, {}}, {"a", "y", {}, true, false, {}},
                    {"a", "x", {}, true, false, {}}};
  // Unique-property sorts before range-check, so kinds do not follow their text names, which would
  // put "range_check" first. Within one kind a missing expression precedes a present one.
  doc.constraints = {{"a", ConstraintKind::kRangeCheck, "2"},
                     {"a", ConstraintKind::kRangeCheck, std::nullopt},
                     {"a", ConstraintKind::kUniqueProperty, "z"}};
  // Listed with the later step first, so any sorting of migrations would show up in the final
  // comparison.
  doc.migrations = {{"2", "3", "t", {}, {}}, {"1", "2", "t", {}, {}}};
  const OntologyDoc sorted = canonicalize_ontology_order(doc);
  EXPECT_EQ(sorted.entity_types[0].name, "B");
  EXPECT_EQ(sorted.entity_types[2].name, "b");
  EXPECT_EQ(sorted.relation_types[0].src, "a");
  EXPECT_EQ(sorted.properties[0].name, "x");
  EXPECT_EQ(sorted.properties[0].owner, "a");
  EXPECT_EQ(sorted.properties[2].owner, "b");
  EXPECT_EQ(sorted.constraints[0].kind, ConstraintKind::kUniqueProperty);
  EXPECT_FALSE(sorted.constraints[1].expr_json);
  EXPECT_EQ(sorted.constraints[2].expr_json, "2");
  EXPECT_EQ(sorted.migrations, doc.migrations);
}

}  // namespace
}  // namespace kw::ontology::doc_forms_test
