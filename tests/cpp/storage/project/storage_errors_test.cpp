#include <gtest/gtest.h>

#include <arrow/status.h>

#include "storage/project/storage_errors.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::storage_errors_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct FakeEngineError {
  std::string to_string() const { return "Execution error: boom"; }
};

TEST(StorageErrorsTest, ConversionsKeepTheLowerText) {
  const KwError io = storage_error_from_io(std::error_code(5, std::generic_category()));
  EXPECT_EQ(io.code(), "KW_IO");
  EXPECT_EQ(io.message(), "Input/output error (os error 5)");
  EXPECT_EQ(storage_error_from_io(IoError::from_errno(5)).message(), io.message());
  EXPECT_EQ(storage_error_from_arrow(arrow::Status::Invalid("bad cast")).message(),
            "Invalid: bad cast");
  EXPECT_EQ(storage_error_from_relational_engine(FakeEngineError{}).to_string(),
            "storage error: Execution error: boom");
}

TEST(StorageErrorsTest, PersistTempFile) {
  TempDir dir;
  const fs::path target = dir.path() / "adjacency.csr";
  write_file(target, "old contents");
  {
    auto temp = TempFile::create_beside(target);
    ASSERT_TRUE(temp);
    ASSERT_TRUE(write_all(temp->fd(), "new", temp->path()));
    const fs::path temp_path = temp->path();
    ASSERT_TRUE(persist_temp_file(std::move(*temp), target));
    EXPECT_FALSE(fs::exists(temp_path));
  }
  EXPECT_EQ(read_file(target), "new");

  auto empty = TempFile::create_beside(target);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(persist_temp_file(std::move(*empty), target));
  EXPECT_EQ(read_file(target), "");

  auto orphan = TempFile::create_beside(target);
  ASSERT_TRUE(orphan);
  const fs::path orphan_path = orphan->path();
  auto failed = persist_temp_file(std::move(*orphan), dir.path() / "absent" / "x.csr");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "KW_IO");
  EXPECT_FALSE(fs::exists(orphan_path));
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

}  // namespace
}  // namespace kw::storage::storage_errors_test
