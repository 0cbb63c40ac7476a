/*
 * Creates projects in scratch directories and compares the files on disk byte for byte with text
 * built here. The digests form a chain: the manifest holds those of the participant files, and
 * CURRENT holds that of the manifest. The later tests create a second time over what is already
 * there, once with everything in place and once after parts were removed. A handle holds a lease
 * on its generation, so the test that takes a generation apart lets go of its handle first.
 */
#include <gtest/gtest.h>

#include "storage/project/manifest_rules.h"
#include "storage/project/project_checks.h"
#include "storage/project/project_layout.h"
#include "storage/project/project_open.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::project_layout_test {
namespace {

using testing::read_file;
using testing::TempDir;

// Exact file content including the final newline; the length and digest of these bytes also go
// into the expected manifest, so a change here shows up in three comparisons.
constexpr std::string_view kConfiguration =
    "{\"contract_version\":1,\"ontology_mode\":\"none\",\"capability_configuration\":{},"
    "\"embedding_configuration\":{}}\n";
constexpr std::string_view kOntology =
    "{\"contract_version\":1,\"mode\":\"none\",\"source_format\":null,"
    "\"canonical_ontology_sha256\":null,\"canonical_ontology\":null}\n";

TEST(ProjectLayoutTest, CreatesExactlyTheFirstGeneration) {
  TempDir dir;
  auto handle = open_or_create_project(dir.path());
  ASSERT_TRUE(handle) << handle.error();
  const std::string uuid = uuid_text(handle->generation_uuid);
  const std::string g = "generations/" + uuid + "/";
  // The whole tree is compared, so a leftover scratch file fails the test as surely as a missing
  // one. Directories are listed with a trailing slash.
  EXPECT_EQ(testing::tree(dir.path()),
            (std::vector<std::string>{"CURRENT", "FORMAT", "generations/", g, g + "lease.lock",
                                      g + "manifest.json", g + "participants/",
                                      g + "participants/workspace/",
                                      g + "participants/workspace/configuration.json",
                                      g + "participants/workspace/ontology.json"}));
  EXPECT_EQ(read_file(dir.path() / "FORMAT"), "knotwright-project/v1\n");
  EXPECT_EQ(read_file(dir.path() / g / "participants/workspace/configuration.json"), kConfiguration);
  EXPECT_EQ(read_file(dir.path() / g / "participants/workspace/ontology.json"), kOntology);
  EXPECT_EQ(read_file(dir.path() / g / "lease.lock"), "");

  const std::string manifest_bytes = read_file(dir.path() / g / "manifest.json");
  // The transaction UUID is new on each run and the handle's own fields are not used for it, so it
  // is taken from the manifest and put into the expected text below.
  const auto manifest = load_generation_manifest(manifest_bytes, "generation manifest");
  ASSERT_TRUE(manifest);
  const auto transaction = parse_canonical_uuid(manifest->transaction_uuid);
  ASSERT_TRUE(transaction);
  EXPECT_EQ(transaction->version(), 7);
  EXPECT_EQ(handle->generation_uuid.version(), 7);
  // A fingerprint depends on the names and version alone, not on the content: for the ontology it
  // is the SHA-256 of "workspace/ontology@1".
  const auto fingerprint = [](std::string_view family) {
    return sha256_hex(sha256("workspace/" + std::string(family) + "@1"));
  };
  // Compared as text and not as parsed JSON, so key order, the lack of spaces and the closing
  // newline are all part of what is fixed.
  const std::string expected_manifest =
      "{\"format\":\"knotwright-generation\",\"format_version\":1,\"generation_uuid\":\"" + uuid +
      "\",\"parent_generation_uuid\":null,\"transaction_uuid\":\"" + manifest->transaction_uuid +
      "\",\"capabilities\":[{\"capability_id\":\"graph\",\"capability_version\":1},"
      "{\"capability_id\":\"workspace\",\"capability_version\":1}],\"participants\":["
      "{\"capability_id\":\"workspace\",\"capability_version\":1,\"record_family_id\":"
      "\"configuration\",\"record_version\":1,\"relative_path\":\"workspace/configuration.json\","
      "\"encoding\":\"json\",\"byte_length\":" +
      std::to_string(kConfiguration.size()) + ",\"row_count\":1,\"schema_fingerprint\":\"" +
      fingerprint("configuration") + "\",\"content_sha256\":\"" + sha256_hex(sha256(kConfiguration)) +
      "\"},{\"capability_id\":\"workspace\",\"capability_version\":1,\"record_family_id\":"
      "\"ontology\",\"record_version\":1,\"relative_path\":\"workspace/ontology.json\","
      "\"encoding\":\"json\",\"byte_length\":" +
      std::to_string(kOntology.size()) + ",\"row_count\":1,\"schema_fingerprint\":\"" +
      fingerprint("ontology") + "\",\"content_sha256\":\"" + sha256_hex(sha256(kOntology)) +
      "\"}]}\n";
  EXPECT_EQ(manifest_bytes, expected_manifest);
  // Taken over the bytes as read, final newline included; the same digest must appear in CURRENT
  // and, in raw form, in the handle.
  const std::string digest = sha256_hex(sha256(manifest_bytes));
  EXPECT_EQ(read_file(dir.path() / "CURRENT"),
            "{\"format\":\"knotwright-project\",\"format_version\":1,\"generation_uuid\":\"" + uuid +
                "\",\"generation_manifest_sha256\":\"" + digest + "\"}\n");
  EXPECT_EQ(sha256_hex(handle->manifest_sha256), digest);

  // Opening again finds the same generation and changes nothing.
  auto again = open_or_create_project(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation_uuid, handle->generation_uuid);
}

TEST(ProjectLayoutTest, SecondCreationFailsAtTheMarkerAndKeepsCurrent) {
  TempDir dir;
  ASSERT_TRUE(create_project_layout(dir.path(), true, std::nullopt));
  const std::string current = read_file(dir.path() / "CURRENT");
  auto second = create_project_layout(dir.path(), true, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "KW_IO");
  // "File exists" is the system's text for EEXIST: creating the FORMAT marker fails when one is
  // already there, and CURRENT keeps its bytes.
  EXPECT_TRUE(second.error().message().starts_with("failed to create project format: File exists"))
      << second.error();
  EXPECT_EQ(read_file(dir.path() / "CURRENT"), current);
}

TEST(ProjectLayoutTest, RecreationReusesTheUuidWithANewTransaction) {
  TempDir dir;
  auto first = create_project_layout(dir.path(), true, std::nullopt);
  ASSERT_TRUE(first);
  const Uuid uuid = first->generation_uuid;
  // Copied, like the UUID above, because the next statement destroys the handle that owns the
  // manifest.
  const std::string old_transaction = first->manifest->transaction_uuid;
  first = fail(KwError::storage("released"));  // drop the lease
  const auto g = dir.path() / "generations" / uuid_text(uuid);
  // Takes away CURRENT, the workspace files and the lease, but leaves FORMAT and the generation
  // directory. The calls below pass false, and with it an existing FORMAT does not stop them as it
  // does in the test above.
  std::filesystem::remove(dir.path() / "CURRENT");
  std::filesystem::remove_all(g / "participants" / "workspace");
  std::filesystem::remove(g / "lease.lock");

  // manifest.json left in place: refused at the manifest.
  auto refused = create_project_layout(dir.path(), false, uuid);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to create generation: "));

  // The workspace files and the lease are removed again in case the refused call put them back
  // before it failed. Removing a name that is not there is no error, so this holds either way.
  std::filesystem::remove(g / "manifest.json");
  std::filesystem::remove_all(g / "participants" / "workspace");
  std::filesystem::remove(g / "lease.lock");
  auto again = create_project_layout(dir.path(), false, uuid);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->generation_uuid, uuid);
  // The generation keeps the UUID it was given, but the transaction is drawn anew, so the
  // recreated manifest differs from the old one.
  EXPECT_NE(again->manifest->transaction_uuid, old_transaction);
}

}  // namespace
}  // namespace kw::storage::project_layout_test
