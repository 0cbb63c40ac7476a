// Thin POSIX layer of the project store. Every operation that changes the disk passes a named
// fault point first, so tests can make it fail or stop the process exactly there.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/project/flush_pool.h"
#include "storage/scoped_thread_hook.h"

namespace kw::storage {

// An operating-system failure: its errno (0 for failures of our own) and its display text, the
// system's message followed by " (os error N)".
struct IoError {
  int code = 0;
  std::string text;

  static IoError from_errno(int error_number);
  static IoError other(std::string text);
};

template <typename T>
using IoResult = std::expected<T, IoError>;
using IoStatus = IoResult<void>;

// --- fault seam ----------------------------------------------------------------------------
// A hook sees every mutating step by kind ("mkdir", "create", "write", "fsync", "sync_dir",
// "rename", "link", "remove", "lock", "unlock"), and the entry reads of the listings that name
// them, and path; returning an error makes that step fail with it.
// Hooks are per thread: a publication runs wholly on its caller's thread.
using IoFaultHook = std::function<std::optional<IoError>(std::string_view kind,
                                                        const std::filesystem::path& path)>;
using ScopedIoFaultHook = ScopedThreadHook<IoFaultHook, struct IoFaultSeam>;

IoStatus io_fault_point(std::string_view kind, const std::filesystem::path& path);

// --- descriptors ---------------------------------------------------------------------------
class FileDescriptor final {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// --- metadata ------------------------------------------------------------------------------
enum class EntryKind : uint8_t { kFile, kDirectory, kLink, kOther };

EntryKind entry_kind(const struct stat& st);
// A directory's entries (without "." and "..") with their kinds as the listing gives them, each
// looked up (not followed) only where the file system does not say: a statement and a
// publication list whole trees this way, and a look-up per entry costs more than the listing.
struct KindedEntry {
  std::string name;
  EntryKind kind;
};
enum class ListingFailure : uint8_t { kOpen, kRead, kEntry };
struct ListingError {
  ListingFailure failure;
  int error_number;
};
std::expected<std::vector<KindedEntry>, ListingError> list_kinded(
    const std::filesystem::path& dir);
IoResult<struct stat> stat_no_follow(const std::filesystem::path& path);
IoResult<struct stat> stat_follow(const std::filesystem::path& path);
// A file as its metadata names it: the path, which inode on which device, its size and times
// (nanoseconds since the epoch). The store replaces files by rename, so a file whose identity
// is unchanged still holds the bytes read from it before.
struct FileIdentity {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
FileIdentity file_identity(const std::filesystem::path& path, const struct stat& st);
// The same under a path already spelled as a string (or relative to a root the caller knows).
FileIdentity file_identity(std::string path, const struct stat& st);
// A file time as nanoseconds since the epoch.
int64_t timespec_ns(const struct timespec& t);
// `now` is still a regular file equal to `kept` in everything its content identity holds (the
// change time left out): a file the store replaces by rename, never rewrites, still holds the
// bytes read from it under `kept`.
bool same_content_status(const struct stat& kept, const struct stat& now);

// "Exists" as the store means it: metadata readable, links followed.
bool path_exists(const std::filesystem::path& path);
bool is_real_directory(const std::filesystem::path& path);
IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path);

// "/proc/self/fd/N/." names the directory open as descriptor N whatever happens to its path text
// meanwhile. A project root given in this form is worked in as given, never canonicalized back
// to path text; only the root lock's name comes from the directory's current path.
std::filesystem::path descriptor_root_path(int directory_fd);
bool is_descriptor_root(const std::filesystem::path& root);

struct DirEntry {
  std::string name;
  uint8_t type = 0;  // the listing's d_type; 0 (DT_UNKNOWN) where the file system gives none
};
// Entries of a directory without "." and "..", in the order the system lists them, stopping
// after `limit` entries (the caller sees limit + 1 only when more exist).
IoResult<std::vector<DirEntry>> list_directory(const std::filesystem::path& path,
                                               size_t limit = SIZE_MAX);
// The same listing where an entry that cannot be read, once the directory is open, is told
// apart from a directory that cannot be listed: the entries before it come back with its error.
// The fault seam sees each entry read (not "." or "..") as "read entry" with the directory's
// path.
struct DirListing {
  std::vector<DirEntry> entries;
  std::optional<IoError> unreadable_entry;
};
IoResult<DirListing> list_directory_entries(const std::filesystem::path& path,
                                            size_t limit = SIZE_MAX);

// --- reading -------------------------------------------------------------------------------
// Opens a regular file (never a link, fifo, device or directory) for reading without blocking;
// `status`, when given, receives the open file's metadata.
IoResult<FileDescriptor> open_regular_file(const std::filesystem::path& path,
                                           struct stat* status = nullptr);
// The whole regular file, refused beyond `limit` bytes before memory is reserved for it.
IoResult<std::string> read_bounded_file(const std::filesystem::path& path, uint64_t limit);
// Reads at most `limit` bytes from an open descriptor.
IoResult<std::string> read_up_to(int fd, uint64_t limit);

// --- writing -------------------------------------------------------------------------------
IoResult<FileDescriptor> create_new_file(const std::filesystem::path& path);
IoResult<FileDescriptor> create_or_truncate_file(const std::filesystem::path& path);
IoStatus write_all(int fd, std::string_view bytes, const std::filesystem::path& path);
// Flushes the file to the disk, unless it lies in a volatile tree (below), where the fault seam
// still sees the step.
IoStatus fsync_file(int fd, const std::filesystem::path& path);
// The flush of `fsync_file` without its fault step, for callers that name the step themselves
// or never had one.
IoStatus flush_to_disk(int fd, const std::filesystem::path& path);
// Starts writing the file's dirty pages without waiting, so a later flush of many files finds
// most of the work done; skipped in a volatile tree, whose flushes are. Only a hint: failures
// are left to the flush. A `length` of 0 means up to the end of the file.
void start_writeback(int fd, const std::filesystem::path& path, uint64_t offset = 0,
                     uint64_t length = 0);
IoStatus sync_directory_io(const std::filesystem::path& path);

// Flushes that may complete in any order among themselves, as long as all are done before the
// caller goes on: each passes its fault step when it is added, on the caller's thread and in
// the order the steps are met; `run` then flushes them side by side, so the file system can
// commit one journal for several, and returns the first failure in that order. A path in a
// volatile tree passes its step and is not flushed.
class FlushGroup final {
 public:
  FlushGroup() = default;
  FlushGroup(const FlushGroup&) = delete;
  FlushGroup& operator=(const FlushGroup&) = delete;

  // A file the caller keeps open until `run` returns ("fsync" step).
  IoStatus add_file(int fd, const std::filesystem::path& path);
  // The same for a file the group keeps open itself.
  IoStatus add_file(FileDescriptor file, const std::filesystem::path& path);
  // A directory, opened here ("sync_dir" step).
  IoStatus add_directory(const std::filesystem::path& path);
  // Hands the flushes added so far to the flush threads and returns at once, so the caller can
  // go on with work that need not wait for them; `run` then waits for them (as does a group
  // dropped unrun). Nothing is added after.
  void start();
  IoStatus run();

 private:
  struct Flush {
    int fd = -1;
    FileDescriptor owned;
    std::filesystem::path path;
    bool directory = false;
  };
  std::vector<int> descriptors_handed_to_disk();

  std::vector<Flush> flushes_;
  // Declared after the flushes, so a group dropped while they run waits before closing them.
  StartedFlushes started_flushes_;
  bool started_ = false;
};

// A directory tree that nobody opens again after a crash (an in-memory engine's project, removed
// with the engine): while one is held, the flushes to the disk of the files and directories in
// it are skipped, since they would keep nothing that anyone is promised. Renames stay atomic,
// so a killed process still leaves whole files behind, and the fault seam sees every step.
class VolatileTree final {
 public:
  explicit VolatileTree(std::filesystem::path root);
  ~VolatileTree();
  VolatileTree(const VolatileTree&) = delete;
  VolatileTree& operator=(const VolatileTree&) = delete;

 private:
  std::string root_;
};
// False for a path inside a held volatile tree (compared as written, not resolved).
bool durable_path(const std::filesystem::path& path);
IoStatus make_directory(const std::filesystem::path& path);
// Creates every missing directory of `path`; existing directories are accepted.
IoStatus make_directories(const std::filesystem::path& path);
IoStatus rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, failing with EEXIST when `to` exists (EINVAL where the file system cannot tell).
IoStatus rename_path_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// One rename step that puts `from` in place at `to`: where `to` exists and the file system can,
// the two are exchanged, so the file that was at `to` keeps living under `from` (true); else a
// plain rename (false).
IoResult<bool> exchange_or_rename(const std::filesystem::path& from,
                                  const std::filesystem::path& to);
// A second name for the file at `from` (never following a link there); fails when `to` exists.
IoStatus link_path(const std::filesystem::path& from, const std::filesystem::path& to);
IoStatus remove_file(const std::filesystem::path& path);
IoStatus remove_empty_directory(const std::filesystem::path& path);
// Removes a tree without following links inside it.
IoStatus remove_tree(const std::filesystem::path& path);

// --- locks ---------------------------------------------------------------------------------
enum class LockOutcome : uint8_t { kAcquired, kBusy };
// Whole-file locks on the open file description (flock), so two handles of one process
// exclude each other.
IoResult<LockOutcome> try_lock_exclusive(int fd, const std::filesystem::path& path);
IoStatus lock_exclusive_wait(int fd, const std::filesystem::path& path);
IoStatus lock_shared_wait(int fd);
// The shared form of `try_lock_exclusive`: never waits, kBusy while an exclusive holder exists.
IoResult<LockOutcome> try_lock_shared(int fd, const std::filesystem::path& path);
// The writer lock, and a transaction's own lock: exclusive for a writer, shared for a settle of
// orphans (settles run one at a time, under the root lock or the writer lock). A writer that
// finds only settling holders waits for them, bounded, since a settle is short; kBusy means
// another writer holds it.
IoResult<LockOutcome> try_lock_writer(int fd, const std::filesystem::path& path);
IoResult<LockOutcome> try_lock_writer_for_settle(int fd, const std::filesystem::path& path);
void unlock_ignoring_errors(int fd);
// An unlock whose failure the caller reports.
IoStatus unlock_file(int fd, const std::filesystem::path& path);

}  // namespace kw::storage
