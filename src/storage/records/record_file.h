// File access shared by the record loaders and writers: a bounded read that never follows a
// link, and whole-file replacement through a temporary file and a rename.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <string_view>

#include "storage/scoped_thread_hook.h"

namespace kw::storage {

struct FileReadError {
  enum class Kind : uint8_t {
    kMissing,          // the path does not exist
    kInspectFailed,    // lstat failed for another reason
    kLink,             // a symbolic link (never followed)
    kNotRegular,       // a directory, device, socket or pipe
    kTooLarge,         // the size seen before opening exceeds the bound
    kOpenFailed,       // opening without following links failed
    kIdentityChanged,  // after opening it is another kind of file or another size
    kExceedsBound,     // more bytes than the bound arrived while reading
    kReadFailed,
  };
  Kind kind;
  std::string system_message;  // the operating system's text, where there is one
  int system_errno = 0;        // the system's error number where there is one (ELOOP on open:
                               // the path became a link after the inspection)
};

// Reads the whole regular file at `path`, at most `limit` bytes. A file removed between the look
// at it and its open reads as missing: it is gone, as if the look had come a moment later.
std::expected<std::string, FileReadError> read_record_file(const std::filesystem::path& path,
                                                           uint64_t limit);

// A seam for tests: called on this thread between the look at a record file and its open, where
// a test can play a writer that removes or replaces the file.
using RecordOpenHook = std::function<void(const std::filesystem::path& path)>;
using ScopedRecordOpenHook = ScopedThreadHook<RecordOpenHook, struct RecordOpenSeam>;

struct AtomicWriteError {
  enum class Stage : uint8_t { kCreateTemp, kWrite, kSync, kRename, kSyncDirectory };
  Stage stage;
  std::string system_message;
};

// Writes `bytes` to a new file named `temp_prefix` + six random characters + `temp_suffix` in
// the target's directory, flushes it, renames it over `target` and, when asked, flushes the
// directory. On failure the previous file stays in place and the temporary file is removed.
// With `fault_points`, each step passes the project store's fault seam first; with `mode`, the
// new file gets those permissions before it replaces the old one.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view bytes,
                                                            std::string_view temp_prefix,
                                                            std::string_view temp_suffix,
                                                            bool sync_directory,
                                                            bool fault_points = false,
                                                            std::optional<mode_t> mode = {});

// The same for a file of the user's (outside any project), through a partial file beside it
// (storage/records/partial_file.h) held locked until the rename: what a killed writer leaves
// there goes with the next write into that directory. Each step passes the fault seam, and the
// directory is flushed.
std::expected<void, AtomicWriteError> write_user_file_atomically(
    const std::filesystem::path& target, std::string_view bytes, std::optional<mode_t> mode = {});

// The same through a temporary file of a fixed name, which must not exist yet.
std::expected<void, AtomicWriteError> replace_file_via(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       const std::filesystem::path& temp,
                                                       bool sync_directory);

// Flushes a directory so that renames inside it are durable.
std::expected<void, std::string> sync_directory(const std::filesystem::path& dir);

}  // namespace kw::storage
