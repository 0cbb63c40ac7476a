/*
 * Wraps the system calls for files, directories, flushes and locks, and returns failures as
 * values. Operations that change the disk ask io_fault_point before they act, so an injected error
 * leaves that step undone. Two process-wide tables carry state between calls: g_locked, set by the
 * lock functions and consumed by the unlock functions and FileDescriptor::reset, and the list of
 * volatile trees, which durable_path reads to decide whether a flush happens at all. FlushGroup
 * collects flushes through its add methods, may begin them with start, and finishes them in run.
 */
#include "storage/project/file_io.h"

#include "runtime/fork_safe_mutex.h"
#include "storage/project/io_fault_state.h"
#include "storage/records/record_file.h"
#include "runtime/fork_module.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kw::storage {

namespace fs = std::filesystem;

// This strerror_r returns the text's address, which need not be `buffer`, so only the returned
// pointer is read. ENOENT gives "No such file or directory (os error 2)".
IoError IoError::from_errno(int error_number) {
  char buffer[256];
  const char* message = strerror_r(error_number, buffer, sizeof(buffer));
  return IoError{error_number,
                 std::string(message) + " (os error " + std::to_string(error_number) + ")"};
}

// Code 0 marks an error that has no errno, so a comparison with EEXIST or the like never matches
// it.
IoError IoError::other(std::string text) { return IoError{0, std::move(text)}; }

namespace {

// Must come straight after the failed call, since any call in between may overwrite errno. In a
// return statement it is evaluated before local descriptors are closed.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace

bool io_fault_hook_installed() { return static_cast<bool>(ScopedIoFaultHook::current()); }

// The hook gets the operation's kind and path and answers with an error to return in place of
// acting, or with nothing. Without a hook the operation goes ahead.
IoStatus io_fault_point(std::string_view kind, const fs::path& path) {
  const IoFaultHook& hook = ScopedIoFaultHook::current();
  if (!hook) return {};
  if (auto injected = hook(kind, path)) return std::unexpected(std::move(*injected));
  return {};
}

namespace {

// The descriptors whose whole-file lock this process took, one bit each. A lock belongs to the
// open file description, which a forked child shares: closing a descriptor releases nothing
// while the child keeps its copy, so a lock this process took is released explicitly before the
// close. A child starts with none marked: the locks it inherits are its parent's, which it
// neither holds on to (it releases nothing by closing) nor may release. Descriptors past the
// bitmap are unlocked before they close, as a lock taken on them may be, except in a forked
// child, where such a descriptor may be a copy of one its parent locked (a lock the child took
// on one is then released by its close, the child's being the only copy).
constexpr int kMarkedDescriptors = 1 << 16;
// 65536 bits in 1024 words. They are constant-initialised, so a lock taken while other globals are
// still being built is recorded too, and being atomics they need no mutex in a forked child.
constinit std::atomic<uint64_t> g_locked[kMarkedDescriptors / 64] = {};
constinit std::atomic<bool> g_forked_child{false};

void mark_locked(int fd) {
  if (fd >= 0 && fd < kMarkedDescriptors) {
    // Descriptor 70 is bit 6 of word 1.
    g_locked[fd / 64].fetch_or(uint64_t{1} << (fd % 64), std::memory_order_relaxed);
  }
}

// Whether this process may hold a lock on `fd`; clears the mark.
bool take_locked_mark(int fd) {
  if (fd < 0) return false;
  if (fd >= kMarkedDescriptors) return !g_forked_child.load(std::memory_order_relaxed);
  const uint64_t bit = uint64_t{1} << (fd % 64);
  // Clearing and testing are one atomic step, so of two callers racing on one descriptor only one
  // sees the mark and unlocks.
  return (g_locked[fd / 64].fetch_and(~bit, std::memory_order_relaxed) & bit) != 0;
}

void forget_locks_in_child() {
  for (auto& word : g_locked) word.store(0, std::memory_order_relaxed);
  // Never set back, so it holds for the child's own children as well.
  g_forked_child.store(true, std::memory_order_relaxed);
}

// Registered as the library loads, so that no fork runs beside the registration.
[[maybe_unused]] const bool g_locks_forgotten_in_child =
    runtime::on_fork_child(runtime::ChildReset::kFileLocks, forget_locks_in_child);

}  // namespace

FileDescriptor::~FileDescriptor() { reset(); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep nothing.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// An error from close is dropped and close is not repeated: on Linux the number is free again even
// after EINTR, and a second close could hit a descriptor another thread has just opened.
void FileDescriptor::reset() {
  if (fd_ >= 0) {
    if (take_locked_mark(fd_)) (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  // Makes a second reset, such as the destructor's after an explicit one, do nothing.
  fd_ = -1;
}

// Needs a status taken without following links; otherwise kLink could never be the answer.
EntryKind entry_kind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

// The names come in directory order, unsorted. The failure kind tells whether the open, the look
// at one entry or the reading failed, and a failure returns no partial list.
std::expected<std::vector<KindedEntry>, ListingError> list_kinded(const fs::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return std::unexpected(ListingError{ListingFailure::kOpen, errno});
  std::vector<KindedEntry> out;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::kOther;
    switch (entry->d_type) {
      case DT_DIR:
        kind = EntryKind::kDirectory;
        break;
      case DT_LNK:
        kind = EntryKind::kLink;
        break;
      case DT_REG:
        kind = EntryKind::kFile;
        break;
      // Some file systems report no type (DT_UNKNOWN), so the entry itself is asked. Fifos,
      // sockets and devices come here too and end as kOther.
      default: {
        struct stat st {};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // Saved before closedir, which may change errno.
          const int error_number = errno;
          ::closedir(listing);
          return std::unexpected(ListingError{ListingFailure::kEntry, error_number});
        }
        kind = entry_kind(st);
      }
    }
    out.push_back({std::string(name), kind});
  }
  // Still the value readdir left: 0 at the end of the directory.
  const int error_number = errno;
  ::closedir(listing);
  if (error_number != 0) return std::unexpected(ListingError{ListingFailure::kRead, error_number});
  return out;
}

IoResult<struct stat> stat_no_follow(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return st;
}

IoResult<struct stat> stat_follow(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return st;
}

int64_t timespec_ns(const struct timespec& t) {
  // 1 s and 5 ns give 1'000'000'005; the 64-bit result lasts until the year 2262.
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

// The change time is left out on purpose of the comparison: a chmod or a new hard link moves it
// without touching the content. A `now` that is not a regular file never matches.
bool same_content_status(const struct stat& kept, const struct stat& now) {
  return S_ISREG(now.st_mode) && kept.st_dev == now.st_dev && kept.st_ino == now.st_ino &&
         kept.st_size == now.st_size && timespec_ns(kept.st_mtim) == timespec_ns(now.st_mtim);
}

FileIdentity file_identity(const fs::path& path, const struct stat& st) {
  return file_identity(path.string(), st);
}

// The path is kept beside the status, so two names of one inode give different values.
FileIdentity file_identity(std::string path, const struct stat& st) {
  return FileIdentity{std::move(path),
                      static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      timespec_ns(st.st_mtim),
                      timespec_ns(st.st_ctim)};
}

// Follows links, so a dangling link counts as absent, as does a path that cannot be examined for
// another reason.
bool path_exists(const fs::path& path) { return stat_follow(path).has_value(); }

// A link that leads to a directory answers false.
bool is_real_directory(const fs::path& path) {
  const auto st = stat_no_follow(path);
  return st && entry_kind(*st) == EntryKind::kDirectory;
}

IoResult<fs::path> canonicalize(const fs::path& path) {
  // With a null buffer realpath allocates the result itself, so it is copied into `out` and then
  // freed. Every component has to exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return last_error();
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

// For descriptor 7 this is "/proc/self/fd/7/.". The trailing "/." makes a call that does not
// follow links reach the directory and not the /proc link. The path is good only in this process
// and while the descriptor stays open.
fs::path descriptor_root_path(int directory_fd) {
  return fs::path("/proc/self/fd/" + std::to_string(directory_fd) + "/.");
}

bool is_descriptor_root(const fs::path& root) {
  constexpr std::string_view kPrefix = "/proc/self/fd/";
  constexpr std::string_view kSuffix = "/.";
  const std::string_view text = root.native();
  // In "/proc/self/fd/." the prefix and the suffix share a slash, so the length computed below
  // wraps round; substr then yields "." and the digit test refuses it.
  if (!text.starts_with(kPrefix) || !text.ends_with(kSuffix)) return false;
  const std::string_view number =
      text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
  // "/proc/self/fd//." leaves an empty number, for which all_of alone would answer true.
  return !number.empty() && std::all_of(number.begin(), number.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
}

// Each entry carries the raw d_type, which may be DT_UNKNOWN.
IoResult<std::vector<DirEntry>> list_directory(const fs::path& path, size_t limit) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return last_error();
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error_number = errno;
      ::closedir(dir);
      if (error_number != 0) return std::unexpected(IoError::from_errno(error_number));
      return entries;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{std::string(name), entry->d_type});
    // One entry above the limit is kept as the sign that there are more: with a limit of 2, a
    // result of 3 entries means the directory was not read to its end.
    if (entries.size() > limit) {
      ::closedir(dir);
      return entries;
    }
  }
}

// Unlike list_directory, a failure after the open does not discard what was read: the entries so
// far come back with the error in unreadable_entry.
IoResult<DirListing> list_directory_entries(const fs::path& path, size_t limit) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return last_error();
  DirListing listing;
  // Closes the directory and moves the listing out, so each use of it must be the function's
  // return.
  const auto stop = [&](std::optional<IoError> error) {
    ::closedir(dir);
    listing.unreadable_entry = std::move(error);
    return std::move(listing);
  };
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error_number = errno;
      if (error_number != 0) return stop(IoError::from_errno(error_number));
      return stop(std::nullopt);
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (auto fault = io_fault_point("read entry", path); !fault) return stop(fault.error());
    listing.entries.push_back(DirEntry{std::string(name)});
    if (listing.entries.size() > limit) return stop(std::nullopt);
  }
}

IoResult<FileDescriptor> open_regular_file(const fs::path& path, struct stat* status) {
  // Opened first and judged by its descriptor: O_NOFOLLOW refuses a link and O_NONBLOCK keeps a
  // fifo from holding the open, so a look at the path beforehand would only repeat the checks
  // below, and leave a moment in which the name could change under it. A terminal swapped in
  // never becomes the process's own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // ELOOP here is O_NOFOLLOW meeting a link, so it gets the same words as any other entry that
    // is not a regular file.
    if (errno == ELOOP) return std::unexpected(IoError::other("not a regular non-link file"));
    return last_error();
  }
  // From here on each early return closes the descriptor.
  FileDescriptor file(fd);
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return last_error();
  if (!S_ISREG(opened.st_mode)) {
    return std::unexpected(IoError::other("not a regular non-link file"));
  }
  // Only the status flags change here, and O_NONBLOCK is the one this open set.
  (void)::fcntl(fd, F_SETFL, 0);
  // Written on success only; after an error the caller's struct is untouched.
  if (status != nullptr) *status = opened;
  return file;
}

// Reads from the descriptor's current offset. Input longer than the limit is cut there without an
// error, so a result of exactly `limit` bytes may be incomplete.
IoResult<std::string> read_up_to(int fd, uint64_t limit) {
  std::string out;
  // A regular file is read straight into a string of its size (and the one byte that tells a
  // file grown since): growing by doubling would hold two copies of a large file at once.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A file of 40 bytes under a limit of 100 gives 41: reading 40 bytes and then the end leaves
    // the result one short, which proves the file was read whole.
    const auto expected = std::min<uint64_t>(limit, static_cast<uint64_t>(st.st_size) + 1);
    int error = 0;
    // The callback returns how many bytes are valid and the string takes that length, without
    // zeroing the buffer first. An error cannot be returned from inside, so it leaves through
    // `error`.
    out.resize_and_overwrite(static_cast<size_t>(expected), [&](char* data, size_t size) {
      size_t filled = 0;
      while (filled < size) {
        const ssize_t got = ::read(fd, data + filled, size - filled);
        if (got < 0) {
          if (errno == EINTR) continue;
          error = errno;
          break;
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
      }
      return filled;
    });
    if (error != 0) return std::unexpected(IoError::from_errno(error));
    // A full buffer means that the limit was reached or that the file has grown; the loop below
    // settles which.
    if (out.size() < expected) return out;
  }
  // Also serves pipes and files that report size 0, such as those under /proc.
  char buffer[65536];
  while (out.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), limit - out.size()));
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

IoResult<std::string> read_bounded_file(const fs::path& path, uint64_t limit) {
  // The checks are read_record_file's; its error kinds are reduced here to two fixed texts, or to
  // the system's own error.
  auto bytes = read_record_file(path, limit);
  if (bytes) return std::move(*bytes);
  const FileReadError& error = bytes.error();
  using Kind = FileReadError::Kind;
  switch (error.kind) {
    case Kind::kLink:
    case Kind::kNotRegular:
    case Kind::kIdentityChanged:
      return std::unexpected(IoError::other("not a regular non-link file"));
    case Kind::kTooLarge:
    case Kind::kExceedsBound:
      return std::unexpected(IoError::other("file exceeds bounded read limit"));
    default:
      if (error.system_errno != 0) return std::unexpected(IoError::from_errno(error.system_errno));
      return std::unexpected(IoError::other(error.system_message));
  }
}

IoResult<FileDescriptor> create_new_file(const fs::path& path) {
  if (auto fault = io_fault_point("create", path); !fault) return std::unexpected(fault.error());
  // O_EXCL makes the call fail with EEXIST on any existing entry, a dangling link included, so a
  // returned descriptor belongs to a file this call created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return last_error();
  return FileDescriptor(fd);
}

IoResult<FileDescriptor> create_or_truncate_file(const fs::path& path) {
  if (auto fault = io_fault_point("create", path); !fault) return std::unexpected(fault.error());
  // Existing content is gone as soon as this succeeds; a link as the last component is refused.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return last_error();
  return FileDescriptor(fd);
}

// The fault point is asked once for the whole buffer, not for each write call.
IoStatus write_all(int fd, std::string_view bytes, const fs::path& path) {
  if (auto fault = io_fault_point("write", path); !fault) return fault;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write that accepts nothing would otherwise repeat for ever.
    if (written == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    // A write may be short: if 4 of 10 bytes were taken, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

namespace {

struct VolatileTrees {
  // Every flush asks, a forked child's too.
  runtime::ForkSafeMutex mutex;  // "volatile trees lock"
  std::vector<std::string> roots;
};

// Never destroyed: engines may outlive static destruction.
VolatileTrees& volatile_trees() {
  // The pointer is released and never deleted, so the list stays usable for code that runs during
  // or after static destruction.
  static VolatileTrees* const trees = std::make_unique<VolatileTrees>().release();
  return *trees;
}
// Builds the list as the library loads instead of at some later first use.
[[maybe_unused]] VolatileTrees& g_volatile_trees_at_load = volatile_trees();

}  // namespace

// durable_path compares text, so the root is normalised and loses its trailing slash: "/tmp/x/" is
// kept as "/tmp/x".
VolatileTree::VolatileTree(fs::path root) : root_(std::move(root).lexically_normal().string()) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  VolatileTrees& trees = volatile_trees();
  const std::lock_guard lock(trees.mutex);
  trees.roots.push_back(root_);
}

VolatileTree::~VolatileTree() {
  VolatileTrees& trees = volatile_trees();
  const std::lock_guard lock(trees.mutex);
  const auto it = std::find(trees.roots.begin(), trees.roots.end(), root_);
  // Removes one entry only: two objects for the same root make two entries, and the tree stays
  // volatile until both are gone.
  if (it != trees.roots.end()) trees.roots.erase(it);
}

// The path is compared as written, without resolving links or "..", so callers have to spell it
// the way the root is spelled.
bool durable_path(const fs::path& path) {
  VolatileTrees& trees = volatile_trees();
  const std::lock_guard lock(trees.mutex);
  if (trees.roots.empty()) return true;
  const std::string& text = path.native();
  return std::none_of(trees.roots.begin(), trees.roots.end(), [&](const std::string& root) {
    // The character after the root must be a slash: "/tmp/x" covers "/tmp/x/a" but not "/tmp/xy".
    return text.starts_with(root) && (text.size() == root.size() || text[root.size()] == '/');
  });
}

// flush_to_disk with a fault point in front; sync_directory_io has its own and therefore calls
// flush_to_disk directly.
IoStatus fsync_file(int fd, const fs::path& path) {
  if (auto fault = io_fault_point("fsync", path); !fault) return fault;
  return flush_to_disk(fd, path);
}

IoStatus flush_to_disk(int fd, const fs::path& path) {
  if (!durable_path(path)) return {};
  // A failure is returned and not retried: Linux may report a lost write once and let the next
  // fsync succeed.
  if (::fsync(fd) != 0) return last_error();
  return {};
}

// Only starts the writing and waits for nothing. It does not make the data durable and reports no
// error, so a flush is still needed. A length of 0 means up to the end of the file.
void start_writeback(int fd, const fs::path& path, uint64_t offset, uint64_t length) {
  if (!durable_path(path)) return;
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

// A new, renamed or removed name lasts through a crash only once its directory is flushed;
// flushing the file does not cover the entry.
IoStatus sync_directory_io(const fs::path& path) {
  if (auto fault = io_fault_point("sync_dir", path); !fault) return fault;
  // A volatile tree's directories are never flushed: not even opened.
  if (!durable_path(path)) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  FileDescriptor dir(fd);
  return flush_to_disk(fd, path);
}

// The descriptor is borrowed, so the caller must keep it open until run returns. An injected fault
// shows here and not in run.
IoStatus FlushGroup::add_file(int fd, const fs::path& path) {
  if (auto fault = io_fault_point("fsync", path); !fault) return fault;
  if (durable_path(path)) flushes_.push_back(Flush{fd, FileDescriptor(), path, false});
  return {};
}

IoStatus FlushGroup::add_file(FileDescriptor file, const fs::path& path) {
  if (auto fault = io_fault_point("fsync", path); !fault) return fault;
  if (durable_path(path)) {
    // Read before the move, which leaves `file` empty.
    const int fd = file.get();
    flushes_.push_back(Flush{fd, std::move(file), path, false});
  }
  return {};
}

IoStatus FlushGroup::add_directory(const fs::path& path) {
  if (auto fault = io_fault_point("sync_dir", path); !fault) return fault;
  if (!durable_path(path)) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // The group owns this descriptor and closes it when run clears the list.
  flushes_.push_back(Flush{fd, FileDescriptor(fd), path, true});
  return {};
}

// The result keeps the order of flushes_, which is also the order in which run looks at the
// errors.
std::vector<int> FlushGroup::descriptors_handed_to_disk() {
  std::vector<int> fds;
  fds.reserve(flushes_.size());
  for (const Flush& flush : flushes_) {
    // Every file's pages are handed to the disk before the first flush waits: their blocks are
    // then allocated in one journal transaction, which the first flush commits for all.
    if (!flush.directory) {
      (void)::sync_file_range(flush.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    fds.push_back(flush.fd);
  }
  return fds;
}

// Add everything before this call: run then waits for the descriptors handed over here and clears
// the whole list. A second start does nothing.
void FlushGroup::start() {
  if (started_) return;
  started_ = true;
  started_flushes_ = StartedFlushes(descriptors_handed_to_disk());
}

IoStatus FlushGroup::run() {
  std::vector<int> errors;
  if (started_) {
    errors = started_flushes_.wait();
    started_ = false;
  } else {
    const std::vector<int> fds = descriptors_handed_to_disk();
    // One slot for each descriptor, 0 meaning success.
    errors.assign(fds.size(), 0);
    flush_side_by_side(fds, errors);
  }
  // Closes the descriptors the group owns, which may happen only after every flush has ended. The
  // group is then empty and can be filled again.
  flushes_.clear();
  // All flushes have run by now; only the first error in the order of adding is returned.
  for (const int error : errors) {
    if (error != 0) return std::unexpected(IoError::from_errno(error));
  }
  return {};
}

// An existing entry is an error here, EEXIST; make_directories is the one that accepts it.
IoStatus make_directory(const fs::path& path) {
  if (auto fault = io_fault_point("mkdir", path); !fault) return fault;
  if (::mkdir(path.c_str(), 0755) != 0) return last_error();
  return {};
}

IoStatus make_directories(const fs::path& path) {
  // Most calls find the directory there already: one look instead of one per component.
  if (const auto st = stat_follow(path); st && S_ISDIR(st->st_mode)) return {};
  fs::path current;
  for (const auto& part : path) {
    // Grows the path one part at a time: for "a/b/c" it looks at "a", "a/b" and "a/b/c".
    current /= part;
    // The root needs no creating, and a trailing slash yields an empty part.
    if (part.empty() || part == "/") continue;
    const auto st = stat_follow(current);
    if (st && S_ISDIR(st->st_mode)) continue;
    if (auto made = make_directory(current); !made) {
      // Another process may create the directory between the look and the mkdir. That counts as
      // success only for a real directory, while a link to a directory found by the look above is
      // accepted.
      if (made.error().code == EEXIST && is_real_directory(current)) continue;
      return made;
    }
  }
  return {};
}

// Replaces an existing file at `to` in one step. The fault point gets the destination, as in the
// other renames.
IoStatus rename_path(const fs::path& from, const fs::path& to) {
  if (auto fault = io_fault_point("rename", to); !fault) return fault;
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

// Has no second way: where the file system lacks the no-replace form, its error goes to the
// caller.
IoStatus rename_path_no_replace(const fs::path& from, const fs::path& to) {
  if (auto fault = io_fault_point("rename", to); !fault) return fault;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return last_error();
  }
  return {};
}

// True means the two entries changed places, so the old content now sits at `from` for the caller
// to deal with; false means `from` was moved and its name is gone.
IoResult<bool> exchange_or_rename(const fs::path& from, const fs::path& to) {
  if (auto fault = io_fault_point("rename", to); !fault) return std::unexpected(fault.error());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return true;
  // No file at `to` yet, or a file system that cannot exchange.
  if (errno != ENOENT && errno != EINVAL) return std::unexpected(IoError::from_errno(errno));
  // ENOENT can also mean that `from` is missing; this rename then fails with the same error.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return false;
}

IoStatus link_path(const fs::path& from, const fs::path& to) {
  if (auto fault = io_fault_point("link", to); !fault) return fault;
  // Fails with EEXIST when `to` exists. With flags 0 a link at `from` is itself linked, not its
  // target.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return last_error();
  return {};
}

IoStatus remove_file(const fs::path& path) {
  if (auto fault = io_fault_point("remove", path); !fault) return fault;
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

IoStatus remove_empty_directory(const fs::path& path) {
  if (auto fault = io_fault_point("remove", path); !fault) return fault;
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

namespace {

// Removes the entry `name` of the open directory `parent_fd`. Every step names its entry
// through the descriptor of the directory it was found in, so a directory swapped for a link
// after it was examined is unlinked as a link and never entered.
IoStatus remove_entry_at(int parent_fd, const std::string& name, const fs::path& path) {
  struct stat st{};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (entry_kind(st) == EntryKind::kDirectory) {
    const int opened =
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // ENOTDIR or ELOOP means the entry stopped being a directory after the fstatat; it then falls
    // through to the plain unlink at the end.
    if (opened < 0 && errno != ENOTDIR && errno != ELOOP) return last_error();
    if (opened >= 0) {
      FileDescriptor directory(opened);
      // closedir closes the descriptor it was given, and `directory` has to outlive it for
      // removing the children.
      const int listing_fd = ::dup(directory.get());
      if (listing_fd < 0) return last_error();
      DIR* dir = ::fdopendir(listing_fd);
      if (dir == nullptr) {
        ::close(listing_fd);
        return last_error();
      }
      // The names are gathered before anything is removed, because removing while reading may make
      // readdir skip entries. The listing is also closed before the recursion, so each level keeps
      // one descriptor open.
      std::vector<std::string> names;
      while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
          const int error_number = errno;
          ::closedir(dir);
          if (error_number != 0) return std::unexpected(IoError::from_errno(error_number));
          break;
        }
        const std::string_view child(entry->d_name);
        if (child != "." && child != "..") names.emplace_back(child);
      }
      for (const std::string& child : names) {
        // The first failure stops everything; what was removed before it stays removed.
        if (auto removed = remove_entry_at(directory.get(), child, path / child); !removed) {
          return removed;
        }
      }
      if (auto fault = io_fault_point("remove", path); !fault) return fault;
      if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
      return {};
    }
  }
  if (auto fault = io_fault_point("remove", path); !fault) return fault;
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return last_error();
  return {};
}

}  // namespace

IoStatus remove_tree(const fs::path& given) {
  // A trailing separator names the same directory.
  const fs::path path = given.filename().empty() ? given.parent_path() : given;
  // A bare name such as "a" is looked up in the working directory.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  // The root, "." and ".." are refused, since there is no entry name to remove through a parent.
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  // Links in the parent part are followed; the no-link rule starts with the last name.
  const int opened = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return last_error();
  const FileDescriptor parent_fd(opened);
  return remove_entry_at(parent_fd.get(), name, path);
}

IoResult<LockOutcome> try_lock_exclusive(int fd, const fs::path& path) {
  if (auto fault = io_fault_point("lock", path); !fault) return std::unexpected(fault.error());
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Somebody else holds the lock: an outcome, not an error.
    if (errno == EWOULDBLOCK) return LockOutcome::kBusy;
    return last_error();
  }
  // Marked only after flock succeeded, so that reset and the unlock functions know there is a lock
  // to release.
  mark_locked(fd);
  return LockOutcome::kAcquired;
}

// Blocks without a time limit; a signal only restarts the wait.
IoStatus lock_exclusive_wait(int fd, const fs::path& path) {
  if (auto fault = io_fault_point("lock", path); !fault) return fault;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return last_error();
  }
  mark_locked(fd);
  return {};
}

IoStatus lock_shared_wait(int fd) {
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    return last_error();
  }
  mark_locked(fd);
  return {};
}

// On a descriptor that already holds a lock, flock converts that lock, so a success here leaves it
// shared even if it was exclusive before.
IoResult<LockOutcome> try_lock_shared(int fd, const fs::path& path) {
  if (auto fault = io_fault_point("lock", path); !fault) return std::unexpected(fault.error());
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockOutcome::kBusy;
    return last_error();
  }
  mark_locked(fd);
  return LockOutcome::kAcquired;
}

// Tells a writer, for which it gives up at once, from opens that are only settling, which it waits
// out. The test is a shared lock: settling opens hold shared ones, so it succeeds beside them and
// fails beside an exclusive holder.
IoResult<LockOutcome> try_lock_writer(int fd, const fs::path& path) {
  using Clock = std::chrono::steady_clock;
  // Far above any settle of an open, far below a user's patience.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The pauses double from 500 microseconds: 1, 2, 4, 8 and 16 ms, then 20 ms each time.
  auto pause = std::chrono::microseconds(500);
  while (true) {
    auto exclusive = try_lock_exclusive(fd, path);
    if (!exclusive || *exclusive == LockOutcome::kAcquired) return exclusive;
    // A shared probe succeeds only while every holder is a settling open.
    auto shared = try_lock_shared(fd, path);
    if (!shared) return shared;
    if (*shared == LockOutcome::kBusy) return LockOutcome::kBusy;
    // Released before sleeping: two waiters that kept their shared locks would each block the
    // other's exclusive attempt, and a real writer too.
    unlock_ignoring_errors(fd);
    if (Clock::now() >= deadline) return LockOutcome::kBusy;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

// Shared, so that several settling opens can run side by side and try_lock_writer can recognise
// them; busy means an exclusive holder.
IoResult<LockOutcome> try_lock_writer_for_settle(int fd, const fs::path& path) {
  return try_lock_shared(fd, path);
}

// Has no fault point and reports nothing. Without a mark no system call is made.
void unlock_ignoring_errors(int fd) {
  if (take_locked_mark(fd)) (void)::flock(fd, LOCK_UN);
}

// Within the bitmap, a descriptor without a mark gives success, so a second unlock does nothing.
IoStatus unlock_file(int fd, const fs::path& path) {
  if (auto fault = io_fault_point("unlock", path); !fault) return fault;
  // A lock a forked child inherited is its parent's to release.
  if (!take_locked_mark(fd)) return {};
  if (::flock(fd, LOCK_UN) != 0) return last_error();
  return {};
}

}  // namespace kw::storage
