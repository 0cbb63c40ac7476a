/*
 * Pins the exact text or JSON shape of records that are written out: the installed skill manifest,
 * lists of sources, secret references and texts, and spans. The manifest is also written to disk
 * and read back, so writer and reader must change together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_json.h"
#include "config/skill_manifest.h"
#include "config/temp_dir.h"
#include "contract/error.h"
#include "contract/hashing/sha256.h"

namespace kw::config::shared_record_forms_test {
namespace {

TEST(SharedRecordForms, InstalledSkillManifestIsPrettyJsonAndOneLineFeed) {
  InstalledSkillManifest manifest{1, 3, ">=0.5.0 <0.6.0", std::string(kSkillSource), {}};
  // The whole text is compared: two-space indentation, fields in this order, an empty list on one
  // line, and a single line feed at the end.
  EXPECT_EQ(write_installed_skill_manifest(manifest),
            "{\n  \"schema_version\": 1,\n  \"bundle_version\": 3,\n"
            "  \"knotwright_compatibility\": \">=0.5.0 <0.6.0\",\n"
            "  \"source\": \"knotwright-packaged-bundle\",\n  \"files\": []\n}\n");

  const std::string digest = digest_hex(sha256("x"));
  manifest.bundle_version = 1;
  manifest.files = {{"knotwright-bootstrap/SKILL.md", digest}, {"knotwright-bootstrap/b", digest}};
  const std::string text = write_installed_skill_manifest(manifest);
  // The fragment covers the end of the first entry and the start of the second, fixing the
  // separator and the nesting.
  EXPECT_NE(text.find("  \"files\": [\n    {\n      \"path\": \"knotwright-bootstrap/SKILL.md\",\n"
                      "      \"sha256\": \"" + digest + "\"\n    },\n    {\n"),
            std::string::npos)
      << text;
  // The reader takes back what the writer wrote.
  testing::TempDir dir;
  dir.write(".knotwright-managed.json", text);
  auto read = read_installed_skill_manifest(dir.root() / ".knotwright-managed.json");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->files, manifest.files);
  EXPECT_EQ(read->bundle_version, 1u);
}

TEST(SharedRecordForms, ListsConvertInOrderAndEmptyListsToEmptyArrays) {
  // A default-constructed json is null, so an empty list has to be turned into an array
  // explicitly.
  EXPECT_EQ(sources_to_json({}), nlohmann::json::array());
  EXPECT_EQ(secret_references_to_json({}), nlohmann::json::array());
  EXPECT_EQ(texts_to_json({}), nlohmann::json::array());
  // The ids are out of alphabetical order, so sorting would be noticed. One source lacks the
  // optional last value and the other has it.
  const std::vector<Source> sources = {{"b", "file:///b", "00", std::nullopt},
                                       {"a", "file:///a", "11", "text/csv"}};
  const auto json = sources_to_json(sources);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0], to_json(sources[0]));
  EXPECT_EQ(json[1], to_json(sources[1]));
  EXPECT_EQ(secret_references_to_json({{"k", SecretSource::kEnvironment}})[0],
            to_json(SecretReference{"k", SecretSource::kEnvironment}));
  // The repeated title must survive: the list is neither deduplicated nor sorted.
  EXPECT_EQ(texts_to_json({"title", "name", "title"}),
            nlohmann::json::parse(R"(["title","name","title"])"));
}

TEST(SharedRecordForms, SpanDebugText) {
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ((Span{3, 7}).debug_text(), "Span { start: 3, end: 7 }");
  EXPECT_EQ((Span{0, 18446744073709551615u}).debug_text(),
            "Span { start: 0, end: 18446744073709551615 }");
}

}  // namespace
}  // namespace kw::config::shared_record_forms_test
