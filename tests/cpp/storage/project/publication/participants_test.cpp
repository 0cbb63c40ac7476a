/*
 * Publishes one small participant and then queries the resulting generation through a single open
 * handle. Capability lookups are answered for known, absent and malformed names. Participant reads
 * and the inventory check run after the files have been changed underneath the handle, so they
 * show which differences from the manifest are noticed and which error each one gives.
 */
#include <gtest/gtest.h>

#include "storage/project/publication/participants.h"
#include "storage/project/publication_test_util.h"

namespace kw::storage::participants_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A project with one published participant holding the six bytes "abcdef". Members are destroyed
// in reverse order, so the handle lets go of its generation before `dir` goes away.
struct Published {
  TempDir dir;
  GenerationHandle handle;
  fs::path participants;

  Published() {
    EXPECT_TRUE(create_project_layout(dir.path(), true, std::nullopt));
    EXPECT_TRUE(testing::publish_request(dir.path(), testing::request_with("abcdef")));
    // Opened after the publication, because the generation made by create_project_layout is no
    // longer the current one and lacks the participant.
    handle = *open_project_current(dir.path());
    participants = handle.generation_dir / "participants";
  }
};

TEST(ParticipantsTest, CapabilityLookups) {
  Published p;
  EXPECT_EQ(find_capability(p.handle, "graph")->value().capability_version, 1u);
  // A well-formed name that is not enabled is a successful lookup with an empty optional; only a
  // malformed name is an error. require_capability turns the empty case into one.
  EXPECT_FALSE(find_capability(p.handle, "provenance")->has_value());
  // 64 characters is the longest name accepted here: it gets as far as being reported disabled,
  // while 65 characters below is refused as malformed.
  EXPECT_TRUE(require_capability(p.handle, std::string(64, 'a'), 1).error().is_project(
      ProjectErrorCode::kCapabilityDisabled));
  for (const std::string& bad : std::vector<std::string>{"", std::string(65, 'a'), "Graph", "a.b", "a b"}) {
    EXPECT_TRUE(testing::fails_with(find_capability(p.handle, bad), "KW_PROJECT_CORRUPT",
                                    "machine identifier is not lowercase ASCII"));
  }
  EXPECT_TRUE(testing::fails_with(require_capability(p.handle, "provenance", 1),
                                  "KW_CAPABILITY_DISABLED", "capability provenance is not enabled"));
  // The message names the version the project has, 1, and not the requested version 2.
  EXPECT_TRUE(testing::fails_with(require_capability(p.handle, "graph", 2),
                                  "KW_UNSUPPORTED_CAPABILITY_VERSION",
                                  "capability graph@1 is not supported"));
  EXPECT_TRUE(require_capability(p.handle, "graph", 1));
  EXPECT_EQ(list_capabilities(p.handle).size(), 2u);
}

// Each damage leaves the earlier properties intact so that one particular check answers. "abcdefg"
// has 7 bytes against 6 in the manifest and fails on length; "abcdeX" keeps the 6 bytes and fails
// on the digest.
TEST(ParticipantsTest, ReadsAreHeldAgainstTheManifest) {
  const fs::path file = fs::path("knowledge") / "assertions.parquet";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one byte longer", [&](const fs::path& dir) { write_file(dir / file, "abcdefg"); },
       "participant byte length does not match manifest"},
      {"one byte changed", [&](const fs::path& dir) { write_file(dir / file, "abcdeX"); },
       "participant content digest does not match manifest"},
      {"a directory",
       [&](const fs::path& dir) {
         fs::remove(dir / file);
         fs::create_directory(dir / file);
       },
       "participant is missing, linked, or unreadable"},
      {"missing directory", [&](const fs::path& dir) { fs::remove_all(dir / "knowledge"); },
       "participant path is missing"},
      {"linked directory",
       [&](const fs::path& dir) {
         // The file stays reachable through the link with its right bytes, so the linked directory
         // is the only reason to refuse it.
         fs::rename(dir / "knowledge", dir / "real");
         fs::create_directory_symlink(dir / "real", dir / "knowledge");
       },
       "participant path contains a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Published p;
    // Shows that the read works before the damage. The same handle is used again afterwards, so
    // the later read must look at the disk and not repeat this result.
    ASSERT_TRUE(find_participant(p.handle, "knowledge", "assertions"));
    // Lets the damage overwrite the file even if it was published without owner write permission;
    // the other permission bits are kept.
    fs::permissions(p.participants / file, fs::perms::owner_write, fs::perm_options::add);
    c.damage(p.participants);
    EXPECT_TRUE(testing::fails_with(find_participant(p.handle, "knowledge", "assertions"),
                                    "KW_PROJECT_CORRUPT", c.message));
    EXPECT_TRUE(testing::fails_with(list_participants(p.handle), "KW_PROJECT_CORRUPT", c.message));
  }
  Published p;
  // A name the manifest does not list is an empty result, not an error, unlike a listed
  // participant whose file is gone.
  EXPECT_FALSE(find_participant(p.handle, "knowledge", "hypotheses")->has_value());
  const auto summaries = list_participant_summaries(p.handle);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].content_sha256, sha256("abcdef"));
}

TEST(ParticipantsTest, InventoryMustMatchTheManifest) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    // Empty when the changed tree must still verify.
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, std::nullopt},
      {"extra empty directory", [](const fs::path& d) { fs::create_directory(d / "empty"); },
       std::nullopt},
      {"extra file", [](const fs::path& d) { write_file(d / "knowledge" / "stray", "x"); },
       "participant inventory does not match the committed manifest"},
      {"missing file", [](const fs::path& d) { fs::remove(d / "knowledge" / "assertions.parquet"); },
       "participant inventory does not match the committed manifest"},
      {"a link", [](const fs::path& d) { fs::create_symlink("knowledge", d / "alias"); },
       "participant inventory contains a link"},
      {"a link beside a participant file",
       [](const fs::path& d) {
         // The target is relative to the link's own directory, so the link resolves to the valid
         // participant file and is refused all the same.
         fs::create_symlink("assertions.parquet", d / "knowledge" / "alias");
       },
       "participant inventory contains a link"},
      {"a directory in a participant file's place",
       [](const fs::path& d) {
         // Gives the same message as the missing file: a directory under the right name does not
         // stand in for the participant.
         fs::remove(d / "knowledge" / "assertions.parquet");
         fs::create_directory(d / "knowledge" / "assertions.parquet");
       },
       "participant inventory does not match the committed manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Published p;
    c.change(p.participants);
    const auto verified = verify_participant_inventory(p.handle);
    if (!c.message) {
      EXPECT_TRUE(verified);
    } else {
      // A mismatch here is a failed transaction, whereas the reads above report a corrupt project.
      EXPECT_TRUE(testing::fails_with(verified, "KW_TRANSACTION_FAILED", *c.message));
    }
  }
}

}  // namespace
}  // namespace kw::storage::participants_test
