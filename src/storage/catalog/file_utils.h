#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/project/file_io.h"

namespace kw::storage {

// Opens a file of a graph workspace for reading. Only "nothing there" (ENOENT) reads as absent
// (none). A link (at the file or at its directory) is refused, never followed; the open does not
// block, so a FIFO is refused like a directory or a device: only a regular file opens. A path
// through a file (ENOTDIR), no permission and every other failure are storage errors naming the
// path.
Result<std::optional<FileDescriptor>> open_workspace_file(const std::filesystem::path& path);

// Checks each directory from root/first component down to root/relative: an absent one ends the
// check (nothing below it exists), a link or anything but a directory is a storage error. The
// root itself is the caller's and is not checked.
Status check_workspace_dirs(const std::filesystem::path& root,
                            const std::filesystem::path& relative);

// The whole of a small workspace file (at most `limit` bytes) under the rules of
// `open_workspace_file`; none when absent.
Result<std::optional<std::string>> read_small_workspace_file(const std::filesystem::path& path,
                                                             uint64_t limit);

// Paths of the Parquet files directly inside root/relative, in listing order (unsorted).
// A missing directory lists nothing; a linked directory on the way and any other failure are
// storage errors.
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
