// The one way every embedding writer waits for its lock file: a non-blocking exclusive attempt,
// a fixed sleep between attempts, an overall time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "storage/project/file_io.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

struct WriterLockWait {
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(25);
  // Tests replace the sleep (and so the clock's progress) between attempts.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Run after every busy attempt, before the time-out test; its error ends the wait.
  std::function<SearchResult<void>()> check;
};

// "timed out after {} ms" with the time-out in whole milliseconds.
std::string lock_timeout_text(const WriterLockWait& wait);

// A held lock file; dropping it unlocks (ignoring errors) and closes.
class EmbeddingLock final {
 public:
  EmbeddingLock() = default;
  explicit EmbeddingLock(FileDescriptor fd) : fd_(std::move(fd)) {}
  EmbeddingLock(EmbeddingLock&&) noexcept = default;
  EmbeddingLock& operator=(EmbeddingLock&& other) noexcept;
  ~EmbeddingLock();
  bool held() const { return fd_.valid(); }

 private:
  FileDescriptor fd_;
};

// Opens the lock file without following a link (created when absent, never truncated); a
// link, directory or other non-regular entry there fails before any lock is tried.
SearchResult<EmbeddingLock> acquire_embedding_lock(const std::filesystem::path& path,
                                                   const WriterLockWait& wait,
                                                   const std::string& timeout_text);

}  // namespace kw::storage
