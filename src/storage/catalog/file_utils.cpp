/*
 * Guards how workspace files are reached on disk: a directory is tested with lstat, and a file is
 * opened without following a link and then tested through its descriptor. Absence comes back as an
 * empty result, while links, wrong types and other system failures become errors. When
 * WorkspaceLook::current() gives an object, directories found real and finished listings are noted
 * there, and later calls can answer from it. Helpers for typed columns and the release of a held
 * file lock complete the code.
 */
#include "storage/catalog/file_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "storage/catalog/workspace_look.h"
#include "storage/project/storage_errors.h"

namespace kw::storage {

namespace fs = std::filesystem;

KwError storage_error_from_errno(int error_number) {
  return KwError::system(error_number, std::generic_category().message(error_number) +
                                             " (os error " + std::to_string(error_number) + ")");
}

KwError storage_error_from_ec(const std::error_code& ec) { return storage_error_from_io(ec); }

namespace {

KwError path_error(const fs::path& path, int error_number) {
  return KwError::system(error_number, "cannot open " + path.string() + ": " +
                                             IoError::from_errno(error_number).text);
}

KwError link_refused(const fs::path& path) {
  return KwError::storage(path.string() + ": a symbolic link is not followed");
}

// Absent (false), a real directory (true), or an error.
Result<bool> real_directory(const fs::path& dir) {
  // lstat reports on a link itself; stat would follow it, and a link to a directory would pass as
  // real.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(path_error(dir, errno));
  }
  if (S_ISLNK(st.st_mode)) return fail(link_refused(dir));
  if (!S_ISDIR(st.st_mode)) return fail(path_error(dir, ENOTDIR));
  return true;
}

}  // namespace

Result<std::optional<FileDescriptor>> open_workspace_file(const fs::path& path) {
  if (path.has_parent_path()) {
    KW_ASSIGN_OR_RETURN(const bool parent, real_directory(path.parent_path()));
    if (!parent) return std::optional<FileDescriptor>();
  }
  // O_NOFOLLOW covers just the last path component, hence the separate parent check above.
  // O_NONBLOCK lets a FIFO without a writer open at once, so that the regular-file test below can
  // refuse it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<FileDescriptor>();
    if (errno == ELOOP) return fail(link_refused(path));
    return fail(path_error(path, errno));
  }
  struct stat st{};
  // Asks the open descriptor rather than the path, so the type belongs to the file that was opened
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(path_error(path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(KwError::storage(path.string() + ": not a regular file"));
  }
  return std::optional<FileDescriptor>(std::move(fd));
}

Status check_workspace_dirs(const fs::path& root, const fs::path& relative) {
  WorkspaceLook* look = WorkspaceLook::current();
  // A directory is known only once every one above it was found real, by this check or by a
  // walk down to it that never followed a link.
  if (look != nullptr &&
      look->knows_directory(WorkspaceLook::key(root.native(), relative.native()))) {
    return ok();
  }
  fs::path dir = root;
  for (const fs::path& part : relative) {
    // Skips parts that name no further directory: the path a/ iterates as a and an empty part.
    if (part.empty() || part == ".") continue;
    dir /= part;
    if (look != nullptr && look->knows_directory(dir.native())) continue;
    KW_ASSIGN_OR_RETURN(const bool exists, real_directory(dir));
    if (!exists) return ok();
    if (look != nullptr) look->note_directory(dir.native());
  }
  return ok();
}

Result<std::optional<std::string>> read_small_workspace_file(const fs::path& path,
                                                             uint64_t limit) {
  KW_ASSIGN_OR_RETURN(std::optional<FileDescriptor> fd, open_workspace_file(path));
  if (!fd) return std::optional<std::string>();
  // One byte beyond the limit tells a file of exactly `limit` bytes from a larger one: with a
  // limit of 100, reading 101 bytes means refusal.
  auto bytes = read_up_to(fd->get(), limit + 1);
  if (!bytes) {
    return fail(KwError::system(bytes.error().code,
                                  "cannot read " + path.string() + ": " + bytes.error().text));
  }
  if (bytes->size() > limit) {
    return fail(KwError::storage("cannot read " + path.string() + ": larger than " +
                                 std::to_string(limit) + " bytes"));
  }
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::vector<fs::path>> list_parquet_files(const fs::path& root, const fs::path& relative) {
  KW_TRY(check_workspace_dirs(root, relative));
  const fs::path dir = root / relative;
  WorkspaceLook* look = WorkspaceLook::current();
  if (look != nullptr) {
    if (auto listed = look->listing(dir.native())) return std::move(*listed);
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
    return fail(storage_error_from_ec(ec));
  }
  std::vector<fs::path> out;
  // On failure increment(ec) makes the iterator equal to the end one, so the loop may stop early;
  // the check after it keeps a partial list from being noted or returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(storage_error_from_ec(ec));
    if (auto fault = io_fault_point("read entry", dir); !fault) {
      return fail(storage_error_from_io(fault.error()));
    }
    const fs::path& entry = it->path();
    if (entry.extension() == ".parquet") out.push_back(dir / entry.filename());
  }
  if (ec) return fail(storage_error_from_ec(ec));
  if (look != nullptr) look->note_listing(dir.native(), out);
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

// The width test comes before the copy because memcpy takes 16 bytes whatever the array holds;
// `row` itself is not checked and must lie within the array.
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
  // Start 0 with length 0 covers the file to its end, however far it grows. Both lock kinds belong
  // to the open file description, so a duplicate descriptor would keep them after close; unlocking
  // first frees them regardless.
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
