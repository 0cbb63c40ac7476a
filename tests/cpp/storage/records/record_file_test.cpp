/*
 * Checks reading a record file under a size bound and replacing one through a temporary file. The
 * reading tests expect a distinct error kind for each reason to refuse, and use a hook to change
 * the file just before it is opened. The writing test looks at the stage a failure reports and
 * counts directory entries to show that no temporary file stays behind.
 */
#include "storage/records/record_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <utility>

#include "record_test_util.h"

namespace kw::storage::record_file_test {
namespace {

// Counts hidden files and subdirectories too, but does not descend into them, so a leftover
// temporary raises the number.
size_t entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(RecordFileTest, BoundedReadRefusesWhatItMustNotRead) {
  testing::TempDir dir;
  const auto file = dir.path() / "f";
  testing::write_file(file, "abcd");
  // The bound is inclusive: four bytes pass with a limit of 4 and are too large for 3.
  EXPECT_EQ(read_record_file(file, 4).value(), "abcd");
  EXPECT_EQ(read_record_file(file, 3).error().kind, FileReadError::Kind::kTooLarge);
  EXPECT_EQ(read_record_file(dir.path() / "missing", 4).error().kind, FileReadError::Kind::kMissing);
  EXPECT_EQ(read_record_file(dir.path(), 4).error().kind, FileReadError::Kind::kNotRegular);
  ASSERT_EQ(::symlink(file.c_str(), (dir.path() / "link").c_str()), 0);
  EXPECT_EQ(read_record_file(dir.path() / "link", 4).error().kind, FileReadError::Kind::kLink);
  // The FIFO has no writer, so a plain blocking open would hang here; the read must refuse it
  // without waiting.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_record_file(dir.path() / "fifo", 4).error().kind, FileReadError::Kind::kNotRegular);
}

// What a writer does to the file between the reader's look and its open.
TEST(RecordFileTest, AWriterBetweenTheLookAndTheOpen) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> writer;
    std::optional<std::string> bytes;  // else missing
  };
  const Case cases[] = {
      {"removed", [](const auto& p) { std::filesystem::remove(p); }, std::nullopt},
      {"its directory removed",
       [](const auto& p) { std::filesystem::remove_all(p.parent_path()); }, std::nullopt},
      {"replaced by a rename",
       [](const auto& p) {
         // The new text is written beside the file and renamed over it, so the path names a whole
         // file at every moment and the reader must get "newer", not an error.
         testing::write_file(p.string() + ".next", "newer");
         std::filesystem::rename(p.string() + ".next", p);
       },
       "newer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto file = dir.path() / "version" / "manifest.json";
    testing::write_file(file, "older");
    bool once = false;
    // Declared after the locals it captures by reference, so it is destroyed before them.
    ScopedRecordOpenHook hook([&](const std::filesystem::path& path) {
      // exchange gives the old value, so the writer runs on the first open of this file and not
      // again if the reader retries. The path is compared first, so that opening another path does
      // not use up the one run.
      if (path == file && !std::exchange(once, true)) c.writer(path);
    });
    const auto read = read_record_file(file, 64);
    if (c.bytes) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, *c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, FileReadError::Kind::kMissing) << read.error().system_message;
    }
  }
}

TEST(RecordFileTest, FailedReplacementKeepsThePreviousFile) {
  testing::TempDir dir;
  const auto target = dir.path() / "record.json";
  ASSERT_TRUE(write_file_atomically(target, "old", ".record.", ".tmp", true));
  EXPECT_EQ(testing::read_file(target), "old");
  ASSERT_TRUE(write_file_atomically(target, "new", ".record.", ".tmp", false));
  EXPECT_EQ(testing::read_file(target), "new");
  // One entry after two writes: the record itself, with both temporaries gone.
  EXPECT_EQ(entries(dir.path()), 1u);

  // A directory in the target's place makes the rename fail; no temporary file stays behind.
  const auto blocked = dir.path() / "blocked";
  // A file cannot be renamed over a directory, so the write gets as far as its last step and fails
  // there.
  std::filesystem::create_directories(blocked / "inner");
  auto r = write_file_atomically(blocked, "x", ".record.", ".tmp", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, AtomicWriteError::Stage::kRename);
  // The two entries are record.json and `blocked`.
  EXPECT_EQ(entries(dir.path()), 2u);

  // The parent directory does not exist, so the failure comes already when the temporary file is
  // created.
  auto missing = write_file_atomically(dir.path() / "no" / "such", "x", ".t.", "", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, AtomicWriteError::Stage::kCreateTemp);

  // Here the caller chooses the temporary path. It must be gone afterwards, because the file has
  // been moved onto the target.
  const auto fixed_temp = dir.path() / ".fixed.next";
  ASSERT_TRUE(replace_file_via(target, "fixed", fixed_temp, true));
  EXPECT_EQ(testing::read_file(target), "fixed");
  EXPECT_FALSE(std::filesystem::exists(fixed_temp));
}

}  // namespace
}  // namespace kw::storage::record_file_test
