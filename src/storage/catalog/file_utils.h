#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"

namespace kw::storage {

// Paths of the Parquet files directly inside root/relative, in listing order (unsorted).
// A missing directory lists nothing; any other failure is a storage error.
Result<std::vector<std::filesystem::path>> list_parquet_files(const std::filesystem::path& root,
                                                              const std::filesystem::path& relative);

// The named column when it exists and is UInt64; otherwise
// "column NAME missing or not UInt64".
Result<std::shared_ptr<arrow::UInt64Array>> uint64_column(const arrow::RecordBatch& batch,
                                                          const std::string& name);

// The 16 bytes at `row` of a FixedSizeBinary(16) array; an array of another width gives zeros.
std::array<uint8_t, 16> uuid_at(const arrow::FixedSizeBinaryArray& array, int64_t row);

// Owns an exclusive whole-file lock taken by its creator; dropping it releases every lock on the
// file held through this descriptor and closes it. Release failures are ignored.
class FileLockGuard final {
 public:
  explicit FileLockGuard(int fd) : fd_(fd) {}
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  FileLockGuard(FileLockGuard&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLockGuard& operator=(FileLockGuard&& other) noexcept;
  ~FileLockGuard();

  int fd() const { return fd_; }

 private:
  void release();
  int fd_;
};

// A storage error carrying the text of an operating-system error.
KwError storage_error_from_errno(int error_number);
KwError storage_error_from_ec(const std::error_code& ec);

}  // namespace kw::storage
