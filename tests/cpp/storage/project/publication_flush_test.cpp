// The order of a publication's disk steps: whatever the commit batches, every file and every
// new directory entry is flushed before the record that makes it reachable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "storage/project/journal.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication_test_util.h"
#include "storage/records/canonical_json.h"

namespace kw::storage::publication_flush_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Step {
  std::string kind;
  fs::path path;
};

bool within(const fs::path& path, const fs::path& root) {
  const std::string p = path.lexically_normal().string();
  const std::string r = root.lexically_normal().string();
  return p.starts_with(r);
}

TEST(PublicationFlushTest, EverythingIsFlushedBeforeTheRecordThatMakesItReachable) {
  for (const bool optimistic : {false, true}) {
    SCOPED_TRACE(optimistic ? "optimistic" : "direct");
    TempDir dir;
    auto created = create_project_layout(dir.path(), true, std::nullopt);
    ASSERT_TRUE(created);
    const fs::path root = created->root;
    const PublicationRequest request = testing::carried_plus_knowledge_request(root);
    std::vector<Step> steps;
    {
      const ScopedIoFaultHook hook(
          [&](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
            steps.push_back({std::string(kind), path});
            return std::nullopt;
          });
      auto published = optimistic ? testing::publish_optimistic(root, request)
                                  : testing::publish_request(root, request);
      ASSERT_TRUE(published) << published.error();
    }
    const fs::path journal = journal_path(root, request.transaction_uuid);
    const auto index_of = [&](const std::function<bool(const Step&)>& match, size_t from,
                              size_t to) -> std::optional<size_t> {
      for (size_t i = from; i < to && i < steps.size(); ++i) {
        if (match(steps[i])) return i;
      }
      return std::nullopt;
    };
    const auto current_renamed = index_of(
        [&](const Step& s) { return s.kind == "rename" && s.path == root / "CURRENT"; }, 0,
        steps.size());
    ASSERT_TRUE(current_renamed);
    std::optional<size_t> durable;
    for (size_t i = 0; i < *current_renamed; ++i) {
      if (steps[i].kind == "rename" && steps[i].path == journal) durable = i;
    }
    ASSERT_TRUE(durable);
    const auto published_renamed = index_of(
        [&](const Step& s) { return s.kind == "rename" && s.path == journal; },
        *current_renamed + 1, steps.size());
    ASSERT_TRUE(published_renamed);

    size_t created_files = 0;
    size_t linked_files = 0;
    for (size_t i = 0; i < *durable; ++i) {
      const Step& s = steps[i];
      if (!within(s.path, root)) continue;
      if (s.kind == "create") {
        ++created_files;
        EXPECT_TRUE(index_of([&](const Step& t) { return t.kind == "fsync" && t.path == s.path; },
                             i + 1, *durable))
            << "not flushed before DURABLE: " << s.path;
      }
      if (s.kind == "create" || s.kind == "link" || s.kind == "mkdir") {
        if (s.kind == "link") ++linked_files;
        // Scratch names and an optimistic attempt's directories are renamed away; the entries
        // that stay need their directory flushed.
        if (s.path.filename() == "tmpfile.tmp" ||
            s.path.filename().string().starts_with(".atomicwrite") ||
            s.path == root / "attempts" || s.path.parent_path() == root / "attempts") {
          continue;
        }
        EXPECT_TRUE(index_of(
            [&](const Step& t) { return t.kind == "sync_dir" && t.path == s.path.parent_path(); },
            i + 1, *durable))
            << "entry not flushed before DURABLE: " << s.path;
      }
    }
    EXPECT_GT(created_files, 0u);
    EXPECT_GT(linked_files, 0u);
    EXPECT_TRUE(index_of(
        [&](const Step& t) { return t.kind == "sync_dir" && t.path == journal.parent_path(); },
        *durable + 1, *current_renamed))
        << "DURABLE record not flushed before CURRENT";
    EXPECT_TRUE(index_of([&](const Step& t) { return t.kind == "sync_dir" && t.path == root; },
                         *current_renamed + 1, *published_renamed))
        << "CURRENT not flushed before PUBLISHED";
  }
}

// A carried participant staged as a second name of its committed file needs only its new
// entry flushed; one the file system would not link is a new copy, and its bytes are flushed.
TEST(PublicationFlushTest, ACarriedFileCopiedInsteadOfLinkedIsFlushed) {
  struct Case {
    const char* name;
    bool refuse_links;
  };
  const Case cases[] = {{"linked", false}, {"links refused, copied", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto created = create_project_layout(dir.path(), true, std::nullopt);
    ASSERT_TRUE(created);
    const fs::path root = created->root;
    const PublicationRequest request = testing::carried_plus_knowledge_request(root);
    std::vector<Step> steps;
    {
      const ScopedIoFaultHook hook(
          [&](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
            steps.push_back({std::string(kind), path});
            if (c.refuse_links && kind == "link") return IoError::from_errno(EXDEV);
            return std::nullopt;
          });
      auto published = testing::publish_request(root, request);
      ASSERT_TRUE(published) << published.error();
    }
    const fs::path journal = journal_path(root, request.transaction_uuid);
    const fs::path current = root / "CURRENT";
    const auto current_renamed = std::find_if(steps.begin(), steps.end(), [&](const Step& s) {
      return s.kind == "rename" && s.path == current;
    });
    ASSERT_NE(current_renamed, steps.end());
    // The last rename of the journal before CURRENT is the DURABLE record.
    auto durable = steps.end();
    for (auto it = steps.begin(); it != current_renamed; ++it) {
      if (it->kind == "rename" && it->path == journal) durable = it;
    }
    ASSERT_NE(durable, steps.end());
    size_t carried = 0;
    for (auto it = steps.begin(); it != durable; ++it) {
      if (it->kind != "link") continue;
      // A replaced record's former name, kept until the removal helper frees it.
      if (it->path.filename().string().starts_with(".atomicwrite")) continue;
      ++carried;
      const fs::path staged = it->path;
      const auto later = [&](std::string_view kind, const fs::path& path) {
        return std::any_of(it + 1, durable, [&](const Step& s) {
          return s.kind == kind && s.path == path;
        });
      };
      EXPECT_EQ(later("create", staged), c.refuse_links) << staged;
      if (c.refuse_links) {
        EXPECT_TRUE(later("fsync", staged)) << "copy not flushed: " << staged;
      }
      EXPECT_TRUE(later("sync_dir", staged.parent_path())) << "entry not flushed: " << staged;
    }
    EXPECT_GT(carried, 0u);
    auto reopened = open_project_current(root);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_TRUE(verify_participant_inventory(*reopened));
  }
}

// The durable step's flushes run as a group: each passes its fault step when it is added, in
// order; a flush that fails is reported (the first in that order), never taken for done; and a
// path in a volatile tree passes its step without a flush. A pipe cannot be flushed (fsync
// fails with EINVAL), which tells a flush that was made from one that was skipped.
TEST(PublicationFlushTest, AFlushGroupPassesEachStepInOrderAndReportsAFailedFlush) {
  TempDir dir;
  testing::write_file(dir.path() / "a", "a");
  const int file = ::open((dir.path() / "a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const FileDescriptor held(file);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const FileDescriptor pipe_in(pipe_ends[0]);
  const FileDescriptor pipe_out(pipe_ends[1]);

  struct Case {
    const char* name;
    bool with_pipe;
    bool volatile_tree;
    int expected_error;  // 0: the run succeeds
  };
  const Case cases[] = {
      {"files and a directory", false, false, 0},
      {"a flush that fails", true, false, EINVAL},
      {"in a volatile tree", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VolatileTree> tree;
    if (c.volatile_tree) tree.emplace(dir.path());
    std::vector<Step> steps;
    const ScopedIoFaultHook hook(
        [&](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
          steps.push_back({std::string(kind), path});
          return std::nullopt;
        });
    FlushGroup group;
    ASSERT_TRUE(group.add_file(held.get(), dir.path() / "a"));
    if (c.with_pipe) {
      ASSERT_TRUE(group.add_file(pipe_in.get(), dir.path() / "pipe"));
    }
    ASSERT_TRUE(group.add_directory(dir.path()));
    ASSERT_TRUE(group.add_file(FileDescriptor(::dup(held.get())), dir.path() / "a"));
    std::vector<std::string> seen;
    for (const Step& s : steps) seen.push_back(s.kind + " " + s.path.filename().string());
    std::vector<std::string> expected = {"fsync a"};
    if (c.with_pipe) expected.push_back("fsync pipe");
    expected.push_back("sync_dir " + dir.path().filename().string());
    expected.push_back("fsync a");
    EXPECT_EQ(seen, expected);
    const auto ran = group.run();
    if (c.expected_error == 0) {
      EXPECT_TRUE(ran) << ran.error().text;
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().code, c.expected_error);
    }
  }

  // A step refused by the seam is that step's error, and nothing of it is flushed later.
  const ScopedIoFaultHook refuse(
      [](std::string_view kind, const fs::path&) -> std::optional<IoError> {
        if (kind == "fsync") return IoError::from_errno(EIO);
        return std::nullopt;
      });
  FlushGroup group;
  const auto refused = group.add_file(pipe_in.get(), dir.path() / "pipe");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EIO);
  EXPECT_TRUE(group.run());
}

}  // namespace
}  // namespace kw::storage::publication_flush_test
