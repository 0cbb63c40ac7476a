#include "storage/catalog/file_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include <arrow/array.h>
#include <arrow/record_batch.h>

namespace kw::storage {

namespace fs = std::filesystem;

KwError storage_error_from_errno(int error_number) {
  return KwError::storage(std::generic_category().message(error_number) + " (os error " +
                          std::to_string(error_number) + ")");
}

KwError storage_error_from_ec(const std::error_code& ec) {
  return KwError::storage(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

Result<std::vector<fs::path>> list_parquet_files(const fs::path& root, const fs::path& relative) {
  const fs::path dir = root / relative;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
    return fail(storage_error_from_ec(ec));
  }
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(storage_error_from_ec(ec));
    const fs::path& entry = it->path();
    if (entry.extension() == ".parquet") out.push_back(dir / entry.filename());
  }
  if (ec) return fail(storage_error_from_ec(ec));
  return out;
}

Result<std::shared_ptr<arrow::UInt64Array>> uint64_column(const arrow::RecordBatch& batch,
                                                          const std::string& name) {
  const auto column = batch.GetColumnByName(name);
  if (column == nullptr || column->type_id() != arrow::Type::UINT64) {
    return fail(KwError::storage("column " + name + " missing or not UInt64"));
  }
  return std::static_pointer_cast<arrow::UInt64Array>(column);
}

std::array<uint8_t, 16> uuid_at(const arrow::FixedSizeBinaryArray& array, int64_t row) {
  std::array<uint8_t, 16> out{};
  if (array.byte_width() != 16) return out;
  std::memcpy(out.data(), array.GetValue(row), 16);
  return out;
}

FileLockGuard& FileLockGuard::operator=(FileLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLockGuard::~FileLockGuard() { release(); }

void FileLockGuard::release() {
  if (fd_ < 0) return;
  struct flock whole{};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;
  (void)::fcntl(fd_, F_OFD_SETLK, &whole);
  (void)::flock(fd_, LOCK_UN);
  (void)::close(fd_);
  fd_ = -1;
}

}  // namespace kw::storage
