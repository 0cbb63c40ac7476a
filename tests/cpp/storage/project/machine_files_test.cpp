#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "storage/project/machine_files.h"
#include "storage/project/project_test_util.h"
#include "storage/project/reclaim_removal.h"

namespace kw::storage::machine_files_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(MachineFilesTest, EnsureMachineDirectory) {
  TempDir dir;
  const fs::path base = dir.path();
  EXPECT_EQ(*ensure_machine_directory(base, ""), base);
  EXPECT_TRUE(ensure_machine_directory(base, "locks/transactions"));
  EXPECT_TRUE(fs::is_directory(base / "locks" / "transactions"));
  EXPECT_TRUE(ensure_machine_directory(base, "locks/transactions"));  // existing is fine

  EXPECT_TRUE(testing::fails_with(ensure_machine_directory(base, "/abs"), "KW_PROJECT_CORRUPT",
                                  "machine directory path is not normalized"));
  EXPECT_TRUE(testing::fails_with(ensure_machine_directory(base, "made/../x"), "KW_PROJECT_CORRUPT",
                                  "machine directory path is not normalized"));
  EXPECT_TRUE(fs::is_directory(base / "made"));  // created before the walk reached ".."

  fs::create_directory(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", base / "transactions");
  write_file(base / "attempts", "a file");
  for (const char* name : {"transactions", "attempts"}) {
    EXPECT_TRUE(testing::fails_with(ensure_machine_directory(base, name), "KW_PROJECT_CORRUPT",
                                    "machine directory is linked or not a directory"));
  }
}

// Below a base the caller has just made, the directories are created without a look first; what
// another process put there since is still refused, and a real directory is still accepted.
TEST(MachineFilesTest, EnsureBelowJustMadeDirectory) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& base)> placed;  // what appeared in the base meanwhile
    const char* message;                               // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, nullptr},
      {"a real directory", [](const fs::path& base) { fs::create_directory(base / "graph"); },
       nullptr},
      {"a link to a directory",
       [](const fs::path& base) {
         fs::create_directory(base.parent_path() / "elsewhere");
         fs::create_directory_symlink(base.parent_path() / "elsewhere", base / "graph");
       },
       "concurrently created machine path is linked or not a directory"},
      {"a dangling link",
       [](const fs::path& base) { fs::create_symlink(base / "nowhere", base / "graph"); },
       "concurrently created machine path is linked or not a directory"},
      {"a file", [](const fs::path& base) { write_file(base / "graph", "x"); },
       "concurrently created machine path is linked or not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path base = dir.path() / "participants";
    fs::create_directory(base);
    c.placed(base);
    const auto made = ensure_machine_directory(base, "graph/inner", EntryFlush::kDeferred,
                                               MachineBase::kJustMade);
    if (c.message == nullptr) {
      ASSERT_TRUE(made);
      EXPECT_EQ(*made, base / "graph" / "inner");
      EXPECT_TRUE(fs::is_directory(base / "graph" / "inner"));
      EXPECT_FALSE(fs::is_symlink(base / "graph"));
    } else {
      EXPECT_TRUE(testing::fails_with(made, "KW_PROJECT_CORRUPT", c.message));
      EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "inner"));
    }
  }
}

// The open itself judges the file: every kind of entry but a regular file is refused the same
// way, never followed and never waited on, and a regular file comes back blocking, with its
// metadata.
TEST(MachineFilesTest, OpenRegularFileRefusesEverythingElse) {
  TempDir dir;
  const fs::path base = dir.path();
  write_file(base / "plain", "abc");
  fs::create_symlink(base / "plain", base / "link");
  fs::create_symlink(base / "nowhere", base / "dangling");
  fs::create_directory(base / "dir");
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    int code;  // 0: refused as not a regular non-link file
  };
  const std::vector<Case> refused = {
      {"link", 0}, {"dangling", 0}, {"dir", 0}, {"fifo", 0}, {"missing", ENOENT}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto opened = open_regular_file(base / c.name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(opened.error().text, "not a regular non-link file");
    }
  }
  struct stat st{};
  const auto opened = open_regular_file(base / "plain", &st);
  ASSERT_TRUE(opened);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(read_up_to(opened->get(), 10).value_or(""), "abc");
}

// Scratch names drawn in a forked child are not the ones its parent draws next.
TEST(MachineFilesTest, ScratchNamesDifferAcrossFork) {
  (void)random_alphanumerics(6);  // the pool is filled before the fork
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string names;
    for (int i = 0; i < 8; ++i) names += random_alphanumerics(6);
    (void)!::write(pipe_fds[1], names.data(), names.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string from_child(48, '\0');
  size_t got = 0;
  while (got < from_child.size()) {
    const ssize_t n = ::read(pipe_fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, from_child.size());
  std::string from_parent;
  for (int i = 0; i < 8; ++i) from_parent += random_alphanumerics(6);
  EXPECT_NE(from_child, from_parent);
  // And one process never hands out the same name twice in a row of many.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(random_alphanumerics(12));
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(MachineFilesTest, ReplaceFileAtomicallyLeavesNoScratch) {
  TempDir dir;
  const fs::path target = dir.path() / "CURRENT";
  ASSERT_TRUE(replace_file_atomically(target, "old"));
  ASSERT_TRUE(replace_file_atomically(target, "new bytes"));
  EXPECT_EQ(read_file(target), "new bytes");
  EXPECT_EQ(testing::tree(dir.path()), std::vector<std::string>{"CURRENT"});
}

// A replaced or removed record's file is freed by the removal helper once the call returns: the
// name changes at once, another name of the old file keeps its bytes until then and after, and
// nothing is left beside the record once the helper is done. Only a regular file is replaced so.
TEST(MachineFilesTest, RecordsFreedLater) {
  enum class InPlace : uint8_t { kNothing, kFile, kDirectory };
  struct Case {
    const char* name;
    InPlace in_place;
    bool remove;  // the record removed rather than replaced
  };
  const Case cases[] = {
      {"replaced", InPlace::kFile, false},
      {"created", InPlace::kNothing, false},
      {"removed", InPlace::kFile, true},
      {"a directory in place", InPlace::kDirectory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "CURRENT";
    const fs::path other_name = dir.path() / "kept";
    if (c.in_place == InPlace::kFile) {
      write_file(target, "old");
      fs::create_hard_link(target, other_name);
    }
    if (c.in_place == InPlace::kDirectory) fs::create_directory(target);
    {
      RetiredFiles retired;
      if (c.remove) {
        ASSERT_TRUE(remove_file_freeing_later(target, retired));
        EXPECT_FALSE(fs::exists(target));
      } else {
        auto prepared = PreparedReplacement::write(target, "new bytes");
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_TRUE(prepared->flush());
        const auto committed = prepared->commit_freeing_later(retired);
        if (c.in_place == InPlace::kDirectory) {
          EXPECT_FALSE(committed);
          EXPECT_TRUE(fs::is_directory(target));
        } else {
          ASSERT_TRUE(committed) << committed.error();
          EXPECT_EQ(read_file(target), "new bytes");
        }
      }
      if (c.in_place == InPlace::kFile) {
        EXPECT_EQ(read_file(other_name), "old");
      }
    }
    wait_for_reclaim_removals();
    std::vector<std::string> left;
    if (c.in_place == InPlace::kDirectory) left.push_back("CURRENT/");
    if (c.in_place != InPlace::kDirectory && !c.remove) left.push_back("CURRENT");
    if (c.in_place == InPlace::kFile) left.push_back("kept");
    EXPECT_EQ(testing::tree(dir.path()), left);
    if (c.in_place == InPlace::kFile) {
      EXPECT_EQ(read_file(other_name), "old");
    }
  }
}

// The helper removes a retired name only while it still names the file retired: a file made
// under that name since is someone else's.
TEST(MachineFilesTest, RetiredNameTakenByAnotherFileStays) {
  TempDir dir;
  // The retired file lives on under another name (as one removed by a settle meanwhile might
  // have been reused), so its inode cannot be given to the new file.
  const fs::path elsewhere = dir.path() / "retired";
  write_file(elsewhere, "retired");
  struct stat retired {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &retired), 0);
  const fs::path name = dir.path() / ".atomicwriteAbCdEf";
  write_file(name, "someone else's scratch");
  remove_retired_later({RetiredFile{name, retired.st_dev, retired.st_ino}});
  wait_for_reclaim_removals();
  EXPECT_EQ(read_file(name), "someone else's scratch");
}

TEST(MachineFilesTest, StaleAtomicWriteDirectories) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // a trailing "/" makes a directory
    bool removed;
    bool scratch_file = false;  // the scratch itself, a file, instead of a directory
  };
  const std::vector<Case> cases = {
      {".atomicwriteAb3xY9", {}, true, true},
      {".atomicwriteAb3xY", {}, false, true},
      {"CURRENT", {}, false, true},
      {".atomicwriteAb3xY9", {"tmpfile.tmp"}, true},
      {".atomicwriteAb3xY9", {}, true},
      {".atomicwriteAb3xY9", {"tmpfile.tmp", "other"}, false},
      {".atomicwriteAb3xY9", {"tmpfile.tmp/"}, false},
      {".atomicwriteAb3xY9", {"other"}, false},
      {".atomicwriteAb3xY", {"tmpfile.tmp"}, false},
      {".atomicwriteAb3_Y9", {"tmpfile.tmp"}, false},
      {"generations", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / c.name;
    if (c.scratch_file) {
      write_file(path, "half a record");
    } else {
      fs::create_directory(path);
    }
    for (const auto& f : c.files) {
      if (f.ends_with("/")) {
        fs::create_directory(path / f.substr(0, f.size() - 1));
      } else {
        write_file(path / f, "x");
      }
    }
    auto removed = remove_stale_atomic_write_dir(path);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(fs::exists(path), !c.removed);
  }
}

TEST(MachineFilesTest, StagedParticipantChecks) {
  TempDir dir;
  ParticipantDescriptor d;
  d.capability_id = "knowledge";
  d.record_family_id = "assertions";
  d.relative_path = "knowledge/assertions.parquet";
  d.byte_length = 6;
  d.content_sha256 = sha256_hex(sha256("abcdef"));
  const std::vector<ParticipantSource> sources = {{"knowledge", "assertions", "abcdef"}};
  ASSERT_TRUE(write_staged_participants(sources, {d}, dir.path()));
  const fs::path staged = dir.path() / "participants" / d.relative_path;
  EXPECT_TRUE(verify_staged_participant(staged, d));
  // Created new: a second staging of the same file fails.
  auto again = write_staged_participants(sources, {d}, dir.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "KW_IO");

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"same length, other bytes", [&] { write_file(staged, "abcdeX"); },
       "staged participant digest changed"},
      {"longer", [&] { write_file(staged, "abcdefg"); }, "staged participant byte length changed"},
      {"a directory",
       [&] {
         fs::remove(staged);
         fs::create_directory(staged);
       },
       "staged participant is not a regular non-link file"},
      {"a link to a file of the right bytes",
       [&] {
         write_file(dir.path() / "elsewhere", "abcdef");
         fs::remove(staged);
         fs::create_symlink(dir.path() / "elsewhere", staged);
       },
       "staged participant is not a regular non-link file"},
      {"a fifo",
       [&] {
         fs::remove(staged);
         ASSERT_EQ(::mkfifo(staged.c_str(), 0644), 0);
       },
       "staged participant is not a regular non-link file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staged);
    write_file(staged, "abcdef");
    c.change();
    EXPECT_TRUE(testing::fails_with(verify_staged_participant(staged, d), "KW_PUBLICATION_FAILED",
                                    c.message));
  }
  ParticipantDescriptor upper = d;
  for (char& ch : upper.content_sha256) ch = static_cast<char>(std::toupper(ch));
  fs::remove_all(staged);
  write_file(staged, "abcdef");
  EXPECT_FALSE(verify_staged_participant(staged, upper));
}

TEST(MachineFilesTest, LockFilesAndAbortedAttempts) {
  TempDir dir;
  fs::create_directory(dir.path() / "dir.lock");
  write_file(dir.path() / "target", "");
  fs::create_symlink(dir.path() / "target", dir.path() / "link.lock");
  fs::create_symlink(dir.path() / "absent", dir.path() / "dangling.lock");
  for (const char* name : {"dir.lock", "link.lock", "dangling.lock"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(testing::fails_with(open_writer_lock_file(dir.path() / name), "KW_PROJECT_CORRUPT",
                                    "writer lock is linked or not a regular file"));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));  // nothing created behind the link
  EXPECT_TRUE(open_writer_lock_file(dir.path() / "writer.lock"));
  const Uuid transaction = Uuid::new_v7();
  EXPECT_TRUE(open_transaction_lock_file(dir.path(), transaction));
  EXPECT_TRUE(fs::exists(dir.path() / "locks" / "transactions" / (transaction.to_string() + ".lock")));

  EXPECT_TRUE(remove_aborted_attempt(dir.path(), transaction));  // nothing there
  write_file(dir.path() / "attempts" / transaction.to_string() / "abc" / "participants" / "x", "x");
  EXPECT_TRUE(remove_aborted_attempt(dir.path(), transaction));
  EXPECT_FALSE(fs::exists(dir.path() / "attempts" / transaction.to_string()));
}

}  // namespace
}  // namespace kw::storage::machine_files_test
