/*
 * Reads small record files whole and replaces files through a temporary one that is renamed over
 * the target. A read inspects the path, opens it, checks that both steps saw the same file, and
 * starts over if they did not. The writers differ only in how they name and create the temporary;
 * each then hands its descriptor to write_and_publish, which writes, flushes, closes and renames
 * in that order. Errors carry the step that failed, so a caller can tell a failure before the
 * rename from one after it.
 */
#include "storage/records/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "contract/uuid/uuid.h"
#include "storage/project/file_io.h"
#include "storage/records/partial_file.h"

namespace kw::storage {

namespace {

std::string system_text(int err) { return std::strerror(err); }

// Owns one descriptor and closes it on scope exit. A negative value is accepted and left alone, so
// the result of open can be wrapped first and checked afterwards.
class RecordFd final {
 public:
  explicit RecordFd(int fd) : fd_(fd) {}
  ~RecordFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  RecordFd(const RecordFd&) = delete;
  RecordFd& operator=(const RecordFd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result, so a failing close is not lost.
  int close() {
    const int r = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close the same number again after
    // another thread has been given it for a different file.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

std::unexpected<FileReadError> read_failed(int err) {
  return std::unexpected(FileReadError{FileReadError::Kind::kReadFailed, system_text(err), err});
}

// Maps each random byte to a letter or digit by its remainder modulo 62: byte 65 gives index 3,
// which is 'D'. Names may collide; callers rely on O_EXCL to notice that and draw again.
std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t raw[6];
  fill_random(raw);
  std::string out;
  for (uint8_t b : raw) out.push_back(kAlphabet[b % 62]);
  return out;
}

}  // namespace

namespace {

// One attempt at the read. The lstat result is only a first look, so everything that matters is
// checked again with fstat on the open descriptor, which a later rename of the path cannot
// redirect.
std::expected<std::string, FileReadError> read_record_file_once(const std::filesystem::path& path,
                                                                uint64_t limit) {
  using Kind = FileReadError::Kind;
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    const int err = errno;
    return std::unexpected(FileReadError{err == ENOENT ? Kind::kMissing : Kind::kInspectFailed,
                                         system_text(err), err});
  }
  if (S_ISLNK(before.st_mode)) return std::unexpected(FileReadError{Kind::kLink, {}});
  if (!S_ISREG(before.st_mode)) return std::unexpected(FileReadError{Kind::kNotRegular, {}});
  if (static_cast<uint64_t>(before.st_size) > limit) {
    return std::unexpected(FileReadError{Kind::kTooLarge, {}});
  }
  if (const auto& hook = ScopedRecordOpenHook::current()) hook(path);
  // O_NOFOLLOW makes the open fail if the path has become a link since lstat, and O_NONBLOCK keeps
  // it from waiting for a writer if the path has become a FIFO.
  RecordFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    // Removed since the look (a writer retired it): absent, not an I/O failure.
    return std::unexpected(
        FileReadError{err == ENOENT ? Kind::kMissing : Kind::kOpenFailed, system_text(err), err});
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    const int err = errno;
    return std::unexpected(FileReadError{Kind::kReadFailed, system_text(err), err});
  }
  // Device and inode together identify the file, so a replacement of equal size is still noticed.
  // A changed size on the same inode also counts as a change and leads to another attempt.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino || opened.st_size != before.st_size) {
    return std::unexpected(FileReadError{Kind::kIdentityChanged, {}});
  }
  std::string out;
  out.resize(static_cast<size_t>(opened.st_size));
  size_t filled = 0;
  // The size from fstat is a starting point, not the end. With a 100-byte file and a limit of
  // 1000, the first read fills 100 bytes, the buffer grows to min(1000, 4196) = 1000, and the next
  // read returns 0 and ends the loop. Short reads just continue from `filled`.
  for (;;) {
    if (filled == out.size()) {
      // One probe byte past the expected size tells a file that grew since fstat.
      if (out.size() >= limit) {
        char probe;
        const ssize_t n = ::read(fd.get(), &probe, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_failed(errno);
        if (n > 0) return std::unexpected(FileReadError{Kind::kExceedsBound, {}});
        break;
      }
      out.resize(std::min<uint64_t>(limit, out.size() + 4096));
    }
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_failed(errno);
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  // Drops the unused tail of the last growth, and shortens the result if the file shrank after
  // fstat.
  out.resize(filled);
  return out;
}

}  // namespace

std::expected<std::string, FileReadError> read_record_file(const std::filesystem::path& path,
                                                           uint64_t limit) {
  // A file replaced by a rename between the look and the open is read again as the new file.
  for (int attempt = 1;; ++attempt) {
    auto bytes = read_record_file_once(path, limit);
    // Only a changed identity is worth another look; success and other errors return at once. The
    // sixteenth attempt returns whatever it got, so constant replacement cannot keep the caller
    // here forever.
    if (bytes || bytes.error().kind != FileReadError::Kind::kIdentityChanged || attempt == 16) {
      return bytes;
    }
  }
}

namespace {

// Takes ownership of `raw_fd` and of the temporary file: up to and including the rename, each
// failure path unlinks `temp`. The flush must come before the rename, or a crash could leave the
// target's name on a file whose data never reached the disk.
std::expected<void, AtomicWriteError> write_and_publish(int raw_fd, const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const std::filesystem::path& temp,
                                                        bool sync_dir, bool faults) {
  const auto fault_at = [faults](std::string_view kind, const std::filesystem::path& path) {
    return faults ? io_fault_point(kind, path) : IoStatus{};
  };
  using Stage = AtomicWriteError::Stage;
  RecordFd fd(raw_fd);
  // `err` is passed by value, so errno is captured before unlink can overwrite it.
  auto abandon = [&](Stage stage, int err) {
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{stage, system_text(err)});
  };
  // The fault seam of the project store sees each step, so tests can fail any of them.
  if (auto fault = fault_at("write", temp); !fault) {
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{Stage::kWrite, fault.error().text});
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(Stage::kWrite, errno);
    written += static_cast<size_t>(n);
  }
  if (auto fault = fault_at("fsync", temp); !fault) {
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{Stage::kSync, fault.error().text});
  }
  if (auto flushed = flush_to_disk(fd.get(), temp); !flushed) {
    return abandon(Stage::kSync, flushed.error().code);
  }
  // Closed explicitly before the rename because close can report a delayed write error, and at
  // this point the old target is still intact.
  if (fd.close() != 0) return abandon(Stage::kSync, errno);
  if (auto fault = fault_at("rename", target); !fault) {
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{Stage::kRename, fault.error().text});
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(Stage::kRename, errno);
  // The rename has already happened here, so a kSyncDirectory error means the target shows the new
  // bytes but the directory entry may not survive a crash. There is no temporary left to remove.
  if (sync_dir) {
    const std::filesystem::path dir =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (auto fault = fault_at("sync_dir", dir); !fault) {
      return std::unexpected(AtomicWriteError{Stage::kSyncDirectory, fault.error().text});
    }
    if (auto synced = sync_directory(dir); !synced) {
      return std::unexpected(AtomicWriteError{Stage::kSyncDirectory, synced.error()});
    }
  }
  return {};
}

// O_EXCL guarantees that the descriptor belongs to a file this call created, so neither an
// existing file nor a link at that name is written through.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::expected<void, std::string> sync_directory(const std::filesystem::path& dir) {
  RecordFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_text(errno));
  if (auto flushed = flush_to_disk(fd.get(), dir); !flushed) {
    return std::unexpected(system_text(flushed.error().code));
  }
  return {};
}

// Makes a single attempt: if `temp` already exists, the call fails at kCreateTemp and leaves that
// file untouched.
std::expected<void, AtomicWriteError> replace_file_via(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       const std::filesystem::path& temp,
                                                       bool sync_dir) {
  const int fd = ::open(temp.c_str(), kCreateFlags, 0644);
  if (fd < 0) {
    return std::unexpected(
        AtomicWriteError{AtomicWriteError::Stage::kCreateTemp, system_text(errno)});
  }
  return write_and_publish(fd, target, bytes, temp, sync_dir, false);
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view bytes,
                                                            std::string_view temp_prefix,
                                                            std::string_view temp_suffix,
                                                            bool sync_dir, bool fault_points,
                                                            std::optional<mode_t> mode) {
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // Only a name collision leads to another attempt; any other open error leaves the loop, and
  // errno still holds its cause for the return below.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto temp = dir / (std::string(temp_prefix) + random_suffix() + std::string(temp_suffix));
    if (auto fault = fault_points ? io_fault_point("create", temp) : IoStatus{}; !fault) {
      return std::unexpected(AtomicWriteError{AtomicWriteError::Stage::kCreateTemp, fault.error().text});
    }
    const int fd = ::open(temp.c_str(), kCreateFlags, 0644);
    // The mode given to open is reduced by the umask, while fchmod sets the requested permissions
    // exactly. It runs before any bytes are written.
    if (fd >= 0 && mode && ::fchmod(fd, *mode) != 0) {
      const int error_number = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(
          AtomicWriteError{AtomicWriteError::Stage::kCreateTemp, system_text(error_number)});
    }
    if (fd >= 0) return write_and_publish(fd, target, bytes, temp, sync_dir, fault_points);
    if (errno != EEXIST) break;
  }
  return std::unexpected(
      AtomicWriteError{AtomicWriteError::Stage::kCreateTemp, system_text(errno)});
}

// The directory descriptor serves creation and the cleanup below, while the write and rename go by
// path. Releasing `file` passes that descriptor to write_and_publish, which closes it before the
// rename.
std::expected<void, AtomicWriteError> write_user_file_atomically(
    const std::filesystem::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  using Stage = AtomicWriteError::Stage;
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  RecordFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) {
    return std::unexpected(AtomicWriteError{Stage::kCreateTemp, system_text(errno)});
  }
  auto created = create_partial_file(directory.get(), dir);
  if (!created) return std::unexpected(AtomicWriteError{Stage::kCreateTemp, created.error().text});
  const std::filesystem::path temp = dir / created->name;
  if (mode && ::fchmod(created->file.get(), *mode) != 0) {
    const int error_number = errno;
    ::unlinkat(directory.get(), created->name.c_str(), 0);
    return std::unexpected(AtomicWriteError{Stage::kCreateTemp, system_text(error_number)});
  }
  // `created->hold` keeps the lock until the rename is done or the file removed.
  return write_and_publish(created->file.release(), target, bytes, temp, true, true);
}

}  // namespace kw::storage
