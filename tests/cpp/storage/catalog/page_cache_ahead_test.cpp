/*
 * Checks that making room in a file ahead of its writer leaves no trace in the finished file. One
 * test drives the helper directly beside raw `write` calls and compares size and bytes; the other
 * writes a large Parquet table through the normal writer and reads it back.
 */
#include "storage/catalog/page_cache_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/parquet_io.h"
#include "storage/project/publication_test_util.h"

namespace kw::storage::page_cache_ahead_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

constexpr size_t kMib = size_t{1} << 20;

std::string pattern_bytes(size_t size) {
  std::string out(size, '\0');
  // 131 and 251 share no factor, so the bytes repeat only every 251 positions. That period does
  // not divide a page of 4096, so data shifted by a page shows up, as does a run of zeros left in
  // the file.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 131) % 251);
  return out;
}

// However the writes fall against the room made ahead of them, the file ends after its last
// written byte and holds exactly what was written.
TEST(PageCacheAheadTest, TheFileEndsWhereTheWriterStopped) {
  struct Case {
    const char* name;
    size_t size;
    size_t piece;
  };
  // In the second case 49 full pieces leave a last one of 3 MiB - 42 bytes, so writes do not line
  // up with whole MiB. The third ends with a write of 5 bytes.
  const Case cases[] = {
      {"a small file, never run ahead of", 10 * kMib + 3, kMib},
      {"uneven pieces well past the start", 150 * kMib + 7, 3 * kMib + 1},
      {"one piece past the start, then a short tail", 70 * kMib + 5, 70 * kMib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "out.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string bytes = pattern_bytes(c.size);
    {
      // The helper works on the same descriptor but the test closes it. `wrote` takes the total
      // written so far, not the size of the piece, and follows each write. `finish` gets the final
      // total and comes before the size is checked.
      PageCacheAhead ahead(fd);
      size_t at = 0;
      while (at < bytes.size()) {
        const size_t n = std::min(c.piece, bytes.size() - at);
        ASSERT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
        at += n;
        ahead.wrote(at);
      }
      ASSERT_TRUE(ahead.finish(at));
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(static_cast<size_t>(st.st_size), bytes.size());
    // Compared as a bool so that a failure does not print both buffers, up to 150 MiB each.
    EXPECT_TRUE(read_file(file) == bytes);
  }
}

// A table large enough for its write to run ahead reads back whole: no byte made ahead is left
// behind its footer.
TEST(PageCacheAheadTest, ALargeTableReadsBackAsWritten) {
  constexpr int64_t kRows = 9'000'000;
  arrow::UInt64Builder values;
  // `UnsafeAppend` does not check capacity, so the room has to be reserved first.
  ASSERT_TRUE(values.Reserve(kRows).ok());
  for (int64_t i = 0; i < kRows; ++i) {
    // Multiplying by an odd constant modulo 2^64 gives a different value in each row, so there are
    // no repeats to shrink the file. The raw column takes 72,000,000 bytes, against the 67,108,864
    // that the size check below requires.
    values.UnsafeAppend(static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL);
  }
  std::shared_ptr<arrow::Array> column;
  ASSERT_TRUE(values.Finish(&column).ok());
  const auto schema = arrow::schema({arrow::field("v", arrow::uint64(), false)});
  const auto batch = arrow::RecordBatch::Make(schema, kRows, {column});
  TempDir dir;
  const fs::path file = dir.path() / "large.parquet";
  ASSERT_TRUE(write_parquet_file(file, schema, {&batch, 1}, 1'000'000).has_value());
  ASSERT_GT(fs::file_size(file), 64 * kMib);
  auto read = read_parquet_if_exists(file);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE((**read)->Equals(*batch));
}

}  // namespace
}  // namespace kw::storage::page_cache_ahead_test
