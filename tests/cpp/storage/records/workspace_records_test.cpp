/*
 * Checks that a workspace's ontology and configuration records have one accepted byte form, by
 * encoding values, comparing the text literally and reading it back. The two byte constants are
 * the encodings of default-constructed records and also the raw material of the failure tables,
 * which damage them by textual replacement and match the whole error message. The encoding of
 * adopted() plays the same part for a record that carries a document and its digest. Encoder and
 * reader are tested against each other, so a change to key order, null handling or the closing
 * line feed has to be made on both sides and in these constants.
 */
#include "storage/records/workspace_records.h"

#include <gtest/gtest.h>

#include "record_test_util.h"
#include "contract/json/json_reader.h"

namespace kw::storage::workspace_records_test {
namespace {

using testing::replace_once;

// Absent members are written as explicit nulls, and the single line feed at the end belongs to the
// record: the failure table shows that leaving out either one is refused.
const std::string kNewOntology =
    "{\"contract_version\":1,\"mode\":\"none\",\"source_format\":null,"
    "\"canonical_ontology_sha256\":null,\"canonical_ontology\":null}\n";
// The empty maps are objects, not nulls; ConfigurationFailures expects a null or an array in their
// place to be malformed.
const std::string kNewConfiguration =
    "{\"contract_version\":1,\"ontology_mode\":\"none\",\"capability_configuration\":{},"
    "\"embedding_configuration\":{}}\n";

// The document is given with "version" before "entities" on purpose: the expected bytes in
// AdoptedOntologyRoundTrip have the keys sorted, so the round trip also proves that encoding
// reorders them.
WorkspaceOntology adopted() {
  return adopted_workspace_ontology(
      WorkspaceOntologyMode::kStrict, OntologySourceFormat::kYaml,
      parse_json_value(R"({"version":1,"entities":[{"name":"Person","weight":0.5}]})").value());
}

TEST(WorkspaceRecordsTest, NewProjectBytes) {
  EXPECT_EQ(encode_workspace_ontology(WorkspaceOntology{}).value(), kNewOntology);
  EXPECT_EQ(encode_workspace_configuration(WorkspaceConfiguration{}).value(), kNewConfiguration);
  EXPECT_EQ(read_workspace_ontology(kNewOntology).value(), WorkspaceOntology{});
  EXPECT_EQ(read_workspace_configuration(kNewConfiguration).value(), WorkspaceConfiguration{});
  // The fingerprint is the hex SHA-256 of the text "workspace/ontology@1", so it depends on the
  // record's name and version number and not on any stored content.
  EXPECT_EQ(workspace_schema_fingerprint("ontology"),
            digest_hex(sha256(std::string_view("workspace/ontology@1"))));
}

TEST(WorkspaceRecordsTest, AdoptedOntologyRoundTrip) {
  const WorkspaceOntology o = adopted();
  const std::string bytes = encode_workspace_ontology(o).value();
  // The digest covers exactly these sorted bytes, without the enclosing record and without its
  // line feed.
  const std::string document = R"({"entities":[{"name":"Person","weight":0.5}],"version":1})";
  EXPECT_EQ(bytes, "{\"contract_version\":1,\"mode\":\"strict\",\"source_format\":\"yaml\","
                   "\"canonical_ontology_sha256\":\"" +
                       digest_hex(sha256(document)) + "\",\"canonical_ontology\":" + document +
                       "}\n");
  EXPECT_EQ(read_workspace_ontology(bytes).value(), o);

  WorkspaceConfiguration c;
  c.ontology_mode = WorkspaceOntologyMode::kStrict;
  // Keys are given as b, a and must come out as a, b. The nested null has to survive, and 1 must
  // stay an integer beside 2.5.
  c.capability_configuration = parse_json_value(R"({"b":[1,2.5],"a":{"z":null}})").value();
  const std::string config = encode_workspace_configuration(c).value();
  EXPECT_NE(config.find(R"("capability_configuration":{"a":{"z":null},"b":[1,2.5]})"),
            std::string::npos);
  EXPECT_EQ(read_workspace_configuration(config).value(), c);
}

// The message tells which check answered, so the table also pins their order. With mode "advisory"
// in the default record both the document and the source format are null, and the missing document
// is the one reported. Forms that can be read but are not what the encoder would write, such as an
// array or left-out nulls, fail as not canonically encoded rather than as malformed.
TEST(WorkspaceRecordsTest, OntologyFailures) {
  const std::string adopted_bytes = encode_workspace_ontology(adopted()).value();
  const std::string digest = *adopted().canonical_ontology_sha256;
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
  // stay as they are, so the case relies on the digest holding at least one letter from a to f.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The default record without its line feed, so that cases can put another ending on it.
  const std::string body = kNewOntology.substr(0, kNewOntology.size() - 1);
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no line feed", body, "workspace ontology is not canonical JSON plus LF"},
      {"carriage return", body + "\r\n", "workspace ontology is not canonical JSON plus LF"},
      {"second line feed", replace_once(kNewOntology, ",", ",\n"),
       "workspace ontology is not canonical JSON plus LF"},
      {"unknown key", replace_once(kNewOntology, "{", "{\"x\":1,"), "workspace ontology is malformed"},
      {"duplicate key", replace_once(kNewOntology, "{", "{\"mode\":\"none\","),
       "workspace ontology is malformed"},
      {"missing mode", replace_once(kNewOntology, "\"mode\":\"none\",", ""),
       "workspace ontology is malformed"},
      {"float version", replace_once(kNewOntology, ":1,", ":1.0,"), "workspace ontology is malformed"},
      {"negative version", replace_once(kNewOntology, ":1,", ":-1,"), "workspace ontology is malformed"},
      {"unknown mode", replace_once(kNewOntology, "\"none\"", "\"loose\""),
       "workspace ontology is malformed"},
      {"string top level", "\"x\"\n", "workspace ontology is malformed"},
      {"version 2", replace_once(kNewOntology, ":1,", ":2,"), "unsupported workspace ontology contract"},
      {"absence inconsistent",
       replace_once(kNewOntology, "\"source_format\":null", "\"source_format\":\"yaml\""),
       "workspace ontology absence is inconsistent"},
      {"document missing", replace_once(kNewOntology, "\"none\"", "\"advisory\""),
       "adopted ontology document is missing"},
      {"source format missing", replace_once(adopted_bytes, "\"yaml\"", "null"),
       "adopted ontology source format is missing"},
      {"upper-case digest", replace_once(adopted_bytes, digest, upper),
       "canonical ontology digest does not match"},
      {"document keys unsorted",
       replace_once(adopted_bytes, R"({"entities":[{"name":"Person","weight":0.5}],"version":1})",
                    R"({"version":1,"entities":[{"name":"Person","weight":0.5}]})"),
       "workspace ontology is not canonically encoded"},
      {"enumeration as object", replace_once(kNewOntology, "\"none\"", "{\"none\":null}"),
       "workspace ontology is not canonically encoded"},
      {"null keys left out", "{\"contract_version\":1,\"mode\":\"none\"}\n",
       "workspace ontology is not canonically encoded"},
      {"array form", "[1,\"none\",null,null,null]\n", "workspace ontology is not canonically encoded"},
  };
  for (const auto& c : cases) {
    auto r = read_workspace_ontology(c.bytes);
    // Must come before error() is read. It ends the whole test at the first record wrongly
    // accepted, so later cases do not run then.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "KW_PROJECT_CORRUPT") << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// A key given twice inside a free-form map is reported as not canonically encoded, whereas
// OntologyFailures expects a repeated key of the record itself to be malformed.
TEST(WorkspaceRecordsTest, ConfigurationFailures) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"null map", replace_once(kNewConfiguration, "\"capability_configuration\":{}",
                                "\"capability_configuration\":null"),
       "workspace configuration is malformed"},
      {"array map", replace_once(kNewConfiguration, "\"embedding_configuration\":{}",
                                 "\"embedding_configuration\":[]"),
       "workspace configuration is malformed"},
      {"version 2", replace_once(kNewConfiguration, ":1,", ":2,"),
       "unsupported workspace configuration contract"},
      {"map key twice", replace_once(kNewConfiguration, "\"embedding_configuration\":{}",
                                     "\"embedding_configuration\":{\"a\":1,\"a\":2}"),
       "workspace configuration is not canonically encoded"},
      {"map keys unsorted", replace_once(kNewConfiguration, "\"embedding_configuration\":{}",
                                         "\"embedding_configuration\":{\"b\":1,\"a\":2}"),
       "workspace configuration is not canonically encoded"},
      {"white space", replace_once(kNewConfiguration, ":1,", ": 1,"),
       "workspace configuration is not canonically encoded"},
  };
  for (const auto& c : cases) {
    auto r = read_workspace_configuration(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // The encoder refuses an unknown contract version with the same message as the reader, so such a
  // record cannot be written in the first place.
  WorkspaceConfiguration bad;
  bad.contract_version = 2;
  EXPECT_EQ(encode_workspace_configuration(bad).error().message(),
            "unsupported workspace configuration contract");
}

TEST(WorkspaceRecordsTest, SourceFormatFromExtension) {
  EXPECT_EQ(ontology_source_format_from_path("a/b/onto.YML").value(), OntologySourceFormat::kYaml);
  EXPECT_EQ(ontology_source_format_from_path("onto.yaml").value(), OntologySourceFormat::kYaml);
  EXPECT_EQ(ontology_source_format_from_path("onto.Json").value(), OntologySourceFormat::kJson);
  // None of these has a usable extension: a wrong one, a bare word without a dot, a dot that
  // belongs to the directory, and a name that is nothing but a leading dot and a word.
  for (std::string_view bad : {"onto.txt", "yaml", "dir.json/onto", ".json"}) {
    auto r = ontology_source_format_from_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "validation error: ontology input must use .yaml, .yml, or .json");
  }
}

}  // namespace
}  // namespace kw::storage::workspace_records_test
