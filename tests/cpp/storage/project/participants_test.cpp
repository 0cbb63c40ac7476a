/*
 * Publishes one six-byte participant into a scratch project, then disturbs the files on disk and
 * checks what the lookups, reads and inventory check report. Published builds that state afresh
 * for each case, so one case's damage cannot reach the next. Expectations are held against the
 * manifest carried by the open handle, which stays as it was while the files below it change.
 * Reads report KW_PROJECT_CORRUPT, whereas the inventory check reports KW_TRANSACTION_FAILED.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/project/participants.h"
#include "storage/project/publication_test_util.h"

namespace kw::storage::participants_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A project with one published request, opened at its current generation. dir is declared first
// and so destroyed last: the handle is gone before the directory object is.
struct Published {
  TempDir dir;
  GenerationHandle handle;
  fs::path participants;

  // The order matters: the layout must exist before a request can be published, and the handle is
  // opened last so that it sees the published generation rather than the first one. The checks are
  // EXPECT because ASSERT returns from the function, which a constructor does not allow.
  Published() {
    EXPECT_TRUE(create_project_layout(dir.path(), true, std::nullopt));
    EXPECT_TRUE(testing::publish_request(dir.path(), testing::request_with("abcdef")));
    handle = *open_project_current(dir.path());
    participants = handle.generation_dir / "participants";
  }
};

TEST(ParticipantsTest, CapabilityLookups) {
  Published p;
  EXPECT_EQ(find_capability(p.handle, "graph")->value().capability_version, 1u);
  EXPECT_FALSE(find_capability(p.handle, "provenance")->has_value());
  // Sixty-four characters is still a well-formed identifier, so the answer is that the capability
  // is disabled; the sixty-five in the list below are refused as malformed.
  EXPECT_TRUE(require_capability(p.handle, std::string(64, 'a'), 1).error().is_project(
      ProjectErrorCode::kCapabilityDisabled));
  for (const std::string& bad : std::vector<std::string>{"", std::string(65, 'a'), "Graph", "a.b", "a b"}) {
    EXPECT_TRUE(testing::fails_with(find_capability(p.handle, bad), "KW_PROJECT_CORRUPT",
                                    "machine identifier is not lowercase ASCII"));
  }
  EXPECT_TRUE(testing::fails_with(require_capability(p.handle, "provenance", 1),
                                  "KW_CAPABILITY_DISABLED", "capability provenance is not enabled"));
  // The message names the version the project has, 1, and not the 2 that was asked for.
  EXPECT_TRUE(testing::fails_with(require_capability(p.handle, "graph", 2),
                                  "KW_UNSUPPORTED_CAPABILITY_VERSION",
                                  "capability graph@1 is not supported"));
  EXPECT_TRUE(require_capability(p.handle, "graph", 1));
  EXPECT_EQ(list_capabilities(p.handle).size(), 2u);
}

TEST(ParticipantsTest, ReadsAreHeldAgainstTheManifest) {
  const fs::path file = fs::path("knowledge") / "assertions.parquet";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string message;
  };
  // The first two cases separate the two checks: "abcdefg" has 7 bytes where the manifest says 6,
  // while "abcdeX" keeps the 6 and can be told apart only by its digest.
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
         // The link leads to the very same intact bytes, so the refusal comes from the link and
         // not from the content.
         fs::rename(dir / "knowledge", dir / "real");
         fs::create_directory_symlink(dir / "real", dir / "knowledge");
       },
       "participant path contains a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Published p;
    // Read once while intact, so that the failures below are due to the damage and not to the
    // setup.
    ASSERT_TRUE(find_participant(p.handle, "knowledge", "assertions"));
    // Rewriting the file in place needs owner write permission, whatever mode publication left it
    // with.
    fs::permissions(p.participants / file, fs::perms::owner_write, fs::perm_options::add);
    c.damage(p.participants);
    EXPECT_TRUE(testing::fails_with(find_participant(p.handle, "knowledge", "assertions"),
                                    "KW_PROJECT_CORRUPT", c.message));
    EXPECT_TRUE(testing::fails_with(list_participants(p.handle), "KW_PROJECT_CORRUPT", c.message));
    // The checked open of a participant too large to hold says the same.
    EXPECT_TRUE(testing::fails_with(
        open_checked_participant(p.handle, *find_participant_descriptor(p.handle, "knowledge",
                                                                        "assertions")),
        "KW_PROJECT_CORRUPT", c.message));
  }
  Published p;
  // A family that was never published is a successful lookup with an empty result, not an error.
  EXPECT_FALSE(find_participant(p.handle, "knowledge", "hypotheses")->has_value());
  const auto summaries = list_participant_summaries(p.handle);
  ASSERT_EQ(summaries.size(), 1u);
  // The summary carries the digest as raw bytes, so it is compared with sha256 directly and not
  // with its hex text.
  EXPECT_EQ(summaries[0].content_sha256, sha256("abcdef"));
}

// Bytes read from a checked file after its check are the checked bytes, or the read fails.
TEST(ParticipantsTest, ACheckedFileMustStayUnchanged) {
  const fs::path file = fs::path("knowledge") / "assertions.parquet";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, true},
      // The open descriptor still reads the checked file.
      {"replaced by a rename",
       [&](const fs::path& dir) {
         write_file(dir / "other", "abcdeX");
         fs::rename(dir / "other", dir / file);
       },
       true},
      {"rewritten in place",
       [&](const fs::path& dir) {
         write_file(dir / file, "abcdeX");
         // Another modification time, as any later write has.
         const struct timespec times[2] = {{1, 0}, {1, 0}};
         // ASSERT inside a lambda returns from the lambda only; the case would carry on after a
         // failure here.
         ASSERT_EQ(::utimensat(AT_FDCWD, (dir / file).c_str(), times, 0), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Published p;
    const auto* descriptor = find_participant_descriptor(p.handle, "knowledge", "assertions");
    ASSERT_NE(descriptor, nullptr);
    // Opened and checked before the change is made, so what follows tests the descriptor already
    // held and not a new open by name.
    auto checked = open_checked_participant(p.handle, *descriptor);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->byte_length, 6u);
    fs::permissions(p.participants / file, fs::perms::owner_write, fs::perm_options::add);
    c.change(p.participants);
    const auto still = require_participant_unchanged(*checked);
    if (c.unchanged) {
      EXPECT_TRUE(still) << still.error();
    } else {
      EXPECT_TRUE(testing::fails_with(still, "KW_PROJECT_CORRUPT",
                                      "participant content digest does not match manifest"));
    }
  }
  Published p;
  // The descriptor lookup answers an unknown family with a null pointer, which callers must test
  // before dereferencing.
  EXPECT_EQ(find_participant_descriptor(p.handle, "knowledge", "hypotheses"), nullptr);
}

TEST(ParticipantsTest, InventoryMustMatchTheManifest) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    // No message means that the inventory is accepted.
    std::optional<std::string> message;
  };
  // Files are what is counted: a stray or missing one is a mismatch, but an additional empty
  // directory is not. A link is refused by itself, even though this one points to a directory
  // inside the inventory.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Published p;
    // No permissions are changed first, since these cases only add or remove names, which depends
    // on the directory's mode and not on the file's.
    c.change(p.participants);
    const auto verified = verify_participant_inventory(p.handle);
    if (!c.message) {
      EXPECT_TRUE(verified);
    } else {
      EXPECT_TRUE(testing::fails_with(verified, "KW_TRANSACTION_FAILED", *c.message));
    }
  }
}

}  // namespace
}  // namespace kw::storage::participants_test
