/*
 * Writes journal records into a scratch project and reads them back, both undisturbed and with the
 * file changed during the read. The path comes from journal_path and the record from
 * begin_journal_record. write_transaction_journal puts it on disk, and the test makes the parent
 * directory beforehand. The second test uses an open hook to step in at a fixed point of the read,
 * so the race is played out in one thread.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "storage/project/journal.h"
#include "storage/project/project_test_util.h"
#include "storage/project/reclaim_removal.h"
#include "storage/records/journal_record.h"
#include "storage/records/record_file.h"

namespace kw::storage::journal_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(JournalTest, WrittenThroughAScratchDirectoryAndReadBack) {
  TempDir dir;
  const Uuid transaction = Uuid::new_v7();
  const fs::path path = journal_path(dir.path(), transaction);
  fs::create_directories(path.parent_path());
  ParticipantDescriptor d;
  d.relative_path = "knowledge/assertions.parquet";
  JournalRecord record = begin_journal_record(transaction, Uuid::new_v7(), std::nullopt,
                                              JournalPhase::kPreparing, std::string(64, 'a'),
                                              std::string(64, 'b'), {d}, std::nullopt, std::nullopt);
  ASSERT_TRUE(write_transaction_journal(path, record));
  // The same path is written twice with different content, so the second write has to replace the
  // first record whole; the equality check further down would show any remains of kPreparing.
  record.phase = JournalPhase::kDurable;
  record.generation_manifest_sha256 = std::string(64, 'c');
  ASSERT_TRUE(write_transaction_journal(path, record));
  const std::string bytes = read_file(path);
  EXPECT_TRUE(bytes.ends_with("}\n"));
  // The first newline is also the last byte, so the record is a single line.
  EXPECT_EQ(bytes.find('\n'), bytes.size() - 1);
  // The record replaced goes with the removal helper.
  wait_for_reclaim_removals();
  EXPECT_EQ(testing::tree(path.parent_path()),
            std::vector<std::string>{transaction.to_string() + ".json"});
  auto read = read_journal_record(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, record);
  // The dereference needs the lookup itself to succeed. Its answer is negative both for a journal
  // that stands at kDurable and for a transaction that has no journal.
  EXPECT_FALSE(*find_published_revert_journal(dir.path(), transaction));
  EXPECT_FALSE(*find_published_revert_journal(dir.path(), Uuid::new_v7()));
}

// A journal its writer removes while another process reads it reads as absent; one still in
// place but unreadable is reported.
TEST(JournalTest, AJournalRemovedUnderItsReaderIsAbsent) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> writer;
    bool absent;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& p) { fs::remove(p); }, true},
      {"made a directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Uuid transaction = Uuid::new_v7();
    const fs::path path = journal_path(dir.path(), transaction);
    fs::create_directories(path.parent_path());
    const JournalRecord record =
        begin_journal_record(transaction, Uuid::new_v7(), std::nullopt, JournalPhase::kPublished,
                             std::string(64, 'a'), std::string(64, 'b'), {}, std::string(64, 'c'),
                             std::nullopt);
    ASSERT_TRUE(write_transaction_journal(path, record));
    bool once = false;
    // Installed after the journal is written, so only opens from here on reach it. The path is
    // compared first, so opening another file does not use up the single run that once allows.
    ScopedRecordOpenHook hook([&](const fs::path& p) {
      if (p == path && !std::exchange(once, true)) c.writer(p);
    });
    const auto read = read_journal_if_present(path);
    EXPECT_TRUE(once);
    if (c.absent) {
      // Absence is a successful read holding an empty optional, while the directory case below is
      // an error of the read itself.
      ASSERT_TRUE(read) << read.error();
      EXPECT_FALSE(read->has_value());
    } else {
      EXPECT_FALSE(read);
    }
  }
}

}  // namespace
}  // namespace kw::storage::journal_test
