// Participants a new generation takes over unchanged from the current one: staged as links to the
// committed files (copies where no link can be made), never read into memory, and still checked
// against the manifest's digest before anything is published.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "storage/project/publication/participants.h"
#include "storage/project/publication_test_util.h"
#include "storage/records/canonical_json.h"

namespace kw::storage::carried_participants_test {
namespace {

namespace fs = std::filesystem;
using testing::carried_from;
using testing::publish_request;
using testing::NewProject;
using testing::read_file;
using testing::request_with;
using testing::write_file;

// Builds a request that brings no content of its own: participants and capabilities come from the
// generation current at the time of the call, under fresh UUIDs. The check is EXPECT because
// ASSERT cannot be used in a function that returns a value.
PublicationRequest carrying_request(const fs::path& root) {
  auto current = open_project_current(root);
  EXPECT_TRUE(current) << current.error();
  PublicationRequest request;
  request.transaction_uuid = Uuid::new_v7();
  request.generation_uuid = Uuid::new_v7();
  request.capabilities = current->manifest->capabilities;
  request.participants = carried_from(*current);
  return request;
}

// lstat reads the entry itself and follows no symbolic link, so equal numbers mean hard links to
// one file on the same file system.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

fs::path knowledge_file(const fs::path& root, const Uuid& generation) {
  return root / "generations" / uuid_text(generation) / "participants" / "knowledge" /
         "assertions.parquet";
}

TEST(CarriedParticipantTest, StagedByLinkOrCopyWithTheSameDescriptor) {
  struct Case {
    const char* name;
    int link_errno;  // 0: the link is made
    // Whether the files of both generations are one file on disk: true for a hard link, false for
    // a copy.
    bool same_inode;
  };
  // The three errors mean that a link cannot be made here, not that staging is broken, so each has
  // to fall back to a copy.
  const Case cases[] = {
      {"linked", 0, true},
      {"other file system", EXDEV, false},
      {"too many links", EMLINK, false},
      {"links not permitted", EPERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    const PublicationRequest a = request_with("rows of generation a");
    auto first = publish_request(f.root, a, f.first);
    ASSERT_TRUE(first) << first.error();
    const PublicationRequest b = carrying_request(f.root);
    {
      // Alive only while b is published, so a's own publication and the checks below run without
      // faults.
      const ScopedIoFaultHook hook(
          [&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
            if (kind == "link" && c.link_errno != 0) return IoError::from_errno(c.link_errno);
            return std::nullopt;
          });
      auto published = publish_request(f.root, b, a.generation_uuid);
      ASSERT_TRUE(published) << published.error();
    }
    auto current = open_project_current(f.root);
    ASSERT_TRUE(current);
    ASSERT_EQ(current->generation_uuid, b.generation_uuid);
    ASSERT_TRUE(verify_participant_inventory(*current));
    // The older generation is opened by UUID and manifest digest, since the current one is now b.
    auto previous = open_project_generation(f.root, a.generation_uuid, first->manifest_sha256);
    ASSERT_TRUE(previous) << previous.error();
    // Descriptors must be equal whether the bytes were linked or copied; the route shows only in
    // the inode.
    EXPECT_EQ(current->manifest->participants, previous->manifest->participants);
    auto loaded = list_participants(*current);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(read_file(knowledge_file(f.root, b.generation_uuid)), "rows of generation a");
    EXPECT_EQ(inode_of(knowledge_file(f.root, b.generation_uuid)) ==
                  inode_of(knowledge_file(f.root, a.generation_uuid)),
              c.same_inode);
  }
}

// The manifest's digest is only trusted as far as the file still matches it: a committed file
// changed in place (same length, so nothing but its bytes tells) is refused by either route.
TEST(CarriedParticipantTest, ACommittedFileChangedInPlaceIsNeverPublished) {
  struct Case {
    const char* name;
    int link_errno;
    bool new_inode;  // replaced by a rename instead of rewritten in place
    std::string code;
    std::string message_part;
  };
  // A linked file is refused because its staged digest changed, a copied one because its content
  // does not match the manifest, hence two codes. How the file was altered makes no difference.
  const Case cases[] = {
      {"in place, linked", 0, false, "KW_PUBLICATION_FAILED", "staged participant digest changed"},
      {"in place, copied", EXDEV, false, "KW_PROJECT_CORRUPT",
       "participant content digest does not match manifest"},
      {"renamed over, linked", 0, true, "KW_PUBLICATION_FAILED",
       "staged participant digest changed"},
      {"renamed over, copied", EXDEV, true, "KW_PROJECT_CORRUPT",
       "participant content digest does not match manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    const PublicationRequest a = request_with("rows of generation a");
    ASSERT_TRUE(publish_request(f.root, a, f.first));
    // Made before the file is changed, so it carries the descriptor of the original bytes.
    const PublicationRequest b = carrying_request(f.root);
    const fs::path committed = knowledge_file(f.root, a.generation_uuid);
    if (c.new_inode) {
      // Both texts are 20 bytes long, so the size still matches the manifest and only the digest
      // can differ. The rename gives the path a new inode, while the other branch rewrites the
      // existing one.
      write_file(committed.string() + ".other", "ROWS OF GENERATION A");
      fs::rename(committed.string() + ".other", committed);
    } else {
      write_file(committed, "ROWS OF GENERATION A");
    }
    // Compared again after the refusal to show that the project still points at generation a.
    const std::string current_before = read_file(f.root / "CURRENT");
    const ScopedIoFaultHook hook(
        [&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
          if (kind == "link" && c.link_errno != 0) return IoError::from_errno(c.link_errno);
          return std::nullopt;
        });
    auto published = publish_request(f.root, b, a.generation_uuid);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().code(), c.code);
    EXPECT_NE(published.error().message().find(c.message_part), std::string::npos)
        << published.error();
    EXPECT_EQ(read_file(f.root / "CURRENT"), current_before);
  }
}

TEST(CarriedParticipantTest, ALinkFailureOtherThanUnsupportedFailsTheStaging) {
  NewProject f;
  const PublicationRequest a = request_with("rows of generation a");
  ASSERT_TRUE(publish_request(f.root, a, f.first));
  const PublicationRequest b = carrying_request(f.root);
  const std::string current_before = read_file(f.root / "CURRENT");
  {
    const ScopedIoFaultHook hook(
        [&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
          // EACCES is not one of the errors that lead to a copy, so it has to surface instead of
          // being worked around.
          if (kind == "link") return IoError::from_errno(EACCES);
          return std::nullopt;
        });
    EXPECT_FALSE(publish_request(f.root, b, a.generation_uuid));
  }
  EXPECT_EQ(read_file(f.root / "CURRENT"), current_before);
  // The failed attempt is settled by the next writer, which publishes normally.
  const PublicationRequest c = carrying_request(f.root);
  auto published = publish_request(f.root, c, a.generation_uuid);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(read_file(knowledge_file(f.root, c.generation_uuid)), "rows of generation a");
}

}  // namespace
}  // namespace kw::storage::carried_participants_test
